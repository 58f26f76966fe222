// The people room's event-queue handlers (the mute list, friends, calling cards, search and blocks).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> people_eq() { return {}; }

}  // namespace zoph
