// The inventory part of the test grid (inventory folders, transfers, notecards and offers): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart inventory_part() { return {}; }

}  // namespace zoph::grid
