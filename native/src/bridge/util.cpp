/*
 * Shared helpers for reading protocol messages and shaping event payloads: text and base64, field
 * readers, number parsing, id comparison, region values and Unicode lower case. The readers come
 * in two families, one over a message already turned into JSON and one over an InstanceView of the
 * message as received, and both end in the same text and integer conversions. Missing or mistyped
 * input mostly becomes an empty text, zero, null pointer or empty optional instead of an
 * exception. Apart from the id counter and a few constants built on first use, the functions keep
 * no state between calls.
 */
#include "bridge/util.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "diaglog.hpp"

namespace zoph {

namespace {

// Length of the Unicode white-space character at the start of `s`, 0 when there is none.
std::size_t ws_prefix_len(std::string_view s) {
    if (s.empty()) return 0;
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    // In UTF-8, U+0085 is C2 85 and U+00A0 is C2 A0.
    if (s.size() >= 2 && b0 == 0xC2) {
        auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        auto b1 = static_cast<unsigned char>(s[1]);
        auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        // Covers U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and
        // U+202F.
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length of the Unicode white-space character that ends `s`, 0 when there is none.
std::size_t ws_suffix_len(std::string_view s) {
    // Tries the last one, two and three bytes, and accepts a tail only if it is exactly one
    // white-space character. For text ending in C2 A0, the lone A0 matches nothing and the
    // two-byte tail gives 2.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (ws_prefix_len(tail) == len) return len;
    }
    return 0;
}

const Json& empty_array() {
    // One static array outlives the calls, so block_instances can return a reference to it when
    // there is nothing to refer to in the message.
    static const Json empty = Json::array();
    return empty;
}

}  // namespace

// ---- text helpers ----

std::string_view trim_ws(std::string_view text) {
    while (std::size_t n = ws_prefix_len(text)) text.remove_prefix(n);
    while (std::size_t n = ws_suffix_len(text)) text.remove_suffix(n);
    return text;
}

bool is_blank(std::string_view text) { return trim_ws(text).empty(); }

std::optional<std::string> base64_decode(std::string_view text) {
    // Four characters give at most three bytes, and the extra three cover the division's
    // remainder: 8 characters reserve 9 bytes for at most 6. The true length is set after
    // decoding.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    // With no ignore list and no end pointer, libsodium refuses white space, bad padding and
    // trailing characters, so the text decodes whole or not at all.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // The macro's length counts the terminating NUL that sodium_bin2base64 writes, which is why
    // the last byte is dropped afterwards.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// ---- message readers ----

const Json* json_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The result points into the message, so it lasts no longer than the message does. An absent block
// and an empty instance array both give null.
const Json* first_block(const Json& message, std::string_view block) {
    if (!message.is_object()) return nullptr;
    auto blocks = message.find("blocks");
    if (blocks == message.end() || !blocks->is_object()) return nullptr;
    auto b = blocks->find(block);
    if (b == blocks->end() || !b->is_array() || b->empty()) return nullptr;
    return &(*b)[0];
}

const Json& first_instance(const Json& message, std::string_view block) {
    // Stands in for an absent block, so callers can look fields up without a null check.
    static const Json no_fields = Json::object();
    const Json* first = first_block(message, block);
    return first ? *first : no_fields;
}

const Json& block_instances(const Json& message, std::string_view block) {
    if (!message.is_object()) return empty_array();
    auto blocks = message.find("blocks");
    if (blocks == message.end() || !blocks->is_object()) return empty_array();
    auto b = blocks->find(block);
    if (b == blocks->end() || !b->is_array()) return empty_array();
    return *b;
}

const Json* field_value(const Json& message, std::string_view block, std::string_view field) {
    const Json* first = first_block(message, block);
    if (!first || !first->is_object()) return nullptr;
    auto f = first->find(field);
    return f == first->end() ? nullptr : &*f;
}

// Variable fields arrive in JSON as base64 of bytes that may end in a NUL. "SGkA" decodes to "Hi"
// plus a NUL and gives "Hi"; whatever follows the first NUL is dropped. Text that is not base64
// gives none, which differs from an empty text.
std::optional<std::string> variable_text(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    auto bytes = base64_decode(value->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    std::string_view view(*bytes);
    if (auto nul = view.find('\0'); nul != std::string_view::npos) view = view.substr(0, nul);
    return lossy_utf8(view);
}

std::optional<std::string> block_text_field(const Json& message, std::string_view block, std::string_view field) {
    return variable_text(field_value(message, block, field));
}

std::string string_field(const Json& instance, std::string_view field) {
    if (!instance.is_object()) return {};
    auto f = instance.find(field);
    if (f == instance.end() || !f->is_string()) return {};
    return f->get<std::string>();
}

// Unlike string_field, which returns the JSON string as it stands, this decodes the base64 and
// gives an empty text on failure.
std::string field_text(const Json& instance, std::string_view field) {
    if (!instance.is_object()) return {};
    auto f = instance.find(field);
    if (f == instance.end()) return {};
    return variable_text(&*f).value_or(std::string());
}

// ---- readers over a message as received ----

std::string string_field(const InstanceView& instance, std::string_view field) {
    auto i = instance.index(field);
    if (!i) return {};
    // An id is written straight from its 16 raw bytes, without building a JSON value first.
    if (instance.field_def(*i).type == FieldType::LLUUID) {
        UuidBytes id{};
        const auto b = instance.field_bytes(*i);
        std::copy(b.begin(), b.end(), id.begin());
        return uuid_bytes_text(id);
    }
    Json v = instance.field_json(*i);
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string_view> data_field(const InstanceView& instance, std::string_view field) {
    auto d = instance.data(field);
    if (!d) return std::nullopt;
    // The view copies nothing, so it must not be used after the received bytes are gone.
    return std::string_view(reinterpret_cast<const char*>(d->data()), d->size());
}

std::string field_text(const InstanceView& instance, std::string_view field) {
    auto i = instance.index(field);
    if (!i) return {};
    // Raw bytes go through the same NUL cut and UTF-8 repair as variable_text, but skip the detour
    // through base64. Fields without raw data take the JSON path below.
    if (auto d = instance.data_at(*i)) {
        std::string_view view(reinterpret_cast<const char*>(d->data()), d->size());
        if (auto nul = view.find('\0'); nul != std::string_view::npos) view = view.substr(0, nul);
        return lossy_utf8(view);
    }
    Json v = instance.field_json(*i);
    return variable_text(&v).value_or(std::string());
}

std::int64_t int_field(const InstanceView& instance, std::string_view field) {
    auto i = instance.index(field);
    if (!i) return 0;
    switch (instance.field_def(*i).type) {
        case FieldType::U8:
        case FieldType::U16:
        case FieldType::U32:
        case FieldType::S8:
        case FieldType::S16:
        case FieldType::S32:
        case FieldType::S64:  // a decimal text that always reads back
        case FieldType::IPPORT: return instance.integer_at(*i).value_or(0);
        // Matches the JSON path, where json_as_i64 gives 0 for a boolean.
        case FieldType::BOOL: return 0;
        default: {
            Json v = instance.field_json(*i);
            return json_as_i64(&v);
        }
    }
}

// ---- value conversions ----

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
    std::string_view d = text;
    // std::from_chars takes a leading minus but no plus, so one plus is removed by hand. After a
    // plus a minus no longer counts as a sign: "+5" gives 5, while "+-5" and a lone "-" give none.
    bool plus = !d.empty() && d[0] == '+';
    if (plus) d.remove_prefix(1);
    std::size_t first_digit = !d.empty() && d[0] == '-' && !plus ? 1 : 0;
    if (first_digit >= d.size() || d[first_digit] < '0' || d[first_digit] > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    // Overflow and any leftover character both refuse the text, so "12a" is none and not 12.
    if (ec != std::errc{} || ptr != d.data() + d.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_f64_text(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && body[0] == '+') {
        body.remove_prefix(1);
        // Without this test "+-1" would pass, because from_chars accepts the minus left after the
        // plus is removed.
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ptr != body.data() + body.size()) return std::nullopt;
    // from_chars leaves v unchanged when the number is out of range, so strtod supplies the limit
    // value: "1e400" becomes infinity. strtod needs a terminated string, hence the copy.
    if (ec == std::errc::result_out_of_range) {
        std::string copy(body);
        return std::strtod(copy.c_str(), nullptr);  // infinity or a denormal/zero
    }
    if (ec != std::errc{}) return std::nullopt;
    return v;
}

std::int64_t json_as_i64(const Json* value) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (!value) return 0;
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        // Values above the signed maximum are clamped, as the plain cast would turn them negative.
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        double d = value->get<double>();
        if (std::isnan(d)) return 0;
        // The bound is 2^63, which a double holds exactly, while the signed maximum is not
        // representable. Casting a double at or beyond it is undefined, so it is clamped first;
        // -2^63 itself still fits.
        if (d >= 9223372036854775808.0) return kMax;
        if (d < -9223372036854775808.0) return kMin;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (value->is_string()) return parse_i64_text(value->get_ref<const std::string&>()).value_or(0);
    return 0;
}

double json_number(const Json* value) {
    if (!value) return 0.0;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return parse_f64_text(value->get_ref<const std::string&>()).value_or(0.0);
    return 0.0;
}

std::array<double, 3> json_as_vector3(const Json* value) {
    std::array<double, 3> out{0.0, 0.0, 0.0};
    if (!value || !value->is_array()) return out;
    // Elements keep their places: [1, "x", 3] gives {1, 0, 3}. Short arrays leave zeros and extra
    // elements are ignored.
    for (std::size_t i = 0; i < 3 && i < value->size(); ++i) {
        const Json& e = (*value)[i];
        if (e.is_number()) out[i] = e.get<double>();
    }
    return out;
}

bool json_flag_or_true(const Json* value) {
    // Only an absent value defaults to true; a JSON null that is present falls through to false.
    if (!value) return true;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        // An unsigned value beyond the signed 64-bit range counts as false.
        return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_string()) {
        const auto& s = value->get_ref<const std::string&>();
        return s == "1" || ascii_iequals(s, "true");
    }
    return false;
}

// ---- ids ----

namespace {

// A known own id, and an id that names someone: not the same.
bool names_other(std::string_view id, std::string_view own) {
    // An unknown own id, or an empty or all-zero id in the message, is not evidence of another
    // agent, so neither leads to a refusal.
    return !own.empty() && !is_nil_id_text(trim_ws(id)) && !same_id(id, own);
}

std::string_view id_text(const Json* value) {
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// Returns true in every case, so callers can log and answer in one expression.
bool ignored(std::string_view message, std::string_view what) {
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, std::string(message) + " names another " + std::string(what) + "; ignored");
    return true;
}

}  // namespace

// The lenient check: a message is refused only when an id it carries contradicts a known own id. A
// message with no ids passes.
bool for_another_agent(const Json* agent, std::string_view own_agent_id, std::string_view message, const Json* session,
                       std::string_view own_session_id) {
    if (names_other(id_text(agent), own_agent_id)) return ignored(message, "agent");
    if (names_other(id_text(session), own_session_id)) return ignored(message, "session");
    return false;
}

bool for_another_agent_id(std::string_view agent, std::string_view own_agent_id, std::string_view message) {
    // The short circuit keeps the log line to messages that are in fact refused.
    return names_other(agent, own_agent_id) && ignored(message, "agent");
}

bool for_own_agent(const Json* agent, std::string_view own_agent_id, std::string_view message) {
    const std::string_view id = id_text(agent);
    // The strict counterpart of for_another_agent: an unknown own id, or an absent or zero id in
    // the message, fails here although the other check lets it through.
    if (!own_agent_id.empty() && !is_nil_id_text(trim_ws(id)) && same_id(id, own_agent_id)) return true;
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, std::string(message) + " names no agent of ours; ignored");
    return false;
}

void note_unasked_reply(std::string_view message) {
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, std::string(message) + " answers no request of ours; ignored");
}

bool same_id(std::string_view a, std::string_view b) {
    // White space is trimmed first, then braces, and case is ignored, so " {AB} " equals "ab".
    // Hyphens are compared as they stand.
    auto norm = [](std::string_view s) {
        s = trim_ws(s);
        while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
        return s;
    };
    return ascii_iequals(norm(a), norm(b));
}

bool is_nil_id_text(std::string_view text) {
    // Empty text counts as nil, since no character fails the test. Braces are not skipped, so a
    // zero id in braces is not nil.
    for (char c : text)
        if (c != '0' && c != '-') return false;
    return true;
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        // The hyphens of the 8-4-4-4-12 form stand at these offsets; the other 32 places must hold
        // hexadecimal digits of either case.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphen ? c != '-' : !hex) return false;
    }
    return true;
}

Outcome<std::string> parse_required_id(std::string_view text, std::string_view word) {
    // Lowering happens before the checks, so an accepted id comes back trimmed and in lower case.
    // An id in braces is 38 characters long and is refused.
    std::string id = ascii_lower(trim_ws(text));
    if (!is_uuid_text(id) || is_nil_id_text(id)) return Outcome<std::string>::fail("No " + std::string(word));
    return Outcome<std::string>::ok(std::move(id));
}

UuidBytes parse_uuid_bytes(std::string_view text) { return uuid_bytes(text); }

std::string uuid_bytes_text(const UuidBytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

// Going through the 16 bytes and back gives the lower-case 36-character form, whatever form the
// input had.
std::string id_as_sent(std::string_view text) { return uuid_bytes_text(parse_uuid_bytes(text)); }

std::uint64_t unix_time_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void stamp_event_payload(std::string_view event, Json& payload) {
    stamp_event_payload(event, payload, unix_time_ms());
}

void stamp_event_payload(std::string_view event, Json& payload, std::uint64_t now_ms) {
    if (!payload.is_object()) return;
    // Members already present are kept, so stamping a payload twice does not change its id or
    // time.
    auto stamp = [now_ms](Json& obj) {
        if (!obj.contains("id")) obj["id"] = new_unique_id();
        if (!obj.contains("timestamp")) obj["timestamp"] = now_ms;
    };
    if (event == "chat" || event == "event") {
        stamp(payload);
    } else if (event == "im") {
        // An instant message carries its id and time on the nested "message" object, not on the
        // payload itself.
        auto m = payload.find("message");
        if (m != payload.end() && m->is_object()) stamp(*m);
    }
}

// ---- numbers in payloads ----

Json rounded_or_null(double value) {
    if (!std::isfinite(value)) return nullptr;
    double r = std::round(value);
    // Up to 2^53 in size a double holds each whole number exactly, so the result is written as an
    // integer; larger values stay doubles. std::round takes halves away from zero: 2.5 gives 3.
    if (r >= -9007199254740992.0 && r <= 9007199254740992.0) return static_cast<std::int64_t>(r);
    return r;
}

Json finite_or_null(double value) {
    // JSON has no form for infinity or NaN, so null takes their place.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

Json position_to_json(double x, double y, double z) {
    return Json::array({finite_or_null(x), finite_or_null(y), finite_or_null(z)});
}

// ---- region values ----

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_region_handle(std::string_view text) {
    auto value = parse_u64_text(trim_ws(text));
    if (!value) return std::nullopt;
    // A handle holds the region's x position in metres in its high 32 bits and y in the low 32,
    // and a grid step is 256 metres, hence the extra shift by 8. 1099511628032000 is 256000 in
    // both halves and gives (1000, 1000). A zero coordinate is refused.
    std::uint64_t gx = *value >> 40;
    std::uint64_t gy = (*value & 0xFFFFFFFFu) >> 8;
    if (gx == 0 || gy == 0) return std::nullopt;
    return std::pair{gx, gy};
}

std::string u64_field_text(const Json* value) {
    if (!value) return {};
    if (value->is_number()) return value->dump();
    if (value->is_string()) return value->get<std::string>();
    if (value->is_array()) {
        // An array is read as up to eight bytes, most significant first: [0, 0, 1, 2] gives "258".
        // A negative or non-integer element counts as a zero byte but still takes its place.
        std::uint64_t v = 0;
        const std::size_t n = std::min<std::size_t>(value->size(), 8);
        for (std::size_t i = 0; i < n; ++i) {
            const Json& e = (*value)[i];
            std::uint64_t byte = 0;
            if (e.is_number_unsigned()) byte = e.get<std::uint64_t>() & 0xFF;
            else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) byte = static_cast<std::uint64_t>(e.get<std::int64_t>()) & 0xFF;
            v = (v << 8) | byte;
        }
        return std::to_string(v);
    }
    return {};
}

std::string region_flags_extended_text(const Json& instance) {
    if (!instance.is_object()) return {};
    auto f = instance.find("RegionFlagsExtended");
    return u64_field_text(f == instance.end() ? nullptr : &*f);
}

std::uint64_t region_flags(const Json& message) {
    if (const Json* info4 = first_block(message, "RegionInfo4")) {
        // The 64-bit flags win when they parse. An absent or unreadable extended field gives text
        // that fails here, and the 32-bit RegionInfo field is used instead.
        if (auto v = parse_u64_text(region_flags_extended_text(*info4))) return *v;
    }
    return static_cast<std::uint64_t>(json_as_i64(field_value(message, "RegionInfo", "RegionFlags")));
}

// ---- names ----

std::string full_name(std::string_view first, std::string_view last) {
    first = trim_ws(first);
    last = trim_ws(last);
    // "Resident" is the placeholder last name of single-name accounts and is left out in any
    // letter case, so "Ann" "Resident" gives "Ann".
    if (last.empty() || ascii_iequals(last, "Resident")) return std::string(first);
    std::string out(first);
    out += ' ';
    out += last;
    return out;
}

// ---- Unicode lower case ----

namespace {

locale_t utf8_ctype() {
    // Created once and kept for the life of the process. newlocale returns null when the locale is
    // unavailable; is_letter then knows ASCII letters alone, and lower_cp leaves other characters
    // unchanged.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_letter(char32_t cp) {
    locale_t loc = utf8_ctype();
    return loc ? iswalpha_l(static_cast<wint_t>(cp), loc) != 0 : (cp < 0x80 && std::isalpha(static_cast<int>(cp)));
}

char32_t lower_cp(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    locale_t loc = utf8_ctype();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    bool prev_letter = false;
    while (i < text.size()) {
        const std::size_t start = i;
        char32_t cp = 0;
        // Bytes that do not decode are copied unchanged and break the word. The loop relies on
        // next_code_point moving i forward on failure too; otherwise it would not end.
        if (!codec_text::next_code_point(text, i, cp)) {
            out.append(text.substr(start, i - start));
            prev_letter = false;
            continue;
        }
        if (cp == 0x03A3) {
            // Capital sigma ending a word becomes the final form.
            std::size_t j = i;
            char32_t next = 0;
            // Looks ahead through the copy j, so the next character is not consumed. Sigma takes
            // the final form only after a letter and before a non-letter, the end or undecodable
            // bytes; standing alone it becomes the ordinary small sigma.
            const bool next_letter = j < text.size() && codec_text::next_code_point(text, j, next) && is_letter(next);
            codec_text::append_utf8(out, prev_letter && !next_letter ? 0x03C2 : 0x03C3);
        } else if (cp == 0x0130) {
            // The lower case of U+0130 is two code points, "i" and a combining dot above, which
            // lower_cp cannot return as one.
            codec_text::append_utf8(out, 'i');
            codec_text::append_utf8(out, 0x0307);
        } else {
            codec_text::append_utf8(out, lower_cp(cp));
        }
        prev_letter = is_letter(cp);
    }
    return out;
}

std::string new_unique_id() {
    static std::atomic<std::uint64_t> counter{0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    unsigned __int128 value = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
    std::uint64_t n = counter.fetch_add(1) + 1;
    // The low 32 bits of the counter land in the top 32 bits of the value, above the nanosecond
    // count. Two calls in the same nanosecond therefore still differ, and the first id of a
    // process starts with 00000001. The ids are unique, not random.
    value ^= static_cast<unsigned __int128>(n << 32) << 64;
    // The 32 hexadecimal digits of the value in the 8-4-4-4-12 form.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(36, '-');
    std::size_t at = out.size();
    for (int digit = 0; digit < 32; ++digit) {
        // Digits are written from the end into a text prefilled with hyphens. These four values of
        // at are the starts of the last four groups, so stepping back once more leaves the hyphen
        // in place.
        if (at == 24 || at == 19 || at == 14 || at == 9) --at;
        out[--at] = kDigits[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    }
    return out;
}

}  // namespace zoph
