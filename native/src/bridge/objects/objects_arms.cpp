// The objects room's simulator-message arms (the object table, object updates, properties and interaction).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> objects_arms() { return {}; }

}  // namespace zoph
