// The inventory room's event-queue handlers (the folder walk, transfers, notecards, giving and offers).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> inventory_eq() { return {}; }

}  // namespace zoph
