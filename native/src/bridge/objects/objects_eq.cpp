// The objects room's event-queue handlers (the object table, object updates, properties and interaction).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> objects_eq() { return {}; }

}  // namespace zoph
