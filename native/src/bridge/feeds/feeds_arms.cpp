// The feeds room's simulator-message arms (news feeds and the destination guide).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> feeds_arms() { return {}; }

}  // namespace zoph
