#pragma once
// The names room's simulator-message arms: names and group names the simulator reports, and the
// agent's own data.
#include "bridge/arm.hpp"

namespace zoph {

void arm_uuid_name_reply(CircuitState& state, const Json& message, Effects& out);
void arm_uuid_group_name_reply(CircuitState& state, const Json& message, Effects& out);
void arm_agent_data_update(CircuitState& state, const Json& message, Effects& out);

}  // namespace zoph
