/*
 * Works on text as raw bytes: trimming, number and base64 reading, UTF-8 decoding and repair,
 * nesting counts, splitting and escaping. No function keeps state between calls, so they can be
 * called in any order and from several threads at once. Readers answer malformed input with false
 * or no value, while the UTF-8 and surrogate repairs substitute U+FFFD and carry on. trim_unicode
 * and split_text return views into the caller's buffer, which must outlive them; functions
 * returning std::string give copies.
 */
#include "codec/text.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

namespace zoph::codec_text {

std::size_t unicode_space_length(std::string_view s, std::size_t i) {
    // Reads past the end give 0, which matches none of the patterns below, so a sequence cut short
    // by the end of the text is no space and no bounds check is needed later.
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (c0 < 0x80) return 0;
    unsigned c1 = b(1), c2 = b(2);
    if (c0 == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;  // U+0085, U+00A0
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;    // U+1680
    if (c0 == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
        return 3;                                          // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = unicode_space_length(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    // UTF-8 cannot be read backwards directly, so each suffix of 1 to 3 bytes is tried as a space.
    // Its length must equal k exactly: with " x", k = 2 finds a space of length 1, which is not
    // the end of the text, so the "x" stays. For "a" followed by C2 A0, k = 1 sees only a
    // continuation byte and k = 2 removes the pair.
    for (bool again = true; again && !s.empty();) {
        again = false;
        for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
            if (unicode_space_length(s, s.size() - k) == k) {
                s.remove_suffix(k);
                again = true;
                break;
            }
        }
    }
    return s;
}

bool read_float_text(std::string_view s, double& out) {
    // from_chars accepts a leading minus but no plus, so the plus is taken off here. A second sign
    // must be refused at once, or "+-1" would be read as -1.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return false;
    }
    if (s.empty()) return false;
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // This also refuses text that is no number at all, since from_chars then leaves ptr at the
    // start and s is not empty here.
    if (ptr != s.data() + s.size()) return false;
    // from_chars leaves v untouched when the value is out of range, so strtod supplies the
    // infinity or the tiny result. It needs a terminated string, hence the copy.
    if (ec == std::errc::result_out_of_range) {
        out = std::strtod(std::string(s).c_str(), nullptr);
        return true;
    }
    if (ec != std::errc()) return false;
    out = v;
    return true;
}

std::optional<std::vector<std::uint8_t>> strict_base64(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    // Four characters give at most three bytes; the extra byte keeps the buffer non-empty for
    // empty text. "TQ==" gets 4 bytes of room and is cut to len = 1 below.
    std::vector<std::uint8_t> out(s.size() / 4 * 3 + 1);
    std::size_t len = 0;
    // With no ignore set and no end pointer, libsodium fails on any character it cannot consume
    // instead of stopping there and reporting success.
    if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string base64(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return {};
    // The encoded length counts the terminating zero: one input byte gives 5, cut to 4 below.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the encoder's terminating zero
    return out;
}

// Requires i < s.size(). The lead byte's high bits give the length, and each continuation byte
// adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 = 0xE9. Because i advances on failure
// too, a caller's loop always ends.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        ok = (cc & 0xC0) == 0x80;
        v = (v << 6) | (cc & 0x3F);
    }
    if (!ok) {
        cp = c;
        ++i;
        return false;
    }
    cp = v;
    i += len;
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC goes this way: 0x20AC >> 12 is 2, giving E2, then the two lower groups of six
        // bits give 82 and AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Bracket kinds are not matched against each other, and a surplus closer leaves the depth at 0, so
// it cannot hide later nesting. {"a":[1,{"b":2}]} gives 3.
int json_nesting_depth(std::string_view s) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : s) {
        if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and an escaped backslash does not escape the quote after it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

int xml_nesting_depth(std::string_view s) {
    int depth = 0, deepest = 0;
    std::size_t i = 0;
    while ((i = s.find('<', i)) != std::string_view::npos) {
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (next == '!' || next == '?') {
            ++i;
            continue;
        }
        if (next == '/') {
            if (depth > 0) --depth;
            ++i;
            continue;
        }
        std::size_t close = s.find('>', i + 1);
        // A slash just before the ">" marks an empty element, which adds no depth: <a><b/></a>
        // gives 1. The index is in range because close is at least i + 1.
        if (close != std::string_view::npos && s[close - 1] == '/') {
            i = close + 1;
            continue;
        }
        deepest = std::max(deepest, ++depth);
        // Without this branch, every remaining "<" would search to the end of the text again,
        // making the time quadratic in the input length.
        if (close == std::string_view::npos) {
            ++i;  // no ">" follows any later "<" either: the rest is scanned without looking for one
            for (; i < s.size(); ++i) {
                if (s[i] != '<') continue;
                char after = i + 1 < s.size() ? s[i + 1] : '\0';
                if (after == '/') {
                    if (depth > 0) --depth;
                } else if (after != '!' && after != '?') {
                    deepest = std::max(deepest, ++depth);
                }
            }
            break;
        }
        i = close + 1;
    }
    return deepest;
}

}  // namespace zoph::codec_text

