// The voice room's event-queue handlers (voice provisioning, signalling and neighbour regions).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> voice_eq() { return {}; }

}  // namespace zoph
