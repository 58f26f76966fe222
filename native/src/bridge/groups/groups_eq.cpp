// The groups room's event-queue handlers (presence, friendship notices, groups, invitations, group notices and script prompts).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> groups_eq() { return {}; }

}  // namespace zoph
