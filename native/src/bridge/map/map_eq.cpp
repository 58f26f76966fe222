// The map room's event-queue handlers (teleports, region crossing, the world map and landmarks).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> map_eq() { return {}; }

}  // namespace zoph
