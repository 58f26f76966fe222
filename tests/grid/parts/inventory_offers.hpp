#pragma once
// Inventory offers between residents, as the grid carries them: an offer (dialog 4) copies the
// item into the recipient's inventory before it is delivered, with the copy's id in its bucket;
// the answers (dialogs 5 and 6) go back to the offerer.
#include "core/json.hpp"

namespace zoph::grid {

class SimTurn;

// Handles an ImprovedInstantMessage of dialog 4, 5 or 6 and answers true; false for any other.
bool relay_inventory_offer(SimTurn& turn, const Json& message);

}  // namespace zoph::grid
