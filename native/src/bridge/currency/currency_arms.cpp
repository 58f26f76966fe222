// The currency room's simulator-message arms (the balance, payments, currency purchase and abuse reports).
#include "bridge/currency/currency_arms.hpp"

#include <algorithm>

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

// How many transaction ids are remembered to keep a repeated reply from giving a second notice.
constexpr std::size_t kRecentTransactions = 30;

}  // namespace

void arm_money_balance_reply(CircuitState& state, const Json& message, Effects& out) {
    const Json& data = first_instance(message, "MoneyData");
    if (for_another_agent(json_member(data, "AgentID"), state.agent_id, "MoneyBalanceReply")) return;
    const std::string transaction = string_field(data, "TransactionID");
    std::string description = field_text(data, "Description");
    // A simulator may report one transaction more than once (the payment and its echo); only the
    // first report carries the description. A nil id names no transaction and is never kept.
    if (!description.empty() && !is_nil_id_text(transaction)) {
        auto& recent = state.currency.recent_money_transactions;
        if (std::find(recent.begin(), recent.end(), transaction) != recent.end()) {
            description.clear();
        } else {
            recent.push_back(transaction);
            if (recent.size() > kRecentTransactions) recent.pop_front();
        }
    }
    out.push_back(Effect::emit(
        "money-balance",
        Json{{"balance", json_as_i64(field_value(message, "MoneyData", "MoneyBalance"))},
             {"landCredit", json_as_i64(field_value(message, "MoneyData", "SquareMetersCredit"))},
             {"landCommitted", json_as_i64(field_value(message, "MoneyData", "SquareMetersCommitted"))},
             {"description", std::move(description)},
             {"transactionId", transaction},
             {"transactionType", json_as_i64(field_value(message, "TransactionInfo", "TransactionType"))}}));
}

namespace {

constexpr ArmEntry kArms[] = {
    {"MoneyBalanceReply", arm_money_balance_reply},
};

}  // namespace

std::span<const ArmEntry> currency_arms() { return kArms; }

}  // namespace zoph
