// Arms of the messages that end the resident's session from the simulator's side, and the
// session room's rows.
#include "bridge/circuit/circuit.hpp"
#include "bridge/session/session_arms.hpp"
#include "bridge/util.hpp"
#include "core/events.hpp"

namespace zoph {

// Decides whether a kick list concerns this resident. A missing or empty list names nobody.
bool kick_names_agent(const Json& agent_info, std::string_view agent_id) {
    if (!agent_info.is_array() || agent_info.empty()) return false;
    // With no agent id of its own to compare, the circuit takes a non-empty list as meant for it.
    if (agent_id.empty()) return true;
    for (const Json& inst : agent_info)
        if (same_id(string_field(inst, "AgentID"), agent_id)) return true;
    return false;
}

void arm_logout_reply(CircuitState& state, const Json& message, Effects& out) {
    // A reply for another agent or session is dropped with no effect, so it cannot make the page
    // show this session as ended.
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "LogoutReply",
                          field_value(message, "AgentData", "SessionID"), state.session_id))
        return;
    out.push_back(Effect::emit("disconnected", Json::object()));
}

void arm_kick_user(CircuitState& state, const Json& message, Effects& out) {
    if (for_another_agent(field_value(message, "UserInfo", "AgentID"), state.agent_id, "KickUser",
                          field_value(message, "UserInfo", "SessionID"), state.session_id))
        return;
    // A missing reason becomes empty text; the event still goes out, since the kick matters more
    // than its wording.
    std::string reason(trim_ws(block_text_field(message, "UserInfo", "Reason").value_or(std::string())));
    out.push_back(Effect::emit("session-lost", Json{{"reason", reason}, {"kind", kSessionKicked}}));
}

void arm_system_kick_user(CircuitState& state, const Json& message, Effects& out) {
    // The message carries a list of agents, so each entry is compared, where KickUser checks a
    // single agent and session. The reason shown is a fixed text.
    if (kick_names_agent(block_instances(message, "AgentInfo"), state.agent_id))
        out.push_back(Effect::emit("session-lost", Json{{"reason", "You were kicked by the system."}, {"kind", kSessionKicked}}));
}

// Gives a message a row in the table while queuing no effect for it.
void arm_ignored(CircuitState&, const Json&, Effects&) {}

namespace {

// Pairs each message name with its arm. An arm that reads Json sits in the second place;
// StartPingCheck leaves that null and puts an arm reading a MessageView in the third.
constexpr ArmEntry kArms[] = {
    // Region handshake, statistics, neighbours and pings.
    {"RegionHandshake", arm_region_handshake},
    {"SimStats", arm_sim_stats},
    {"EnableSimulator", arm_ignored},
    {"StartPingCheck", nullptr, arm_start_ping_check},
    {"CompletePingCheck", arm_ignored},
    // Session-ending messages.
    {"LogoutReply", arm_logout_reply},
    {"KickUser", arm_kick_user},
    {"SystemKickUser", arm_system_kick_user},
};

}  // namespace

// The span refers to the constant table, which lasts as long as the program, so callers may keep
// it.
std::span<const ArmEntry> session_arms() { return kArms; }

}  // namespace zoph
