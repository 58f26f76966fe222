// The currency room's simulator-message arms (the balance, payments, currency purchase and abuse reports).
// Rows go into a `constexpr ArmEntry kArms[]` here; the dispatcher's frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const ArmEntry> currency_arms() { return {}; }

}  // namespace zoph
