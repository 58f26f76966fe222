/*
 * Keeps the ids of recent title requests, dropping the oldest beyond kTitleRequestsKept, so that a
 * later id can be checked against those asked.
 */
#include "bridge/groups/groups.hpp"

#include <algorithm>

#include "bridge/util.hpp"

namespace zoph {

void note_titles_request(GroupsState& groups, std::string request_id) {
    groups.title_requests.push_back(std::move(request_id));
    while (groups.title_requests.size() > kTitleRequestsKept) groups.title_requests.pop_front();
}

bool titles_request_asked(const GroupsState& groups, std::string_view request_id) {
    // A nil id never matches, even if one was noted.
    if (is_nil_id_text(trim_ws(request_id))) return false;
    return std::any_of(groups.title_requests.begin(), groups.title_requests.end(),
                       [&](const std::string& asked) { return same_id(asked, request_id); });
}

}  // namespace zoph
