#pragma once
// The test grid's parts: each room of the grid answers its rows in tests/grid/parts/<room>.cpp
// (simulator messages it handles, capability routes it serves or advertises, control lines it
// reads) and grid_parts() joins them in the fixed order of areas. The simulator, the capability
// service and the control lines look names up in the joined rows; the first row of a name wins.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "caps_service.hpp"
#include "core/json.hpp"
#include "simulator.hpp"

namespace zoph::grid {

// What a simulator-message handler may do. A turn lives while the simulator handles one
// datagram, under the simulator's lock: a handler must not call Simulator's public methods.
class SimTurn {
public:
    SimTurn(Simulator& sim, SimAgent& agent, const asio::ip::udp::endpoint& from)
        : agent(agent), from(from), sim_(sim) {}

    SimAgent& agent;                       // the circuit the datagram came on
    const asio::ip::udp::endpoint& from;   // its address

    // Sends a template message to this circuit's agent, or to another circuit.
    void reply(const std::string& name, const Json& blocks, bool reliable);
    void send_to(SimAgent& to_agent, const asio::ip::udp::endpoint& to, const std::string& name, const Json& blocks,
                 bool reliable);
    // Every circuit the simulator knows, in address order (logged-out ones included).
    std::vector<std::pair<asio::ip::udp::endpoint, SimAgent*>> agents();
    // The logged-in circuit of an agent id (the latest when there are several), or null.
    SimAgent* find_agent(const std::string& agent_id, asio::ip::udp::endpoint* where);
    // The name the login service told for an agent id ("Resident" when unknown).
    std::string name_of(const std::string& agent_id) const;
    const std::string& region_name() const;
    std::pair<std::uint32_t, std::uint32_t> region_grid() const;  // the region's square
    const std::string& region_id() const;
    // Where a control line placed an agent before its circuit arrived.
    std::optional<std::array<double, 3>> placed_position(const std::string& agent_id) const;
    // The simulator's clock (milliseconds).
    std::uint64_t now_ms() const;
    // Queues an event for that agent's session on the region's event queue; false when the
    // simulator has none.
    bool queue_event(const SimAgent& to, const std::string& message, Json body);

    // One default-constructed T per simulator: the part's own state.
    template <class T>
    T& part_state() {
        auto& slot = sim_.part_states_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    Simulator& sim_;
};

using UdpHandler = void (*)(SimTurn& turn, const Json& message);
struct UdpEntry {
    std::string_view name;  // template message name
    UdpHandler handler;
};

// One request to a capability route.
struct CapRequest {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string agent_id;  // the agent whose seed listed the capability ("" for a shared one)
};
// Answers the whole HTTP response (see http_response).
using CapHandler = std::string (*)(CapsService& caps, const CapRequest& request);
struct CapRoute {
    std::string_view cap;   // the name the seed capability lists ("" lists nothing)
    std::string_view path;  // exact request target, "/cap/..."
    CapHandler handler;     // null: listed in the seed but answered 404
};

// A control line whose first word matches; the handler reads the whole line and answers
// false when its arguments do not read (or the resident it names is not in this region).
// `usage` is what `zoph-testgrid --help` lists for it: its forms, and what each does.
using SimControlHandler = bool (*)(Simulator& sim, const std::string& line);
using CapsControlHandler = bool (*)(CapsService& caps, const std::string& line);
struct SimControl {
    std::string_view word;
    SimControlHandler handler;
    std::string_view usage = {};
};
struct CapsControl {
    std::string_view word;
    CapsControlHandler handler;
    std::string_view usage = {};
};

struct GridPart {
    std::span<const UdpEntry> udp;
    std::span<const CapRoute> caps;
    std::span<const SimControl> sim_controls;
    std::span<const CapsControl> caps_controls;
};

// An HTTP/1.1 response with an LLSD body, closing the connection.
std::string http_response(int status, const std::string& body);

// Each part, in join order.
GridPart session_part();
GridPart chat_part();
GridPart groups_part();
GridPart names_part();
GridPart people_part();
GridPart objects_part();
GridPart avatar_part();
GridPart map_part();
GridPart land_part();
GridPart inventory_part();
GridPart scripts_part();
GridPart voice_part();
GridPart currency_part();
GridPart feeds_part();

// Every part's rows, joined.
const std::vector<GridPart>& grid_parts();
// What `zoph-testgrid --help` says of the control lines: how a line finds its region, then each
// part's lines with their usage, in the order of the parts.
std::string control_help();

}  // namespace zoph::grid
