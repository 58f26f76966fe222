#pragma once
// The currency room's slice of a circuit's session state, held by value in CircuitState as
// `state.currency`: the balance, payments, currency purchase and abuse reports.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <deque>
#include <string>

namespace zoph {

struct CurrencyState {
    std::deque<std::string> recent_money_transactions;  // at most 30
};

}  // namespace zoph
