#pragma once
// The map room's simulator-message arms, declared for tests (the dispatcher finds them by name
// through map_arms()).
#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;

void arm_pay_price_reply(CircuitState& state, const Json& message, Effects& out);
void arm_map_block_reply(CircuitState& state, const Json& message, Effects& out);
void arm_map_item_reply(CircuitState& state, const Json& message, Effects& out);
void arm_crossed_region(CircuitState& state, const Json& message, Effects& out);
void arm_teleport_start(CircuitState& state, const Json& message, Effects& out);
void arm_teleport_progress(CircuitState& state, const Json& message, Effects& out);
void arm_teleport_local(CircuitState& state, const Json& message, Effects& out);
void arm_teleport_finish(CircuitState& state, const Json& message, Effects& out);
void arm_teleport_failed(CircuitState& state, const Json& message, Effects& out);

// The region record of one MapBlockReply Data instance.
Json map_block_record(const Json& instance);

// Event-queue bodies of the same moves.
void eq_crossed_region(CircuitState& state, const Json& body, Effects& out);
void eq_teleport_finish(CircuitState& state, const Json& body, Effects& out);
void eq_teleport_failed(CircuitState& state, const Json& body, Effects& out);

}  // namespace zoph
