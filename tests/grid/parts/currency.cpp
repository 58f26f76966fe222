// The currency part of the test grid (the balance, payments and abuse reports): its simulator messages, capability routes and
// control lines.
#include "parts/parts.hpp"

namespace zoph::grid {

GridPart currency_part() { return {}; }

}  // namespace zoph::grid
