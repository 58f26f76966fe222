#pragma once
// The test grid's UDP simulator on 127.0.0.1: acknowledges reliable datagrams, resends its own
// until they are acknowledged and hands every message to the part that handles it (the circuit
// handshake, pings and logouts; nearby chat, instant messages and typing notices between
// logged-in agents; see parts/). It can be told to drop a share of datagrams or to fall silent.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace zoph {
class MessageTemplate;
}

namespace zoph::grid {

namespace asio = boost::asio;

struct SimulatorOptions {
    std::uint16_t port = 0;        // 0: any free port
    double drop_share = 0.0;       // share of datagrams dropped in each direction
    std::uint32_t seed = 1;        // drops are drawn from a seeded generator
    std::string region_name = "Zoph Test Region";
    std::uint32_t grid_x = 1000, grid_y = 1000;  // the region's square on the grid
    std::string region_id = "8a8b8c8d-0000-4000-8000-000000000001";
    std::shared_ptr<CircuitClock> clock;  // resend timing (the system clock when none)
};

// One datagram the simulator received (dropped ones included).
struct Arrival {
    Json message;  // the decoded message (null when undecodable)
    std::uint8_t flags = 0;
    bool dropped = false;
    asio::ip::udp::endpoint from;
};

// Reliable datagrams out and not yet acknowledged, per circuit, before the others wait for room:
// a region throttles what it sends to a viewer, so a burst (a region of prims) never floods the
// viewer's receive buffer, where most of it would be lost and then all sent again every second.
inline constexpr std::size_t kReliableInFlight = 128;

// The simulator's record of one circuit.
struct SimAgent {
    std::uint32_t next_seq = 1;
    std::string agent_id;
    std::string session_id;
    std::uint32_t circuit_code = 0;
    bool handshake_replied = false;
    std::set<std::uint32_t> seen_reliable;
    std::map<std::uint32_t, std::pair<std::vector<std::uint8_t>, std::uint64_t>> unacked;  // seq -> datagram, sent at
    // Reliable datagrams held back (in unacked, not sent yet) while kReliableInFlight are out, and
    // the number out: a region paces what it sends to what the viewer acknowledges.
    std::set<std::uint32_t> held;
    std::size_t in_flight = 0;
    std::vector<std::uint32_t> owed;
    bool logged_out = false;
    std::uint32_t arrivals = 0;  // CompleteAgentMovement messages taken: each an arrival in the region
    std::uint64_t heard = 0;  // the stamp of the last datagram decoded (Simulator::heard_from)
    std::array<double, 3> position{128.0, 128.0, 25.0};
};

class SimTurn;

// Messages, control lines and their answers come from the grid's parts (parts/parts.hpp).
class Simulator {
public:
    Simulator(asio::io_context& io, SimulatorOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds 127.0.0.1 and starts receiving and resending; false (with `error`) when binding fails.
    bool start(std::string& error);
    void stop();
    std::uint16_t port() const { return port_; }
    asio::ip::udp::endpoint endpoint() const;

    // Control.
    void set_drop_share(double share);
    void set_silent(bool silent);  // neither answers nor sends anything
    // Runs one control command line ("drop 0.5", "silent on", "silent off"); false when unknown.
    bool control(const std::string& line);

    // Observation.
    std::vector<Arrival> arrivals() const;
    std::size_t count(const std::string& name, bool include_dropped = true) const;
    // Waits (real time, bounded) until pred holds over the arrivals.
    bool wait_until(const std::function<bool(const std::vector<Arrival>&)>& pred, std::uint64_t limit_ms = 5000) const;
    bool wait_for_count(const std::string& name, std::size_t n, std::uint64_t limit_ms = 5000) const;
    std::size_t unacked_count() const;

    // Sends a template message to the agent at `to` (the last agent seen when none).
    void send(const std::string& name, const Json& blocks, bool reliable,
              std::optional<asio::ip::udp::endpoint> to = std::nullopt);
    // Sends bytes as they are.
    void send_bytes(const std::vector<std::uint8_t>& datagram, std::optional<asio::ip::udp::endpoint> to = std::nullopt);
    std::optional<asio::ip::udp::endpoint> last_agent() const;
    // When the resident of that agent id (compared ignoring ASCII case) last sent a datagram to
    // this simulator, as a stamp that orders the grid's simulators; 0 when never or logged out.
    std::uint64_t heard_from(const std::string& agent_id) const;

    // Residents. Names of agent ids (the login service tells them; "Resident" when unknown) and
    // where each stands in the region, which decides who hears nearby chat.
    void set_agent_name(const std::string& agent_id, const std::string& name);
    void set_agent_position(const std::string& agent_id, double x, double y, double z);
    // Runs `fn` as a turn of the logged-in circuit of that agent (the last agent seen when the id
    // is empty), under the simulator's lock, so a control line can act as a part does; false
    // when there is no such circuit.
    bool with_agent(const std::string& agent_id, const std::function<void(SimTurn&)>& fn);
    // The residents present (logged-in circuits with a known agent id) and where each stands.
    std::vector<std::pair<std::string, std::array<double, 3>>> residents() const;
    const SimulatorOptions& options() const { return options_; }

    // The region's event queue, as real grids send some messages: an event for one session.
    // Without one (a simulator on its own) SimTurn::queue_event answers false.
    using EventSink = std::function<void(const std::string& session_id, const std::string& message, Json body)>;
    void set_event_sink(EventSink sink);

private:
    using Agent = SimAgent;
    struct Impl;
    void on_datagram(const std::vector<std::uint8_t>& bytes, const asio::ip::udp::endpoint& from);
    void handle(Agent& agent, const Json& msg, const asio::ip::udp::endpoint& from);
    void send_locked(Agent& agent, const asio::ip::udp::endpoint& to, const std::string& name, const Json& blocks,
                     bool reliable);
    void transmit(const std::vector<std::uint8_t>& datagram, const asio::ip::udp::endpoint& to);
    // An acknowledgement of one reliable datagram, and the held datagrams sent while there is room.
    void acknowledged_locked(Agent& agent, std::uint32_t seq);
    void send_held_locked(Agent& agent, const asio::ip::udp::endpoint& to);
    bool draw_drop();
    // The logged-in agent of an id (the latest circuit when there are several), or null.
    Agent* find_agent(const std::string& agent_id, asio::ip::udp::endpoint* where);
    std::string name_of(const std::string& agent_id) const;
    void resend_tick();

    asio::io_context& io_;
    SimulatorOptions options_;
    std::shared_ptr<const MessageTemplate> template_;
    std::shared_ptr<CircuitClock> clock_;
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<asio::ip::udp::endpoint, Agent> agents_;
    std::optional<asio::ip::udp::endpoint> last_agent_;
    std::map<std::string, std::string> names_;                     // agent id -> name
    std::map<std::string, std::array<double, 3>> placed_;         // agent id -> position set before arrival
    std::vector<Arrival> arrivals_;
    std::mt19937 rng_;
    double drop_share_ = 0;
    bool silent_ = false;
    std::map<std::type_index, std::shared_ptr<void>> part_states_;  // SimTurn::part_state
    EventSink event_sink_;

    friend class SimTurn;
};

}  // namespace zoph::grid
