// The groups room's simulator-message arms (presence, friendship notices, groups, invitations, group notices and script prompts).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> groups_arms() { return {}; }

}  // namespace zoph