namespace zoph {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // A run of ASCII is copied whole.
            std::size_t end = i + 1;
            while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        std::size_t len = 0;
        // The bounds of the second byte depend on the lead byte. A0 after E0 and 90 after F0 shut
        // out overlong forms, 9F after ED shuts out the surrogates, and 8F after F4 stops at
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // Stray continuation bytes, C0, C1 and F5 upwards can start no valid sequence, so each is
        // replaced singly.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; an incomplete one is one replacement.
        std::size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;
        }
        // The byte that broke the sequence is not consumed: E2 82 41 gives one replacement with k
        // = 2, and 41 is then read as "A". k is at least 1, so the loop always moves on.
        i += k;
    }
    return out;
}

namespace {

// The code unit of a unicode escape (backslash, "u", four hex digits) starting at s[i], if one is there.
std::optional<std::uint32_t> unicode_escape_at(std::string_view s, std::size_t i) {
    // The length is checked first, so an i at or beyond the end is allowed; the pair test in
    // repair_json_surrogate_escapes relies on this.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = s[k];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

}  // namespace

// The replacement escape is six characters like the one it replaces, so the output is exactly as
// long as the input.
std::string repair_json_surrogate_escapes(std::string_view s, std::size_t* repaired) {
    std::string out;
    out.reserve(s.size());
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i++];
            continue;
        }
        auto unit = unicode_escape_at(s, i);
        if (!unit) {  // another escape: kept whole, so an escaped backslash is never read as a start
            out.append(s.substr(i, 2));
            i += 2;
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            // If what follows is no low surrogate, only the first six characters are consumed and
            // the next escape is judged on its own. Two high surrogates before a low one thus give
            // one replacement and one intact pair.
            auto low = unicode_escape_at(s, i + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(s.substr(i, 12));
                i += 12;
                continue;
            }
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF) {
            out += "\\ufffd";
            ++count;
        } else {
            out.append(s.substr(i, 6));
        }
        i += 6;
    }
    if (repaired) *repaired = count;
    return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t cut = 0, chars = 0;
    while (cut < text.size() && chars < count) {
        // The first byte is taken whatever it is, so a stray continuation byte at the start counts
        // as a character and the loop advances.
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        ++chars;
    }
    return std::string(text.substr(0, cut));
}

std::vector<std::string_view> split_text(std::string_view text, std::size_t max_bytes) {
    std::vector<std::string_view> parts;
    if (max_bytes < 4) max_bytes = 4;  // room for any one character
    while (text.size() > max_bytes) {
        // The last character boundary that fits, then the last break at or after half of it.
        std::size_t cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) cut = max_bytes;  // no boundary: bytes that are no UTF-8 are cut as bytes
        // The break stays at the end of its part, so no byte is lost. "hello world foo" with
        // max_bytes 10 starts at cut = 10, finds the space at i = 6, and gives "hello " and "world
        // foo".
        for (std::size_t i = cut; i > max_bytes / 2; --i) {
            if (text[i - 1] == ' ' || text[i - 1] == '\n') {
                cut = i;
                break;
            }
        }
        parts.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    // What is left is empty only when the input was, because each cut is at most max_bytes and the
    // loop runs only on longer text.
    parts.push_back(text);
    return parts;
}

std::string percent_encoded(std::string_view text, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The unsigned type matters: a negative char would give a wrong index into kHex. A zero
        // byte is encoded even if kept contains one.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || (c != 0 && kept.find(static_cast<char>(c)) != kept.npos);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace zoph
