/*
 * Converts response bodies to JSON values and JSON values to LLSD XML. Decoding trims the body,
 * picks JSON or XML from the content type and the first character, and measures nesting on the raw
 * text before a parser builds anything. The XML tree is then walked recursively, and each element
 * that is neither map nor array is converted by its name. A number, boolean or binary that cannot
 * be read becomes a default value and does not fail the body. Encoding goes the other way through
 * one recursive writer that appends to a single string and escapes keys and strings on the way.
 */
#include "codec/llsd.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "codec/text.hpp"

namespace zoph {

namespace {

using codec_text::trim_unicode;

// JSON nests far deeper than LLSD ever does, but a body of a million brackets must not reach the
// recursive consumers of the value (serialisation for events among them).
constexpr int kJsonMaxDepth = 512;

// Looks at the first child alone: "a<b/>c" gives "a", and an element that starts with a child
// element gives empty text. The view points into the document's memory, so it must not outlive the
// document.
std::string_view element_text(const pugi::xml_node& e) {
    pugi::xml_node first = e.first_child();
    if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) return first.value();
    return {};
}

// Reads the leading digits as a whole number, so "12.7" gives 12. Text without leading digits, or
// with too many for 64 bits, goes through the floating-point reader, where ".5" gives 0 and a
// 30-digit number ends at the nearest limit.
std::int64_t llsd_integer(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = i;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits > i) {
        std::int64_t v = 0;
        // std::from_chars accepts a leading "-" but not "+", so a plus sign is stepped over. t[0]
        // exists here because at least one digit was found.
        const char* first = t.data() + (t[0] == '+' ? 1 : 0);
        auto [ptr, ec] = std::from_chars(first, t.data() + digits, v);
        if (ec == std::errc() && ptr == t.data() + digits) return v;
    }
    double d = 0.0;
    if (!codec_text::read_float_text(t, d) || std::isnan(d)) return 0;
    // As a double this constant rounds up to 2^63, which no longer fits; casting such a value
    // would be undefined, hence ">=" and the clamp.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// A missing encoding counts as base64; any other name, an empty one included, gives an empty
// array, as does text that does not decode. The result is a JSON array of numbers: "AQI=" becomes
// [1, 2].
Json llsd_binary(std::string_view text, std::optional<std::string_view> encoding) {
    if (encoding && !ascii_iequals(*encoding, "base64")) return Json::array();
    std::string_view t = trim_unicode(text);
    std::string compact;
    compact.reserve(t.size());
    for (char c : t) {
        // The decoder is strict, so the line breaks and indentation of wrapped base64 have to go
        // first.
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') compact.push_back(c);
    }
    auto bytes = codec_text::strict_base64(compact);
    if (!bytes) return Json::array();
    Json out = Json::array();
    for (auto b : *bytes) out.push_back(b);
    return out;
}

// The code point at s[i] and its length; length 0 for a sequence that is not valid UTF-8.
std::pair<std::uint32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t n;
    std::uint32_t cp, min;
    // C0 and C1 could only start overlong forms, and bytes above F4 only code points past 10FFFF,
    // so neither is accepted as a first byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (i + n > s.size()) return {0, 0};
    for (std::size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        // Each following byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC.
        cp = cp << 6 | (b & 0x3F);
    }
    // min catches overlong forms the first byte does not reveal, such as E0 80 80, which would
    // decode to 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

void write_value(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "<undef />"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "<boolean>true</boolean>" : "<boolean>false</boolean>"; break;
        case Json::value_t::number_integer:
            out += "<integer>" + std::to_string(v.get<std::int64_t>()) + "</integer>";
            break;
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out += "<integer>" + std::to_string(u) + "</integer>";
            } else {
                // Too large for a signed 64-bit integer, so it is written as a real, with all its
                // digits; llsd_integer would cut it to the signed maximum on reading.
                out += "<real>" + std::to_string(u) + "</real>";
            }
            break;
        }
        case Json::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) d = 0.0;
            char buf[64];
            // std::to_chars gives the shortest text that reads back as the same double, whatever
            // the locale; 64 bytes are ample for that form.
            auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
            out += "<real>";
            out.append(buf, ec == std::errc() ? ptr : buf);
            out += "</real>";
            break;
        }
        case Json::value_t::string:
            out += "<string>" + llsd_escape(v.get_ref<const std::string&>()) + "</string>";
            break;
        case Json::value_t::array:
            out += "<array>";
            for (const auto& e : v) write_value(e, out);
            out += "</array>";
            break;
        case Json::value_t::object:
            out += "<map>";
            for (const auto& [k, e] : v.items()) {
                out += "<key>" + llsd_escape(k) + "</key>";
                write_value(e, out);
            }
            out += "</map>";
            break;
        case Json::value_t::binary: {
            const auto& bin = v.get_binary();
            out += "<binary encoding=\"base64\">" + codec_text::base64(bin.data(), bin.size()) + "</binary>";
            break;
        }
    }
}

}  // namespace

