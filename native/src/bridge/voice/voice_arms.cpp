// The voice room's simulator-message arms (voice provisioning, signalling and neighbour regions).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> voice_arms() { return {}; }

}  // namespace zoph
