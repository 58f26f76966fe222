// The currency room's event-queue handlers (the balance, payments, currency purchase and abuse reports).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> currency_eq() { return {}; }

}  // namespace zoph
