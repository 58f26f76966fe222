// The feeds part of the test grid (news feeds and the destination guide): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart feeds_part() { return {}; }

}  // namespace zoph::grid
