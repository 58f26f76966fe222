// The scripts part of the test grid (scripts and animations): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart scripts_part() { return {}; }

}  // namespace zoph::grid
