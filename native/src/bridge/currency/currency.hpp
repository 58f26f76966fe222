#pragma once
// Buying L$ through the grid's currency helper (XML-RPC getCurrencyQuote and buyCurrency below
// the helper base the login supplied).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;

// What one currency call needs, copied out of the login's currency context.
struct CurrencyCallContext {
    std::string agent_id;
    std::string secure_session_id;
    std::string endpoint_url;  // the helper base followed by "currency.php"
};

// The answer a command gives without calling the service.
inline constexpr const char* kCurrencyUnsupported = "Buying currency is not available on this grid.";
Json currency_unsupported_answer();

// The context; or an answer that the command returns as it is (unsupported); or an error text
// ("Amount must be a positive number", "No active session", "No currency session").
struct CurrencyContextOrAnswer {
    std::optional<CurrencyCallContext> context;
    std::optional<Json> answer;
    std::string error;
};
CurrencyContextOrAnswer currency_request_context(AppState& app, std::int64_t amount);

// The helper base followed by "currency.php", with one "/" between them.
std::string currency_endpoint(const std::string& helper_base);

// Members 1 to 9 of both calls' struct, from the version record and the context.
std::string currency_struct_members(const Json& version_info, const CurrencyCallContext& context, std::int64_t amount);

// The members the purchase adds (10 to 13), each under its condition.
struct CurrencyPurchase {
    std::string confirm;
    std::optional<std::int64_t> usd_cents;
    std::optional<std::string> local_cost;
    std::optional<std::string> password;
};
std::string currency_purchase_members(const CurrencyPurchase& purchase);

// The quote answer read from the service's reply struct (or the failure answer).
Json currency_quote_answer(const Json& reply, std::int64_t requested);

// The commands' bodies: the answer, or an error text with which the command fails.
boost::asio::awaitable<Outcome<Json>> currency_quote(std::shared_ptr<AppState> app, std::int64_t amount);
boost::asio::awaitable<Outcome<Json>> currency_buy(std::shared_ptr<AppState> app, std::int64_t amount,
                                                   CurrencyPurchase purchase);

}  // namespace zoph
