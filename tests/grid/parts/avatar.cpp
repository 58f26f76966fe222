// The avatar part of the test grid (avatars, movement, sitting, animations and appearance): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart avatar_part() { return {}; }

}  // namespace zoph::grid
