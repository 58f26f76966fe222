#pragma once
// What the people part of the test grid tells the login service (a resident's friends) and the
// session part (a resident left).
#include <string>

#include "core/json.hpp"

namespace zoph::grid {

class SimTurn;

// The resident's friends as the login reply's "buddy-list" lists them.
Json people_buddy_list(const std::string& agent_id);

// The turn's resident logged out: the friends online hear of it (OfflineNotification).
void people_agent_left(SimTurn& turn);

}  // namespace zoph::grid
