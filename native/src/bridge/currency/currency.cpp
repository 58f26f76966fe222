// Buying L$: the call context, the struct members of both calls and the reading of their replies.
#include "bridge/currency/currency.hpp"

#include <cstdio>
#include <limits>

#include "bridge/http/xmlrpc_call.hpp"
#include "bridge/session/state.hpp"
#include "codec/xmlrpc.hpp"
#include "diaglog.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zoph {

namespace {

// A JSON integer that fits a signed 64-bit value; none for a double, text or anything else.
std::optional<std::int64_t> exact_i64(const Json* v) {
    if (!v) return std::nullopt;
    // The unsigned test comes first because is_number_integer is also true for unsigned values.
    // 9223372036854775808 is one past the signed maximum and would turn negative in the cast, so
    // it gives none.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// The pointer refers into the object and is good only while that object lives. Null stands for
// both a missing key and a value that is no object, and exact_i64 turns that null into none.
const Json* member_of(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Cents become dollars with two decimals: 1234 gives "US$ 12.34" and 5 gives "US$ 0.05".
std::string us_dollars(std::int64_t cents) {
    char text[64];
    std::snprintf(text, sizeof text, "US$ %.2f", static_cast<double>(cents) / 100.0);
    return text;
}

}  // namespace

Json currency_unsupported_answer() {
    return Json{{"ok", false}, {"unsupported", true}, {"error", kCurrencyUnsupported}};
}

std::string currency_endpoint(const std::string& helper_base) {
    // The empty test must stay ahead of back(), which is undefined on an empty string. "helpers"
    // and "helpers/" both end up as "helpers/currency.php".
    return helper_base + (!helper_base.empty() && helper_base.back() == '/' ? "currency.php" : "/currency.php");
}

// Exactly one of error, answer and context is set on return. Both commands rely on this: they test
// error, then answer, and only then dereference context. The amount is checked first, so a bad
// amount is reported even without a session.
CurrencyContextOrAnswer currency_request_context(AppState& app, std::int64_t amount) {
    CurrencyContextOrAnswer out;
    if (amount < 1) {
        out.error = "Amount must be a positive number";
        return out;
    }
    // The helper reads the amount as a 32-bit <int>.
    if (amount > 2147483647) {
        out.error = "Amount is too large (at most L$2147483647)";
        return out;
    }
    if (!app.current_session()) {
        out.error = "No active session";
        return out;
    }
    CurrencyCallContext context;
    std::string base;
    {
        // The three texts are copied out under the lock, so the mutex is released before the
        // caller suspends on the network call, and a later change of the session cannot alter a
        // call already being built.
        std::lock_guard lock(app.currency_mutex);
        if (!app.currency_session) {
            out.error = "No currency session";
            return out;
        }
        context.agent_id = app.currency_session->agent_id;
        context.secure_session_id = app.currency_session->secure_session_id;
        base = app.currency_session->helper_uri;
    }
    // A login without a helper address is an answer, not an error: the command succeeds and its
    // result says that buying is unsupported.
    if (base.empty()) {
        out.answer = currency_unsupported_answer();
        return out;
    }
    context.endpoint_url = currency_endpoint(base);
    out.context = std::move(context);
    return out;
}

// The amount is written as a 32-bit integer member, so it must already have passed the range check
// in currency_request_context.
std::string currency_struct_members(const Json& version_info, const CurrencyCallContext& context, std::int64_t amount) {
    const bool known = version_info.is_object();
    // A version part that is missing or no whole number is sent as 0, so an incomplete version
    // record still gives the full set of members. The text "7" counts as no number here and also
    // gives 0.
    auto number = [&](const char* name) { return known ? exact_i64(member_of(version_info, name)).value_or(0) : 0; };
    const Json* channel = known ? member_of(version_info, "channel") : nullptr;
    return xmlrpc_string_member("agentId", context.agent_id) +
           xmlrpc_string_member("secureSessionId", context.secure_session_id) + xmlrpc_string_member("language", "en") +
           xmlrpc_int_member("currencyBuy", amount) +
           xmlrpc_string_member("viewerChannel", channel && channel->is_string() ? channel->get<std::string>() : "") +
           xmlrpc_int_member("viewerMajorVersion", number("major")) +
           xmlrpc_int_member("viewerMinorVersion", number("minor")) +
           xmlrpc_int_member("viewerPatchVersion", number("patch")) +
           xmlrpc_string_member("viewerBuildVersion", std::to_string(number("build")));
}

std::string currency_purchase_members(const CurrencyPurchase& p) {
    std::string out = xmlrpc_string_member("confirm", p.confirm);
    // A cost of 0 cents is still sent, since only an absent value leaves the member out. The two
    // texts below are left out when empty as well as when absent.
    if (p.usd_cents) out += xmlrpc_int_member("estimatedCost", *p.usd_cents);
    if (p.local_cost && !p.local_cost->empty()) out += xmlrpc_string_member("estimatedLocalCost", *p.local_cost);
    if (p.password && !p.password->empty()) out += xmlrpc_string_member("password", *p.password);
    return out;
}

Json currency_quote_answer(const Json& reply, std::int64_t requested) {
    if (!json_truthy(member_of(reply, "success"))) return currency_fault_result(reply);
    // Static, so that the reference below can bind to it without a copy or a dangling temporary.
    // With no usable "currency" struct every lookup misses, and the quote falls back to the
    // requested amount, an empty estimate and null costs.
    static const Json kNoMembers = Json::object();
    const Json* found = member_of(reply, "currency");
    const Json& currency = found && found->is_object() ? *found : kNoMembers;
    const auto cents = exact_i64(member_of(currency, "estimatedCost"));
    const Json* local = member_of(currency, "estimatedLocalCost");
    const bool has_local = local && local->is_string();
    std::string estimate;
    // The service's own local price text wins over the dollar figure. With an empty local text and
    // 1234 cents the estimate is "US$ 12.34", while localCost below is still the empty text; with
    // neither, the estimate stays empty.
    if (has_local && !local->get_ref<const std::string&>().empty()) estimate = local->get<std::string>();
    else if (cents) estimate = us_dollars(*cents);
    return Json{{"ok", true},
                {"amount", exact_i64(member_of(currency, "currencyBuy")).value_or(requested)},
                {"estimate", estimate},
                {"usdCents", cents ? Json(*cents) : Json(nullptr)},
                {"localCost", has_local ? *local : Json(nullptr)},
                {"confirm", xmlrpc_member_text(reply, "confirm")}};
}

// The shared pointer is taken by value, so the coroutine keeps the application state alive while
// it is suspended.
boost::asio::awaitable<Outcome<Json>> currency_quote(std::shared_ptr<AppState> app, std::int64_t amount) {
    auto c = currency_request_context(*app, amount);
    if (!c.error.empty()) co_return Outcome<Json>::fail(c.error);
    if (c.answer) co_return Outcome<Json>::ok(*c.answer);
    auto reply = co_await xmlrpc_call(app, c.context->endpoint_url, "getCurrencyQuote",
                                      currency_struct_members(app->version_info, *c.context, amount));
    // Only a call that failed ends in an error text. A reply in which the service refuses becomes
    // a normal result through currency_quote_answer.
    if (!reply.ok) co_return Outcome<Json>::fail(reply.error);
    co_return Outcome<Json>::ok(currency_quote_answer(reply.value, amount));
}

// Follows the same path as currency_quote, with the purchase members added behind the shared ones.
// The purchase is taken by value because the coroutine may outlive the caller's object.
boost::asio::awaitable<Outcome<Json>> currency_buy(std::shared_ptr<AppState> app, std::int64_t amount,
                                                   CurrencyPurchase purchase) {
    auto c = currency_request_context(*app, amount);
    if (!c.error.empty()) co_return Outcome<Json>::fail(c.error);
    if (c.answer) co_return Outcome<Json>::ok(*c.answer);
    std::string members = currency_struct_members(app->version_info, *c.context, amount) +
                          currency_purchase_members(purchase);
    // Must come after the members are built, because they read the password from this field.
    if (purchase.password) wipe_text(*purchase.password);
    // The password is in this one body: no redirect may carry it to another origin or to http.
    auto reply = co_await xmlrpc_call(app, c.context->endpoint_url, "buyCurrency", std::move(members), true);
    if (!reply.ok) co_return Outcome<Json>::fail(reply.error);
    // A refusal by the service is returned as a result, and this check stands before the log line
    // so that only completed purchases are logged.
    if (!json_truthy(member_of(reply.value, "success"))) co_return Outcome<Json>::ok(currency_fault_result(reply.value));
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "currency: bought L$" + std::to_string(amount));
    co_return Outcome<Json>::ok(Json{{"ok", true}});
}

}  // namespace zoph
