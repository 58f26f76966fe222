#pragma once
// Re-indenting LSL source: braces outside strings and comments decide each line's level; the
// lines themselves are kept, only their leading and trailing white space changes.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace zoph {

// The largest script text the region stores, in bytes (the formatter takes as much).
inline constexpr std::size_t kScriptMaxBytes = 524288;
inline constexpr std::string_view kScriptTooLarge = "Script is too large";

// The re-indented text, or "Script is too large".
Outcome<std::string> lsl_format(std::string_view text);

}  // namespace zoph
