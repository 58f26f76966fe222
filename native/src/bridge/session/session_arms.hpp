#pragma once
// The session room's simulator-message arms: the region handshake, statistics, neighbours and
// pings (region_arms.cpp), and the messages that end the session (session_arms.cpp).
#include <string_view>

#include "bridge/arm.hpp"
#include "core/json.hpp"

namespace zoph {

// Region handshake, statistics, neighbours and pings.
void arm_region_handshake(CircuitState& state, const Json& message, Effects& out);
void arm_sim_stats(CircuitState& state, const Json& message, Effects& out);
void arm_start_ping_check(CircuitState& state, const MessageView& message, Effects& out);
void arm_ignored(CircuitState& state, const Json& message, Effects& out);

// Session-ending messages.
void arm_logout_reply(CircuitState& state, const Json& message, Effects& out);
void arm_kick_user(CircuitState& state, const Json& message, Effects& out);
void arm_system_kick_user(CircuitState& state, const Json& message, Effects& out);

// Whether a SystemKickUser's AgentInfo instances name this session's agent (any instance
// counts while the agent id is still unknown).
bool kick_names_agent(const Json& agent_info, std::string_view agent_id);

// The region record that region-bearing events carry under `region`.
Json region_record_json(const CircuitState& state);

}  // namespace zoph
