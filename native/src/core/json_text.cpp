/*
 * Builds the compact text of a JSON value by recursion, appending to one string the caller owns.
 * Objects and arrays call append_json_text again for their members, while keys and string values
 * go through append_text, which checks the UTF-8 as it copies. The first malformed text returns
 * false up through the levels above it, and what was appended before stays in the string.
 */
#include "core/json_text.hpp"

#include <charconv>
#include <string_view>

namespace zoph {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence that starts the bytes, or 0 when there is none
// (overlong forms, surrogates and code points past U+10FFFF are not well-formed).
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
    const unsigned char b = s[0];
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    // A continuation byte cannot start a sequence, and 0xC0 or 0xC1 could start only overlong
    // forms. ASCII gives 0 here too, so the caller must handle it first.
    if (b < 0xC2) return 0;
    if (b < 0xE0) return n >= 2 && cont(s[1]) ? 2 : 0;
    if (b < 0xF0) {
        if (n < 3) return 0;
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // be a surrogate, so ED A0 80 (U+D800) gives 0.
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
    }
    if (b < 0xF5) {
        if (n < 4) return 0;
        // The same narrowing for four bytes: below 0x90 after 0xF0 is overlong, above 0x8F after
        // 0xF4 is past U+10FFFF.
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
    }
    return 0;
}

bool append_text(std::string_view s, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence(p + i, n - i);
            if (len == 0) return false;
            // A valid sequence needs no escape, so it joins the pending run and is copied with it
            // later.
            i += len;
            continue;
        }
        // Copies the run before the escape in one go. For a"b the quote at i = 1 flushes a, plain
        // becomes 2, and the append after the loop copies b.
        out.append(s.data() + plain, i - plain);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        plain = ++i;
    }
    out.append(s.data() + plain, n - plain);
    out += '"';
    return true;
}

template <class T>
void append_integer(T v, std::string& out) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

bool append_json_string(std::string_view text, std::string& out) { return append_text(text, out); }

bool append_json_text(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                if (!append_text(key, out)) return false;
                out += ':';
                if (!append_json_text(member, out)) return false;
            }
            out += '}';
            return true;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                if (!append_json_text(element, out)) return false;
            }
            out += ']';
            return true;
        }
        case Json::value_t::string: return append_text(value.get_ref<const std::string&>(), out);
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
        case Json::value_t::null: out += "null"; return true;
        case Json::value_t::number_integer: append_integer(value.get<std::int64_t>(), out); return true;
        case Json::value_t::number_unsigned: append_integer(value.get<std::uint64_t>(), out); return true;
        default:
            // Floating-point numbers (the library's shortest form), binary and discarded values
            // are rare in what is written here: the library writes them.
            out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
            return true;
    }
}

}  // namespace zoph
