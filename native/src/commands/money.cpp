// Commands of the balance, payments, currency purchase and abuse reports. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/money.hpp"

#include <string>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"

namespace zoph::commands {

namespace {

// The positive range of the transfer's S32 amount.
constexpr std::int64_t kMinPayment = 1;
constexpr std::int64_t kMaxPayment = 2147483647;
// The transaction type of a payment from one resident to another.
constexpr std::int64_t kGiftTransaction = 5001;

Json agent_data(const SessionIdentity& s) {
    return Json::array({{{"AgentID", s.agent_id}, {"SessionID", s.session_id}}});
}

boost::asio::awaitable<CommandResult> sl_request_balance(Args args) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    Json blocks{{"AgentData", agent_data(*s.session)},
                {"MoneyData", Json::array({{{"TransactionID", kNilId}}})}};
    co_await s.session->circuit->send_message("MoneyBalanceRequest", std::move(blocks), true);
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_pay(Args args) {
    const std::string dest = args.text("destId");
    const std::int64_t amount = args.integer("amount");
    const std::string description = args.opt_text("description").value_or("");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    if (amount < kMinPayment || amount > kMaxPayment)
        co_return CommandResult::fail("L$ amount must be between " + std::to_string(kMinPayment) + " and " +
                                     std::to_string(kMaxPayment));
    // The codec writes an id it cannot read as the nil id: such a payment would go to no one.
    if (parse_uuid_bytes(dest) == UuidBytes{}) co_return CommandResult::fail("No resident");
    Json blocks{{"AgentData", agent_data(*s.session)},
                {"MoneyData", Json::array({{{"SourceID", s.session->agent_id},
                                            {"DestID", dest},
                                            {"Flags", 0},
                                            {"Amount", amount},
                                            {"AggregatePermNextOwner", 0},
                                            {"AggregatePermInventory", 0},
                                            {"TransactionType", kGiftTransaction},
                                            // Cut on a character boundary so that the NUL always fits.
                                            {"Description", variable_text_field(description, 1)}}})}};
    co_await s.session->circuit->send_message("MoneyTransferRequest", std::move(blocks), true);
    co_return Json{{"ok", true}};
}

}  // namespace

std::span<const CommandEntry> money_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("sl_request_balance", sl_request_balance),
        async_command("sl_pay", sl_pay),
    };
    return kRows;
}

}  // namespace zoph::commands
