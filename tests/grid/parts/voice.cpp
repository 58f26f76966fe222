// The voice part of the test grid (voice provisioning and signalling): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart voice_part() { return {}; }

}  // namespace zoph::grid
