#pragma once
// The instant-message dialogs the groups part answers (invitation answers 35 and 36; teleport
// requests and declines, relayed to the other resident); the chat part hands them over.
#include "core/json.hpp"

namespace zoph::grid {

class SimTurn;

// True when the message was one of those dialogs (and was handled).
bool answer_group_dialog(SimTurn& turn, const Json& msg);

}  // namespace zoph::grid
