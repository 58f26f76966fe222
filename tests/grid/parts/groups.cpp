// The groups part of the test grid (presence, friendship, groups, invitations and group notices): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart groups_part() { return {}; }

}  // namespace zoph::grid
