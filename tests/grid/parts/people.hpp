#pragma once
// What the people part of the test grid tells the login service and the grid's start-up: a
// resident's friends, and the names of the generated ones.
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zoph::grid {

// The resident's friends as the login reply's "buddy-list" lists them.
Json people_buddy_list(const std::string& agent_id);

// The generated friends that accounts ask for ("palFriends": N), as (agent id, full name): the
// grid names them like any resident.
std::vector<std::pair<std::string, std::string>> people_generated_friends();

}  // namespace zoph::grid
