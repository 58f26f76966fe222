#pragma once
// What the group commands keep in the groups room's state: the requests they sent whose replies
// the groups room's arms answer to (profiles, notice lists and title lists).
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/groups/groups_state.hpp"

namespace zoph {

// Remembers a GroupProfileRequest or GroupNoticesListRequest for the group.
void note_profile_request(GroupsState& groups, std::string_view group_id, std::uint64_t now_ms);
void note_notices_request(GroupsState& groups, std::string_view group_id, std::uint64_t now_ms);
// Remembers a GroupTitlesRequest's RequestID for the group it asked about.
void note_titles_request(GroupsState& groups, std::string_view request_id, std::string_view group_id,
                         std::uint64_t now_ms);

}  // namespace zoph
