// The session part of the test grid: the circuit handshake, the region's handshake, pings and
// logouts; the simulator's own control lines (drops, silence, placing residents), the scripted
// region and session messages, and the event queue's control lines.
#include <cstdio>
#include <sstream>

#include "core/events.hpp"
#include "parts/fields.hpp"
#include "parts/parts.hpp"
#include "parts/people.hpp"
#include "sim_scripted.hpp"

namespace zoph::grid {

namespace {

// Takes a resident through a circuit's life and gives tests the control lines to disturb it.
// UseCircuitCode fills the SimAgent of the turn with its ids, CompleteAgentMovement answers with
// the region's details and the resident's position, and LogoutRequest marks the agent as gone and
// tells its friends. These handlers share the SimAgent, so later ones rely on the ids that the
// first stored. The control lines work apart from this, on the Simulator or the CapsService, and
// return false for a line they cannot use.
void use_circuit_code(SimTurn& turn, const Json& msg) {
    SimAgent& agent = turn.agent;
    const Json* code = first_instance(msg, "CircuitCode");
    agent.circuit_code = static_cast<std::uint32_t>(number_field(code, "Code"));
    agent.session_id = text_field(code, "SessionID");
    agent.agent_id = text_field(code, "ID");
    // Clears the mark in case this same agent logged out before.
    agent.logged_out = false;
    // A new circuit of the same resident replaces its earlier ones.
    for (auto& [ep, other] : turn.agents())
        if (other != &agent && other->agent_id == agent.agent_id) other->logged_out = true;
    // Asked only once agent_id is set, since the place is looked up by it. Without one the agent
    // keeps the position it has.
    if (auto placed = turn.placed_position(agent.agent_id)) agent.position = *placed;
}

// Counts the arrival and sends the region's handshake, then the message that completes the
// movement. Position and session id come from the agent, not from this message.
void complete_agent_movement(SimTurn& turn, const Json& msg) {
    SimAgent& agent = turn.agent;
    const Json* data = first_instance(msg, "AgentData");
    // An id set by UseCircuitCode wins; the message's own id only fills a gap.
    if (agent.agent_id.empty()) agent.agent_id = text_field(data, "AgentID");
    ++agent.arrivals;
    turn.reply("RegionHandshake",
               Json{{"RegionInfo",
                     {{"RegionFlags", 0},
                      {"SimAccess", 13},
                      {"SimName", nul_terminated_base64(turn.region_name())},
                      {"SimOwner", "00000000-0000-0000-0000-000000000000"},
                      {"WaterHeight", 20.0},
                      {"BillableFactor", 1.0}}},
                    {"RegionInfo2", {{"RegionID", turn.region_id()}}},
                    {"RegionInfo3", {{"ProductName", nul_terminated_base64("Zoph Test Grid")}}}},
               true);
    turn.reply("AgentMovementComplete",
               Json{{"AgentData", {{"AgentID", agent.agent_id}, {"SessionID", agent.session_id}}},
                    {"Data",
                     {{"Position", Json::array({agent.position[0], agent.position[1], agent.position[2]})},
                      {"LookAt", Json::array({1.0, 0.0, 0.0})},
                      {"RegionHandle", std::to_string(std::uint64_t{turn.region_grid().first} << 40 |
                                                      std::uint64_t{turn.region_grid().second} << 8)},
                      {"Timestamp", 0}}},
                    {"SimData", {{"ChannelVersion", nul_terminated_base64("Zoph Test Simulator")}}}},
               true);
}

void region_handshake_reply(SimTurn& turn, const Json&) { turn.agent.handshake_replied = true; }

// Echoes the number of the ping, which is how the sender matches the answer to its question.
void start_ping_check(SimTurn& turn, const Json& msg) {
    const Json* ping = first_instance(msg, "PingID");
    turn.reply("CompletePingCheck", Json{{"PingID", {{"PingID", number_field(ping, "PingID")}}}}, false);
}

// The reply goes out first, then the agent is marked as logged out, and after that its friends are
// told.
void logout_request(SimTurn& turn, const Json&) {
    SimAgent& agent = turn.agent;
    turn.reply("LogoutReply", Json{{"AgentData", {{"AgentID", agent.agent_id}, {"SessionID", agent.session_id}}}}, true);
    agent.logged_out = true;
    people_agent_left(turn);
    // Said on the grid's output, so that a test can tell a client that logged out from one that vanished.
    std::printf("logout %s\n", agent.agent_id.c_str());
    std::fflush(stdout);
}

// "drop SHARE"
bool drop(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word >> arg;
    // stod throws on a missing or non-numeric share, and the catch turns that into a refused line.
    // An exception from set_drop_share ends the same way.
    try {
        sim.set_drop_share(std::stod(arg));
    } catch (...) {
        return false;
    }
    return true;
}

// "silent on|off"
bool silent(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word >> arg;
    // Anything but the two exact words is refused, so a typing slip does not switch the silence
    // off.
    if (arg != "on" && arg != "off") return false;
    sim.set_silent(arg == "on");
    return true;
}

// "place AGENT-ID X Y Z"
bool place(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word >> arg;
    double x = 0, y = 0, z = 0;
    // All three numbers must be there; a line with only X and Y changes nothing.
    if (arg.empty() || !(in >> x >> y >> z)) return false;
    sim.set_agent_position(arg, x, y, z);
    return true;
}

// "eq event <Name> <json body>", "eq status <code>|timeout"
bool event_queue(CapsService& caps, const std::string& line) {
    std::istringstream in(line);
    std::string topic, verb;
    in >> topic >> verb;
    if (verb == "status") {
        std::string code;
        in >> code;
        // A timeout is pushed as status 0. Other codes must be digits only, so "-1" and "5xx" are
        // refused before stoi sees them.
        if (code == "timeout") caps.push_status(0);
        else if (!code.empty() && code.find_first_not_of("0123456789") == std::string::npos) caps.push_status(std::stoi(code));
        else return false;
        return true;
    }
    if (verb == "event") {
        std::string name, rest;
        in >> name;
        // Takes the rest of the line whole, because the JSON body may contain spaces.
        std::getline(in, rest);
        // No body means an empty object. The last argument of parse turns exceptions off, so bad
        // JSON comes back as a discarded value, which the next line refuses.
        Json body = rest.find_first_not_of(' ') == std::string::npos ? Json::object() : Json::parse(rest, nullptr, false);
        if (name.empty() || body.is_discarded()) return false;
        caps.push_event(name, std::move(body));
        return true;
    }
    return false;
}

constexpr UdpEntry kUdp[] = {
    {"UseCircuitCode", use_circuit_code},
    {"CompleteAgentMovement", complete_agent_movement},
    {"RegionHandshakeReply", region_handshake_reply},
    {"StartPingCheck", start_ping_check},
    {"LogoutRequest", logout_request},
};

// Each entry holds the word, its handler and the help text. The handlers in this file skip the
// first word of the line themselves, and send_scripted serves every entry from "alert" on.
constexpr SimControl kSimControls[] = {
    {"drop", drop, "drop SHARE                      the simulator loses that share of its datagrams, both ways (0: none)"},
    {"silent", silent, "silent on|off                   the simulator stops answering, and answers again"},
    {"place", place, "place AGENT X Y Z               where the resident stands (now, or on arrival)"},
    {"alert", send_scripted, "alert TEXT                      an AlertMessage"},
    {"agent-alert", send_scripted, "agent-alert TEXT                an AgentAlertMessage"},
    {"restart", send_scripted, "restart minutes|seconds N [REGION]   the region's restart warning"},
    {"handshake", send_scripted, "handshake FLAGS [EXTENDED]      a RegionHandshake with those region flags"},
    {"simstats", send_scripted, "simstats FPS DILATION           SimStats"},
    {"ping", send_scripted, "ping N                          a StartPingCheck"},
    {"kick", send_scripted, "kick REASON                     the simulator ends the session with that reason"},
    {"logout", send_scripted, "logout                          the region logs the resident out (a LogoutReply unasked)"},
    {"system-kick", send_scripted, "system-kick self|other          a SystemKickUser naming the resident or another"},
};

constexpr CapsControl kCapsControls[] = {
    {"eq", event_queue, "eq event NAME JSON | eq status CODE|timeout   an event, or how the next poll ends"},
};

}  // namespace

// The empty second place is for capability routes: this part has none, only control lines for the
// event queue.
GridPart session_part() { return {kUdp, {}, kSimControls, kCapsControls}; }

}  // namespace zoph::grid
