#pragma once
// The chat room's simulator-message arms: nearby chat, alerts and region restart, the freeze
// notice and refused features (instant messages: bridge/chat/im_dispatch.hpp).
#include "bridge/arm.hpp"

namespace zoph {

void arm_chat_from_simulator(CircuitState& state, const MessageView& message, Effects& out);
void arm_alert_message(CircuitState& state, const Json& message, Effects& out);
void arm_viewer_frozen_message(CircuitState& state, const Json& message, Effects& out);
void arm_feature_disabled(CircuitState& state, const Json& message, Effects& out);

// A line the region or the estate sends to everyone in it ("scope": "region" or "estate"),
// shown in nearby chat as a region message.
Effect region_message_effect(std::string_view scope, std::string_view from_id, std::string_view from_name,
                             std::string_view text);

}  // namespace zoph
