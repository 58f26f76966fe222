#pragma once
// The test grid's currency helper (XML-RPC getCurrencyQuote and buyCurrency at currency.php), which
// the login service serves below the helper_uri of its login replies, and the abuse reports the
// grid has recorded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zoph::grid {

// What the control lines made the helper do instead of answering.
struct CurrencyHelperFaults {
    std::string fault;      // non-empty: a fault response with this faultString
    int http_status = 0;    // non-zero: this status with an empty body
    int delay_ms = 0;       // the answer waits this long
};
CurrencyHelperFaults currency_helper_faults();

// An account that is logged in, found by the agent id and secure session id of a call.
struct CurrencyBuyer {
    std::string agent_id;
    std::string password;
};
using FindCurrencyBuyer =
    std::function<std::optional<CurrencyBuyer>(const std::string& agent_id, const std::string& secure_session_id)>;

// The helper's answer to one request body: the reply struct's members, or a fault text.
struct CurrencyHelperAnswer {
    Json members = Json::object();
    std::string fault;
};
CurrencyHelperAnswer currency_helper_answer(const std::string& body, const FindCurrencyBuyer& find);

// Every SendUserReport body received, in order (at most the first 100).
std::vector<std::string> recorded_reports();

}  // namespace zoph::grid