// Recurses through maps and arrays, one depth step for each level, and hands everything else to
// llsd_scalar_to_json. Elements other than "key" where a key is due are skipped.
Json llsd_element_to_json(const pugi::xml_node& e, int depth) {
    if (depth >= LLSD_MAX_DEPTH) return nullptr;
    std::string_view name = e.name();
    if (name == "map") {
        Json out = Json::object();
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || std::strcmp(c.name(), "key") != 0) continue;
            // The value is the next element whatever its name, so even a second "key" element
            // right after the first is taken as the value.
            pugi::xml_node value = c.next_sibling();
            while (value && value.type() != pugi::node_element) value = value.next_sibling();
            if (!value) break;
            // A repeated key overwrites the earlier value, so the last one stays.
            out[lossy_utf8(trim_unicode(element_text(c)))] = llsd_element_to_json(value, depth + 1);
            // Continues after the value, which must not be looked at again as a possible key.
            c = value;
        }
        return out;
    }
    if (name == "array") {
        Json out = Json::array();
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element) out.push_back(llsd_element_to_json(c, depth + 1));
        }
        return out;
    }
    // Keeps a missing attribute apart from an empty one: llsd_binary accepts the first and turns
    // the second into an empty array.
    std::optional<std::string_view> encoding;
    if (pugi::xml_attribute enc = e.attribute("encoding")) encoding = enc.value();
    return llsd_scalar_to_json(name, element_text(e), encoding);
}

// Element names match exactly, in lower case. Text of a "string" keeps its outer white space; the
// other kinds are trimmed, and an unknown name gives its trimmed text as a string.
Json llsd_scalar_to_json(std::string_view name, std::string_view text, std::optional<std::string_view> encoding) {
    if (name == "undef") return nullptr;
    if (name == "boolean") {
        std::string_view t = trim_unicode(text);
        return t == "1" || ascii_iequals(t, "true");
    }
    if (name == "integer" || name == "int") return llsd_integer(trim_unicode(text));
    if (name == "real" || name == "double") {
        double d = 0.0;
        // JSON has no NaN or infinity, so these become 0 just like unreadable text.
        if (!codec_text::read_float_text(trim_unicode(text), d) || !std::isfinite(d)) d = 0.0;
        return d;
    }
    // Text is valid UTF-8 from here on: a byte that is not (or a character reference to a
    // surrogate) becomes U+FFFD, so no later use of the value can fail on it.
    if (name == "string") return lossy_utf8(text);
    if (name == "binary") return llsd_binary(text, encoding);
    return lossy_utf8(trim_unicode(text));
}

LlsdResult decode_response_body(std::string_view body, std::string_view content_type) {
    std::string_view text = trim_unicode(body);
    if (text.empty()) return {true, Json::object(), {}};

    const std::string ct = ascii_lower(content_type);
    // The first character counts even against the content type, so a JSON body labelled as XML is
    // still read as JSON.
    if (ct.find("json") != std::string::npos || text.front() == '{' || text.front() == '[') {
        if (codec_text::json_nesting_depth(text) > kJsonMaxDepth) return LlsdResult::fail("Invalid LLSD JSON: nesting too deep");
        try {
            // The parser throws on invalid UTF-8 and on unpaired surrogate escapes, so both are
            // repaired before it sees the text.
            return {true, Json::parse(repair_json_surrogate_escapes(lossy_utf8(text))), {}};
        } catch (const Json::exception& e) {
            return LlsdResult::fail(std::string("Invalid LLSD JSON: ") + e.what());
        }
    }

    // Checked up front so that a body nested too deeply fails as a whole; the tree walk alone
    // would quietly put null at the limit.
    if (codec_text::xml_nesting_depth(text) > LLSD_MAX_DEPTH) return LlsdResult::fail("LLSD XML nested too deeply");
    pugi::xml_document doc;
    // pugixml skips document type declarations unless asked for them, and the loop below needs
    // their nodes to refuse them. The white-space option keeps blank text that is an element's
    // sole content, so "<string> </string>" stays one space.
    unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!parsed) return LlsdResult::fail("Invalid LLSD XML");
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype) return LlsdResult::fail("Invalid LLSD XML");
    }
    pugi::xml_node root = doc.document_element();
    if (!root) return LlsdResult::fail("Invalid LLSD XML");
    if (std::strcmp(root.name(), "llsd") == 0) {
        pugi::xml_node first = root.first_child();
        while (first && first.type() != pugi::node_element) first = first.next_sibling();
        // An "llsd" element without a child element reads as {}, like an empty body.
        if (!first) return {true, Json::object(), {}};
        return {true, llsd_element_to_json(first, 0), {}};
    }
    // A document without the "llsd" wrapper is accepted, with its root as the value.
    return {true, llsd_element_to_json(root, 0), {}};
}

std::string llsd_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    static constexpr std::uint32_t kReplacement = 0xFFFD;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '&') {
            out += "&amp;";
            ++i;
        } else if (c == '<') {
            out += "&lt;";
            ++i;
        } else if (c == '>') {
            out += "&gt;";
            ++i;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            bool allowed = static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r';
            if (allowed) {
                out.push_back(c);
            } else {
                codec_text::append_utf8(out, kReplacement);
            }
            ++i;
        } else {
            auto [cp, n] = next_code_point(s, i);
            if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) {
                codec_text::append_utf8(out, kReplacement);
                // After an invalid byte the scan moves on by one byte, so a valid character right
                // behind it survives: E2 28 gives U+FFFD and "(".
                i += n == 0 ? 1 : n;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
        }
    }
    return out;
}

std::string json_to_llsd_xml(const Json& value) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><llsd>";
    write_value(value, out);
    out += "</llsd>";
    return out;
}

}  // namespace zoph
