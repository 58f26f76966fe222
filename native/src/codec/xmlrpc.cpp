/*
 * Builds XML-RPC requests as text and reads replies into Json. For a request, the member functions
 * each give one escaped struct member, and the caller joins them and passes them to
 * xmlrpc_request_body. For a reply, parse_xmlrpc_response checks the nesting, parses with pugixml
 * and finds the first struct; read_struct and xmlrpc_value_to_json then call each other down the
 * tree, passing a depth that bounds the recursion. The last functions take texts, flags and an
 * error message out of Json values.
 */
#include "codec/xmlrpc.hpp"
#include "codec/text.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <pugixml.hpp>

namespace zoph {

namespace {

// Decodes one UTF-8 sequence at `i`; answers the code point and its length (an invalid byte
// gives itself with length 1 and code point -1).
std::pair<long, std::size_t> utf8_at(std::string_view s, std::size_t i) {
    // Needs i < s.size().
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {-1, 1};
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    long cp = b & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {-1, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

// The -1 that utf8_at gives for an invalid byte is in none of these ranges, so such a byte stops
// trimming.
bool is_unicode_space(long cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Drops a namespace prefix, so "x:member" matches "member". The view points into the given name.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Looks at direct children only. The empty node given when none matches tests as false, which
// callers rely on.
pugi::xml_node first_child_element(const pugi::xml_node& node, std::string_view name) {
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    }
    return {};
}

pugi::xml_node first_element(const pugi::xml_node& node) {
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) return c;
    }
    return {};
}

// The text of the node's first child when that child is text; empty otherwise.
std::string first_text(const pugi::xml_node& node) {
    auto c = node.first_child();
    if (c && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)) return c.value();
    return {};
}

double read_double(std::string_view text, bool& finite) {
    double v = 0.0;
    // finite is left as it was when the text is no number, so the caller must set it first; the
    // value is then 0.
    if (!parse_c_double(trim_unicode_space(text), v)) return 0.0;
    finite = std::isfinite(v);
    return v;
}

Json read_struct(const pugi::xml_node& node, int depth) {
    Json obj = Json::object();
    for (auto m = node.first_child(); m; m = m.next_sibling()) {
        // Members without a value are skipped, one without a name gets the empty key, and a
        // repeated name keeps its last value.
        if (m.type() != pugi::node_element || local_name(m.name()) != "member") continue;
        auto value = first_child_element(m, "value");
        if (!value) continue;
        auto name = first_child_element(m, "name");
        std::string key = name ? first_text(name) : std::string();
        obj[key] = xmlrpc_value_to_json(value, depth);
    }
    return obj;
}

}  // namespace

bool parse_c_double(std::string_view t, double& out) {
    // The character set shuts out forms strtod would take, such as hex, "inf", "nan" and leading
    // white space.
    if (t.empty() || t.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
    // Created once and kept for the life of the process, so "." is the decimal point whatever
    // locale the program has set.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string s(t);
    char* end = nullptr;
    double v = strtod_l(s.c_str(), &end, c_locale);
    // Refuses texts read only in part, such as "1.2.3" or "1e". A number that is too large still
    // succeeds, as infinity.
    if (end != s.c_str() + s.size()) return false;
    out = v;
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size()) {
        auto [cp, len] = utf8_at(text, b);
        if (!is_unicode_space(cp)) break;
        b += len;
    }
    std::size_t e = text.size();
    while (e > b) {
        // Step back to the start of the last character.
        std::size_t s = e - 1;
        while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && e - s < 4) --s;
        auto [cp, len] = utf8_at(text, s);
        // The character found must end exactly at e. For "a" C2 A0, e is 3, the step back reaches
        // 1, and a two-byte U+00A0 ends at 3, so e becomes 1.
        if (s + len != e || !is_unicode_space(cp)) break;
        e = s;
    }
    return text.substr(b, e - b);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = utf8_at(text, i);
        // Drops characters XML 1.0 does not allow. The cp >= 0 test keeps the -1 of an invalid
        // byte out of the control range, so that byte is copied as it is.
        if ((cp >= 0 && cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || cp == 0xFFFE || cp == 0xFFFF) {
            i += len;
            continue;
        }
        // Testing one byte is enough, as the bytes of a multi-byte character are all 0x80 or above
        // and equal none of these.
        switch (text[i]) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string xmlrpc_string_member(std::string_view name, std::string_view value) {
    return "<member><name>" + xml_escape(name) + "</name><value><string>" + xml_escape(value) +
           "</string></value></member>";
}

std::string xmlrpc_int_member(std::string_view name, std::int64_t value) {
    return "<member><name>" + xml_escape(name) + "</name><value><int>" + std::to_string(value) +
           "</int></value></member>";
}

std::string xmlrpc_bool_member(std::string_view name, bool value) {
    return "<member><name>" + xml_escape(name) + "</name><value><boolean>" + (value ? "1" : "0") +
           "</boolean></value></member>";
}

std::string xmlrpc_string_array_member(std::string_view name, const std::vector<std::string>& values) {
    std::string out = "<member><name>" + xml_escape(name) + "</name><value><array><data>";
    // An empty list leaves an empty data element, which still reads as an array.
    for (const auto& v : values) out += "<value><string>" + xml_escape(v) + "</string></value>";
    out += "</data></array></value></member>";
    return out;
}

// Both arguments go in unescaped: members must be finished XML from the member functions, and
// method a name without markup characters.
std::string xmlrpc_request_body(std::string_view method, std::string_view members) {
    std::string out = "<?xml version=\"1.0\"?><methodCall><methodName>";
    out += method;
    out += "</methodName><params><param><value><struct>";
    out += members;
    out += "</struct></value></param></params></methodCall>";
    return out;
}

bool parse_decimal_i64(std::string_view t, std::int64_t& out) {
    if (t.empty()) return false;
    bool neg = false;
    std::size_t i = 0;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i == t.size()) return false;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        // Tests for overflow before it happens; division rounds toward zero, which gives the
        // lowest v allowed. With d = 8 the limit is -922337203685477580, which leads exactly to
        // the minimum; with d = 9 it is one higher, so the same v is refused.
        if (v < (kMin + d) / 10) return false;
        v = v * 10 - d;
    }
    if (!neg) {
        // The minimum has no positive counterpart: 9223372036854775808 is refused, but passes with
        // a minus sign.
        if (v == kMin) return false;
        v = -v;
    }
    out = v;
    return true;
}

