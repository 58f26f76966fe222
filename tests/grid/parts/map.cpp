// The map part of the test grid (teleports, region crossing, the world map and landmarks): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart map_part() { return {}; }

}  // namespace zoph::grid
