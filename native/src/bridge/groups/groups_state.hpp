#pragma once
// The groups room's slice of a circuit's session state, held by value in CircuitState as
// `state.groups`: presence, friendship notices, groups, invitations, group notices and script prompts.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/asked_table.hpp"
#include "core/json.hpp"

namespace zoph {

struct GroupsState {
    std::string active_group_id;
    std::string active_group_name;
    std::string active_group_title;
    // The agent's groups, fed by both roads (UDP and event queue) through update_group_powers and
    // remove_group only; keys are the Unicode lower-cased group ids, and the three change together.
    std::unordered_set<std::string> group_ids;
    std::unordered_map<std::string, std::uint64_t> group_powers;
    std::unordered_map<std::string, Json> group_info;  // id -> {id, name, insigniaId, powers, acceptNotices, contribution}
    std::uint64_t emitted_list_hash = 0;  // fingerprint of the list last sent to the page
    // The requests whose replies say what they answer only by the group (ids in lower case),
    // and the title requests by (request id, group id): a reply counts only under one of them.
    AskedTable<std::string> profile_requests;
    AskedTable<std::string> notices_requests;
    AskedTable<std::pair<std::string, std::string>> title_requests;
};

// A resident belongs to a few hundred groups at most: groups past this many are not kept.
inline constexpr std::size_t kMaxGroups = 500;

}  // namespace zoph
