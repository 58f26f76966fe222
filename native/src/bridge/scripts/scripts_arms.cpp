// The scripts room's simulator-message arms (scripts, LSL syntax and formatting, animation playback and overrider import).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> scripts_arms() { return {}; }

}  // namespace zoph
