#pragma once
// What the people part of the test grid tells the login service: a resident's friends.
#include <string>

#include "core/json.hpp"

namespace zoph::grid {

// The resident's friends as the login reply's "buddy-list" lists them.
Json people_buddy_list(const std::string& agent_id);

}  // namespace zoph::grid
