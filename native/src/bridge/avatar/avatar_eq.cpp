// The avatar room's event-queue handlers (agent state, movement, sitting, animations, the radar and outfit re-attach).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> avatar_eq() { return {}; }

}  // namespace zoph
