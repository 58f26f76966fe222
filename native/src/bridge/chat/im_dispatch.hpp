#pragma once
// The handler of every incoming ImprovedInstantMessage: one-to-one and session lines, typing,
// estate and object messages, offers, prompts, teleport dialogs and group notices, told apart
// by the Dialog field. Runs under the circuit's session mutex; appends effects, never waits.
#include <string_view>

#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;
class MessageView;

void dispatch_instant_message(Effects& effects, CircuitState& state, const MessageView& message);

// The dispatcher arm of ImprovedInstantMessage.
void arm_improved_instant_message(CircuitState& state, const MessageView& message, Effects& out);

// A text that starts with "/me " or "/me'".
bool is_emote_text(std::string_view text);

}  // namespace zoph
