// The feeds room's event-queue handlers (news feeds and the destination guide).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> feeds_eq() { return {}; }

}  // namespace zoph
