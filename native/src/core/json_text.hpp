#pragma once
// The compact text of a JSON value, written straight into a string: the same text as
// dump() with no indent and strict UTF-8 (key order, escapes, numbers), without going through
// the library's generic serializer, which the busiest events pay for on every line.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

// Appends the text of `value` to `out`; false (with `out` in an unspecified state) where dump()
// with the strict error handler throws: a text or key that is not valid UTF-8.
bool append_json_text(const Json& value, std::string& out);
// Appends one text as a JSON string (quoted and escaped); false where it is not valid UTF-8.
bool append_json_string(std::string_view text, std::string& out);

}  // namespace zoph
