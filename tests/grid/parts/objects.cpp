// The objects part of the test grid (objects in the region, their updates and properties): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart objects_part() { return {}; }

}  // namespace zoph::grid
