#pragma once
// What the people part of the test grid tells the login service (a resident's friends), the
// session part (a resident left) and the grid's start-up (the names of generated friends).
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zoph::grid {

class SimTurn;

// The resident's friends as the login reply's "buddy-list" lists them.
Json people_buddy_list(const std::string& agent_id);

// The generated friends that accounts ask for ("palFriends": N), as (agent id, full name): the
// grid names them like any resident.
std::vector<std::pair<std::string, std::string>> people_generated_friends();

// The turn's resident logged out: the friends online hear of it (OfflineNotification).
void people_agent_left(SimTurn& turn);

}  // namespace zoph::grid
