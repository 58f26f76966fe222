/*
 * Records outgoing group requests under the id form id_as_sent gives; the reply arms build their
 * lookup keys the same way, so a request noted in another form would never match its reply.
 */
#include "bridge/groups/groups.hpp"

#include "bridge/util.hpp"

namespace zoph {

void note_profile_request(GroupsState& groups, std::string_view group_id, std::uint64_t now_ms) {
    groups.profile_requests.ask(id_as_sent(group_id), now_ms);
}

void note_notices_request(GroupsState& groups, std::string_view group_id, std::uint64_t now_ms) {
    groups.notices_requests.ask(id_as_sent(group_id), now_ms);
}

void note_titles_request(GroupsState& groups, std::string_view request_id, std::string_view group_id,
                         std::uint64_t now_ms) {
    groups.title_requests.ask({id_as_sent(request_id), id_as_sent(group_id)}, now_ms);
}

}  // namespace zoph
