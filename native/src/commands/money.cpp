// Commands of the balance, payments, currency purchase and abuse reports. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/money.hpp"

#include <string>

#include "bridge/circuit/circuit.hpp"
#include "bridge/currency/abuse.hpp"
#include "bridge/currency/currency.hpp"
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

// Message blocks are lists even when there is just one, hence an array holding one object. The
// brace depth matters: with one pair fewer the JSON library would build an array of two name and
// value pairs instead.
Json agent_data(const SessionIdentity& s) {
    return Json::array({{{"AgentID", s.agent_id}, {"SessionID", s.session_id}}});
}

boost::asio::awaitable<CommandResult> sl_request_balance(Args args) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // The nil transaction id ties the request to no particular payment. The balance itself is not
    // in this command's answer.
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
    // Tested on the 64-bit value, before it goes into a 32-bit field: 1 and 2147483647 pass, 0 and
    // 2147483648 are refused.
    if (amount < kMinPayment || amount > kMaxPayment)
        co_return CommandResult::fail("L$ amount must be between " + std::to_string(kMinPayment) + " and " +
                                     std::to_string(kMaxPayment));
    // The codec writes an id it cannot read as the nil id: such a payment would go to no one.
    if (parse_uuid_bytes(dest) == UuidBytes{}) co_return CommandResult::fail("No resident");
    // The payer is taken from the session, not from the arguments; the page chooses only the
    // receiver, the amount and the text.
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
    // Says that the transfer was sent, not that it was accepted.
    co_return Json{{"ok", true}};
}

// Adapts the currency functions to the command table: an error becomes a failed command, a value
// becomes the answer as it is. An awaitable can be moved but not copied and is awaited once, hence
// the move from the parameter.
boost::asio::awaitable<CommandResult> answer(boost::asio::awaitable<Outcome<Json>> body) {
    auto r = co_await std::move(body);
    if (!r) co_return CommandResult::fail(r.error);
    co_return std::move(*r);
}

boost::asio::awaitable<CommandResult> sl_currency_quote(Args args) {
    const std::int64_t amount = args.integer("amount");
    // No session or range check is made here; what currency_quote refuses comes back through
    // answer() as the command's error.
    co_return co_await answer(currency_quote(args.app(), amount));
}

boost::asio::awaitable<CommandResult> sl_currency_buy(Args args) {
    const std::int64_t amount = args.integer("amount");
    CurrencyPurchase purchase;
    purchase.confirm = args.text("confirm");
    // This and the next two stay empty when the page leaves them out, so currency_buy can tell a
    // missing price from one of 0.
    purchase.usd_cents = args.opt_integer("usdCents");
    purchase.local_cost = args.opt_text("localCost");
    purchase.password = args.opt_text("password");
    co_return co_await answer(currency_buy(args.app(), amount, std::move(purchase)));
}

// Synchronous, and usable without a session, because it only copies a built-in table. The rows
// keep that table's order.
CommandResult sl_abuse_categories(Args&) {
    Json rows = Json::array();
    for (const auto& row : ABUSE_CATEGORIES) rows.push_back(Json{{"value", row.value}, {"label", row.label}});
    return Json{{"ok", true}, {"categories", std::move(rows)}};
}

boost::asio::awaitable<CommandResult> sl_report_abuse(Args args) {
    AbuseReportInput input;
    input.abuser_id = args.text("abuserId");
    input.abuser_name = args.text("abuserName");
    input.category = args.integer("category");
    input.summary = args.text("summary");
    input.details = args.text("details");
    // The input is passed on as read, with no check of the category or the id here. On success the
    // function's value is dropped and only ok is answered.
    auto r = co_await report_abuse(args.app(), std::move(input));
    if (!r) co_return CommandResult::fail(r.error);
    co_return Json{{"ok", true}};
}

}  // namespace

// The handlers have internal linkage, so other source files reach them only through these rows.
// The array is static, which keeps the span valid after the return.
std::span<const CommandEntry> money_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("sl_request_balance", sl_request_balance),
        async_command("sl_pay", sl_pay),
        async_command("sl_currency_quote", sl_currency_quote),
        async_command("sl_currency_buy", sl_currency_buy),
        async_command("sl_report_abuse", sl_report_abuse),
        sync_command("sl_abuse_categories", sl_abuse_categories),
    };
    return kRows;
}

}  // namespace zoph::commands
