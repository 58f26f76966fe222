// The names room's event-queue handlers (names, display names, profiles, picks, classifieds and notes).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> names_eq() { return {}; }

}  // namespace zoph
