// The inventory room's simulator-message arms (the folder walk, transfers, notecards, giving and offers).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> inventory_arms() { return {}; }

}  // namespace zoph
