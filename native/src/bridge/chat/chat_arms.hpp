#pragma once
// The chat room's simulator-message arms: nearby chat, alerts and region restart, the freeze
// notice and refused features (instant messages: bridge/chat/im_dispatch.hpp).
#include "bridge/arm.hpp"

namespace zoph {

void arm_chat_from_simulator(CircuitState& state, const Json& message, Effects& out);
void arm_alert_message(CircuitState& state, const Json& message, Effects& out);
void arm_viewer_frozen_message(CircuitState& state, const Json& message, Effects& out);
void arm_feature_disabled(CircuitState& state, const Json& message, Effects& out);

}  // namespace zoph
