// The land room's event-queue handlers (parcels, access lists, the covenant and the environment).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> land_eq() { return {}; }

}  // namespace zoph
