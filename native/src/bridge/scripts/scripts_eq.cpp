// The scripts room's event-queue handlers (scripts, LSL syntax and formatting, animation playback and overrider import).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> scripts_eq() { return {}; }

}  // namespace zoph
