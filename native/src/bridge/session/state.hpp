#pragma once
// The one application state shared by every command and task. Every field written after
// start-up has its own lock or is atomic; there is no lock over the whole record.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/session/login_reply.hpp"
#include "bridge/session/vault.hpp"
#include "bridge/voice/voice_state.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

class MessageTemplate;
class Circuit;
class CircuitClock;

struct AppState {
    // Fixed at set-up.
    std::string user_agent;
    Json version_info = Json::object();
    std::shared_ptr<const MessageTemplate> message_template;

    // Time base of the circuits opened from now on (the system clock; tests put a manual one).
    std::shared_ptr<CircuitClock> clock;

    // Open circuits by circuit key. Lock order: this map before a circuit's own mutexes; never
    // held together with current_session_mutex.
    mutable std::mutex circuits_mutex;
    std::unordered_map<std::string, std::shared_ptr<Circuit>> circuits;

    // Circuit key of the live circuit.
    mutable std::mutex current_session_mutex;
    std::optional<std::string> current_session_id;

    std::atomic<std::uint64_t> logout_generation{0};

    // Close guard (window close is held back and handed to the page while set).
    std::atomic<bool> close_guard{false};
    std::atomic<bool> close_pending{false};

    // --- login and session ---
    CredentialVault credential_vault;  // key drawn at set-up (credential_vault.draw_key())
    InventoryFolders inventory_folders;
    std::mutex grid_mutex;
    std::string grid;  // lower-case grid name of the last accepted login
    std::mutex currency_mutex;
    std::optional<CurrencySession> currency_session;

    // --- scripts ---
    // The LSL syntax result last stored, with the capability URL it belongs to; lives as long
    // as the process (logout keeps it).
    struct LslSyntaxCache {
        std::mutex mutex;
        std::optional<std::pair<std::string, Json>> entry;
    } lsl_syntax_cache;

    // --- voice ---
    // Neighbouring regions whose voice capabilities are known, by "ip:port" of their simulator.
    // Filled by the neighbour provisioning task, emptied on each region change, which also
    // counts up the generation (a task started before the change drops its answer).
    std::mutex voice_neighbours_mutex;
    std::map<std::string, VoiceNeighbour> voice_neighbours;
    std::uint64_t voice_neighbours_generation = 0;

    // The live circuit: the one registered under the current session id, or null.
    std::shared_ptr<Circuit> current_session() const;
    // The circuit registered under exactly that key, or null.
    std::shared_ptr<Circuit> circuit_by_session(const std::string& key) const;

    // Registers a circuit under its key (replacing an entry of the same key).
    void insert_circuit(const std::string& key, std::shared_ptr<Circuit> circuit);
    // Makes `key` the current session id, or clears it.
    void set_current_session(std::optional<std::string> key);
    // Clears the current session id only while it still names `key`; returns whether it did.
    bool clear_current_session_if(const std::string& key);
    // Moves every registered circuit out of the map, then clears the current session id.
    std::vector<std::shared_ptr<Circuit>> take_all_circuits();

    // The clock of new circuits (the system clock when none was placed).
    std::shared_ptr<CircuitClock> circuit_clock() const;
};

// Removes the entry of exactly that key and returns its circuit; the caller holds circuits_mutex.
std::shared_ptr<Circuit> remove_circuit_entry(std::unordered_map<std::string, std::shared_ptr<Circuit>>& circuits,
                                              const std::string& key);

// The live circuit with copies of its agent id and login session id.
struct SessionIdentity {
    std::shared_ptr<Circuit> circuit;
    std::string agent_id;
    std::string session_id;
};

// Gives the live session, or the error text "No active session" / "Session not ready".
struct SessionOrError {
    std::optional<SessionIdentity> session;
    std::string error;
    explicit operator bool() const { return session.has_value(); }
};
SessionOrError require_session(const AppState& app);

// Emits "corvale-viewer://" + short_name when `circuit` is the live circuit; otherwise drops the
// payload (with a diagnostic line while the log is on). A "session-lost" told ends the session's
// streams.
void emit_if_live(const Circuit* circuit, std::string_view short_name, const Json& payload);

// The loopback address the page plays an outside stream from (a parcel's music), for the live
// session only: none is given without one, and each ends with the session, however it ends.
Outcome<std::string> session_stream_url(const AppState& app, std::string url, std::string user_agent);

}  // namespace zoph
