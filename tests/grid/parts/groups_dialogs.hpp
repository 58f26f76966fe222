#pragma once
// The instant-message dialogs the groups part answers (invitation answers 35 and 36; teleport
// requests and declines, relayed to the other resident); the chat part hands them over. And the
// members a group has now, for its chat session.
#include <set>
#include <string>

#include "core/json.hpp"

namespace zoph::grid {

class SimTurn;

// True when the message was one of those dialogs (and was handled).
bool answer_group_dialog(SimTurn& turn, const Json& msg);

// The group's members (lower-case agent ids) as they stand, joins and leaves of this run included.
std::set<std::string> group_member_ids(SimTurn& turn, const std::string& group_id);

}  // namespace zoph::grid
