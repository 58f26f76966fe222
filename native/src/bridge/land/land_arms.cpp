// The land room's simulator-message arms (parcels, access lists, the covenant and the environment).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> land_arms() { return {}; }

}  // namespace zoph
