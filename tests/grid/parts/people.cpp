// The people part of the test grid (the mute list, friends, calling cards, search and blocks): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart people_part() { return {}; }

}  // namespace zoph::grid
