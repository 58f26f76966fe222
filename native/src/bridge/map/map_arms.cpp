// The map room's simulator-message arms (teleports, region crossing, the world map and landmarks).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> map_arms() { return {}; }

}  // namespace zoph