Json xmlrpc_value_to_json(const pugi::xml_node& value, int depth) {
    // Ends the recursion with read_struct: arrays and structs pass depth + 1 to their values, and
    // a value at the limit becomes null.
    if (depth >= XMLRPC_MAX_DEPTH) return nullptr;
    auto el = first_element(value);
    // A value without a type element is a string; unlike the text of a string element, it is
    // trimmed.
    if (!el) return std::string(trim_unicode_space(first_text(value)));
    auto name = local_name(el.name());
    if (name == "i4" || name == "int") {
        std::int64_t v = 0;
        // Text that is no integer, or does not fit, becomes 0 and not an error.
        if (!parse_decimal_i64(trim_unicode_space(first_text(el)), v)) v = 0;
        return v;
    }
    if (name == "double") {
        bool finite = true;
        double v = read_double(el.text().get(), finite);
        // An overflowing number such as 1e999 becomes null, since JSON has no infinity.
        if (!finite) return nullptr;
        return v;
    }
    if (name == "boolean") {
        const std::string t = ascii_lower(trim_unicode_space(el.text().get()));
        return t == "true" || t == "1";
    }
    if (name == "array") {
        Json arr = Json::array();
        auto data = first_child_element(el, "data");
        if (!data) return arr;
        for (auto v = data.first_child(); v; v = v.next_sibling()) {
            if (v.type() == pugi::node_element && local_name(v.name()) == "value")
                arr.push_back(xmlrpc_value_to_json(v, depth + 1));
        }
        return arr;
    }
    if (name == "struct") return read_struct(el, depth + 1);
    return first_text(el);  // string, uri, URI, i8, base64, nil and the rest
}

XmlRpcReply parse_xmlrpc_response(std::string_view body) {
    XmlRpcReply r;
    // Must come before load_buffer, so that deeply nested text is refused without building a tree.
    if (codec_text::xml_nesting_depth(body) > XMLRPC_MAX_DEPTH) {
        r.error = "XML-RPC response nested too deeply";
        return r;
    }
    pugi::xml_document doc;
    // White-space text is kept so a string of only spaces survives. Doctypes are kept as nodes
    // because the default flags drop them, and the check below could not see them.
    auto flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
    auto res = doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8);
    bool doctype = false;
    for (auto c = doc.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_doctype) doctype = true;
    }
    if (!res || doctype || !doc.document_element()) {
        r.error = "Invalid XML-RPC response";
        return r;
    }
    pugi::xml_node found;
    struct Finder : pugi::xml_tree_walker {
        pugi::xml_node* out;
        bool for_each(pugi::xml_node& n) override {
            // The walk is depth first and returning false ends it, so the first struct in document
            // order is taken, wherever it stands. A fault reply also carries its details in a
            // struct, so it comes back with ok set too.
            if (n.type() == pugi::node_element && local_name(n.name()) == "struct") {
                *out = n;
                return false;
            }
            return true;
        }
    } finder;
    finder.out = &found;
    doc.traverse(finder);
    if (!found) {
        r.error = "XML-RPC response has no struct";
        return r;
    }
    r.value = read_struct(found, 0);
    r.ok = true;
    return r;
}

std::string xmlrpc_member_text(const Json& object, std::string_view name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Numbers are given as their JSON text, so 5 becomes "5". Other types give an empty text, the
    // same as a missing member.
    if (it->is_number()) return it->dump();
    return {};
}

bool json_truthy(const Json* v) {
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    // Comes before the general integer test, which is also true for unsigned values. Values above
    // the signed 64-bit maximum count as false.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        if (s == "1") return true;
        return ascii_iequals(s, "true");
    }
    // Floating-point numbers end here too, so 1.0 is false, as are null, arrays and objects.
    return false;
}

Json currency_fault_result(const Json& reply) {
    std::string text = xmlrpc_member_text(reply, "errorMessage");
    // A reply that is no object gives empty texts for both names and so gets the fixed message.
    if (text.empty()) text = xmlrpc_member_text(reply, "faultString");
    if (text.empty()) text = "The billing service is unavailable right now.";
    return Json{{"ok", false}, {"error", text}};
}

}  // namespace zoph
