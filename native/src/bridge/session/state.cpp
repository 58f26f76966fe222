/*
 * Keeps the registry of circuits and the notion of which one is live. Circuits sit in a map by
 * key, and a separate optional key names the live one, so the live circuit is found by reading the
 * key and then looking it up in the map. The two have separate mutexes, which are taken one after
 * the other and not nested. Events and stream addresses are given out after a check against that
 * live circuit, and a told "session-lost" sets the marks that later checks read.
 */
#include "bridge/session/state.hpp"

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/stream_relay.hpp"
#include "core/clock.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/state_registry.hpp"

namespace zoph {

std::shared_ptr<Circuit> AppState::current_session() const {
    // The key is copied so that current_session_mutex is released before circuit_by_session takes
    // circuits_mutex. A key whose circuit has been removed in between gives null.
    std::optional<std::string> key;
    {
        std::lock_guard lock(current_session_mutex);
        key = current_session_id;
    }
    if (!key) return nullptr;
    return circuit_by_session(*key);
}

std::shared_ptr<Circuit> AppState::circuit_by_session(const std::string& key) const {
    std::lock_guard lock(circuits_mutex);
    auto it = circuits.find(key);
    return it == circuits.end() ? nullptr : it->second;
}

void AppState::insert_circuit(const std::string& key, std::shared_ptr<Circuit> circuit) {
    // Declared outside the locked block so that a replaced circuit, if this was its last owner, is
    // destroyed after circuits_mutex is released.
    std::shared_ptr<Circuit> replaced;
    {
        std::lock_guard lock(circuits_mutex);
        auto& slot = circuits[key];
        replaced = std::move(slot);
        slot = std::move(circuit);
    }
}

void AppState::set_current_session(std::optional<std::string> key) {
    std::lock_guard lock(current_session_mutex);
    current_session_id = std::move(key);
}

bool AppState::clear_current_session_if(const std::string& key) {
    std::lock_guard lock(current_session_mutex);
    // Comparing and clearing share one lock, so a late end of an old session cannot clear the id
    // of a newer one.
    if (!current_session_id || *current_session_id != key) return false;
    current_session_id.reset();
    return true;
}

std::vector<std::shared_ptr<Circuit>> AppState::take_all_circuits() {
    std::vector<std::shared_ptr<Circuit>> taken;
    {
        std::lock_guard lock(circuits_mutex);
        taken.reserve(circuits.size());
        for (auto& [key, circuit] : circuits) taken.push_back(std::move(circuit));
        circuits.clear();
    }
    // Runs after circuits_mutex is released, since the two mutexes must not be held together.
    set_current_session(std::nullopt);
    return taken;
}

std::shared_ptr<CircuitClock> AppState::circuit_clock() const { return clock ? clock : system_circuit_clock(); }

std::shared_ptr<Circuit> remove_circuit_entry(std::unordered_map<std::string, std::shared_ptr<Circuit>>& circuits,
                                              const std::string& key) {
    auto it = circuits.find(key);
    if (it == circuits.end()) return nullptr;
    // The pointer is moved out first because erase destroys the entry; the caller then decides
    // when the circuit is released.
    auto circuit = std::move(it->second);
    circuits.erase(it);
    return circuit;
}

SessionOrError require_session(const AppState& app) {
    SessionOrError out;
    auto circuit = app.current_session();
    if (!circuit) {
        out.error = "No active session";
        return out;
    }
    auto ids = circuit->session_ids();
    if (!ids) {
        out.error = "Session not ready";
        return out;
    }
    out.session = SessionIdentity{std::move(circuit), std::move(ids->first), std::move(ids->second)};
    return out;
}

void emit_if_live(const Circuit* circuit, std::string_view short_name, const Json& payload) {
    bool live = false;
    // Without an application state nothing counts as live. The check is a snapshot: no lock is
    // held while the event is emitted.
    if (auto app = managed<AppState>())
        live = circuit != nullptr && app->current_session().get() == circuit && !circuit->session_ended.load();
    if (live) {
        std::string name(kEventPrefix);
        name += short_name;
        emit_event(name, payload);
        if (short_name == "session-lost") {
            // However the session ended, its streams end with it (the mark first: a stream being
            // opened meanwhile sees it and ends too).
            circuit->end_told.store(true);
            forget_relay_streams();
            // A session the grid ended on purpose says nothing more, its later failures included.
            const Json kind = payload.is_object() ? payload.value("kind", Json()) : Json();
            // Once set, this flag makes the liveness test above fail, so later events of the same
            // circuit are dropped. Other kinds, or a payload without one, leave it unset.
            if (kind == kSessionKicked || kind == kSessionLoggedOut) circuit->session_ended.store(true);
        }
        return;
    }
    if (diaglog_enabled()) {
        diaglog_write(kCoreLogTag, "circuit: dropped '" + std::string(short_name) +
                                       "' from a circuit that is no longer the live session");
    }
}

namespace {

bool streams_may_play(const AppState& app) {
    auto circuit = app.current_session();
    return circuit && !circuit->end_told.load() && !circuit->session_ended.load();
}

}  // namespace

Outcome<std::string> session_stream_url(const AppState& app, std::string url, std::string user_agent) {
    if (!streams_may_play(app)) return Outcome<std::string>::fail("No active session");
    auto source = relay_stream_url(std::move(url), std::move(user_agent));
    // The session ended while the stream was registered: its end may have come before it.
    if (source && !streams_may_play(app)) {
        forget_relay_streams();
        return Outcome<std::string>::fail("No active session");
    }
    return source;
}

}  // namespace zoph
