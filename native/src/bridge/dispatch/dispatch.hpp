#pragma once
// The simulator message dispatcher's arms. dispatch_udp_message (bridge/udp_dispatch.hpp)
// selects one by the message name; each arm reads the message's blocks, changes the circuit
// state and appends effects. Arms run under the circuit's session mutex: they never wait and
// perform no input or output except diagnostic lines.
#include <string_view>

#include "bridge/eventqueue/effects.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;

using DispatchArm = void (*)(CircuitState& state, const Json& message, Effects& out);

// The arm of a message name (exact, case-sensitive), or null for a name without one.
DispatchArm find_dispatch_arm(std::string_view name);

// Chat, alerts and region restart.
void arm_chat_from_simulator(CircuitState& state, const Json& message, Effects& out);
void arm_alert_message(CircuitState& state, const Json& message, Effects& out);
void arm_viewer_frozen_message(CircuitState& state, const Json& message, Effects& out);
void arm_feature_disabled(CircuitState& state, const Json& message, Effects& out);

// Names and agent data.
void arm_uuid_name_reply(CircuitState& state, const Json& message, Effects& out);
void arm_uuid_group_name_reply(CircuitState& state, const Json& message, Effects& out);
void arm_agent_data_update(CircuitState& state, const Json& message, Effects& out);

// Region handshake, statistics, neighbours and pings.
void arm_region_handshake(CircuitState& state, const Json& message, Effects& out);
void arm_sim_stats(CircuitState& state, const Json& message, Effects& out);
void arm_start_ping_check(CircuitState& state, const Json& message, Effects& out);
void arm_ignored(CircuitState& state, const Json& message, Effects& out);

// Session-ending messages.
void arm_logout_reply(CircuitState& state, const Json& message, Effects& out);
void arm_kick_user(CircuitState& state, const Json& message, Effects& out);
void arm_system_kick_user(CircuitState& state, const Json& message, Effects& out);

// The region record that region-bearing events carry under `region`.
Json region_record_json(const CircuitState& state);

}  // namespace zoph
