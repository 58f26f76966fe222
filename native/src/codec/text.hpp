#pragma once
// Small text readers shared by the codec's parsers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoph::codec_text {

// Length in bytes of the Unicode White_Space character that starts at s[i] (UTF-8), or 0.
std::size_t unicode_space_length(std::string_view s, std::size_t i);

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);

// A decimal floating-point text in the usual syntax (optional sign, digits, optional fraction
// and exponent; inf, infinity and nan in any case), the whole text; nothing else. Values beyond
// the double range give infinity (or 0 when too small).
bool read_float_text(std::string_view s, double& out);

// Strict standard base64 (RFC 4648 alphabet, "=" padding to a multiple of four, unused low bits
// of the last character zero, nothing else in the text); none when the text is not that.
std::optional<std::vector<std::uint8_t>> strict_base64(std::string_view s);

// Standard base64 with padding; empty for no bytes.
std::string base64(const std::uint8_t* data, std::size_t n);

// The code point that starts at s[i], advancing i past it; false (i advanced by one byte, cp the
// byte itself) for a byte that does not start a valid sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Deepest nesting of elements in raw XML bytes, before any parsing, so a hostile document is
// refused before a parser recurses into it (comments, declarations and empty elements do not nest).
int xml_nesting_depth(std::string_view text);
// Deepest nesting of arrays and objects in a JSON text, counted over brackets outside strings
// before any parsing, so a hostile text is refused before anything recurses into its value.
int json_nesting_depth(std::string_view text);

}  // namespace zoph::codec_text

namespace zoph {

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);
// Equal when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
// Bytes read as UTF-8, each invalid sequence (its longest valid prefix) replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// JSON text with each unicode escape (backslash, "u", four hex digits) of a lone surrogate (a high
// one not followed by a low one, or a low one on its own) replaced by the escape of U+FFFD; all
// else kept byte for byte.
// Counts the repairs in `repaired` when given.
std::string repair_json_surrogate_escapes(std::string_view json, std::size_t* repaired = nullptr);
// The first `count` characters (not bytes) of UTF-8 text: a character is a lead byte with the
// continuation bytes after it, so none is split.
std::string first_chars(std::string_view text, std::size_t count);
// UTF-8 text in parts of at most `max_bytes` bytes each (at least one part, empty for an empty
// text), no character split: a part ends after the last space or line break that leaves it at
// least half full, else after the last whole character that fits. The parts joined are the text.
std::vector<std::string_view> split_text(std::string_view text, std::size_t max_bytes);
// Byte-wise percent encoding: ASCII letters, digits, "-._~" and the characters of `kept` stay as
// they are; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encoded(std::string_view text, std::string_view kept = {});

}  // namespace zoph
