// The people room's simulator-message arms (the mute list, friends, calling cards, search and blocks).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> people_arms() { return {}; }

}  // namespace zoph
