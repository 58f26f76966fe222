#pragma once
// The currency room's simulator-message arms, declared for the tests.
#include "bridge/arm.hpp"

namespace zoph {

// MoneyBalanceReply: Emit "money-balance" with the balance and the latest transaction; the
// description of a transaction id seen lately is sent as the empty text.
void arm_money_balance_reply(CircuitState& state, const Json& message, Effects& out);

}  // namespace zoph
