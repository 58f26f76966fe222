#pragma once
// What the group commands keep in the groups room's state: the title requests they sent, which
// the GroupTitlesReply arm answers to.
#include <string>
#include <string_view>

#include "bridge/groups/groups_state.hpp"

namespace zoph {

// Remembers a GroupTitlesRequest's RequestID (the oldest is let go past kTitleRequestsKept).
void note_titles_request(GroupsState& groups, std::string request_id);
// True when `request_id` is one of the remembered title requests.
bool titles_request_asked(const GroupsState& groups, std::string_view request_id);

}  // namespace zoph
