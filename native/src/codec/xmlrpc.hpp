#pragma once
// The small XML-RPC toolkit of the login service and the currency helper: request bodies (one
// method call with one struct parameter), the reply reader (reply struct -> JSON object) and a
// few member readers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pugi {
class xml_node;
}

namespace zoph {

inline constexpr int XMLRPC_MAX_DEPTH = 64;

// Escapes the five XML special characters. Characters XML 1.0 cannot carry at all (C0 controls
// other than tab, LF and CR; U+FFFE and U+FFFF) are dropped, so one stray control character
// cannot make a whole request body unreadable for the server.
std::string xml_escape(std::string_view text);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Struct members of a request body; names and string values are escaped here.
std::string xmlrpc_string_member(std::string_view name, std::string_view value);
std::string xmlrpc_int_member(std::string_view name, std::int64_t value);
std::string xmlrpc_bool_member(std::string_view name, bool value);
std::string xmlrpc_string_array_member(std::string_view name, const std::vector<std::string>& values);

// The whole body: declaration, method call, one struct parameter holding `members`.
std::string xmlrpc_request_body(std::string_view method, std::string_view members);

// The reply's first struct read into a JSON object, or an error text.
struct XmlRpcReply {
    bool ok = false;
    Json value;         // object when ok
    std::string error;  // "XML-RPC response nested too deeply", "Invalid XML-RPC response", ...
};
XmlRpcReply parse_xmlrpc_response(std::string_view body);

// One value element read as JSON (depth >= XMLRPC_MAX_DEPTH gives null).
Json xmlrpc_value_to_json(const pugi::xml_node& value, int depth);

// A member as text: strings copied, numbers in their JSON form, anything else empty.
std::string xmlrpc_member_text(const Json& object, std::string_view name);

// The truth rule for JSON values from the grid.
bool json_truthy(const Json* value);
inline bool json_truthy(const Json& value) { return json_truthy(&value); }

// The refusal answer of a currency call.
Json currency_fault_result(const Json& reply);

// A decimal floating-point number (exponent allowed) read in the C locale; false otherwise.
bool parse_c_double(std::string_view text, double& out);

// Signed 64-bit decimal with an optional leading sign, digits only; false otherwise.
bool parse_decimal_i64(std::string_view text, std::int64_t& out);

}  // namespace zoph
