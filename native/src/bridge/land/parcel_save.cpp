// The parcel settings save: how the parcel object the land form sends is read, the ParcelFlags
// word, the landing vectors, the capability's LLSD document and the UDP message's blocks.
#include <charconv>
#include <cmath>
#include <limits>

#include "bridge/land/land.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/mod.hpp"

namespace zoph {

namespace {

// The pointer returned points into the parcel itself, so it is good only while that object lives
// unchanged. Null means the key is absent; a key holding JSON null still gives a pointer, which
// the readers below then reject by type.
const Json* key(const Json& parcel, std::string_view name) { return parcel_key(parcel, name); }

// A missing key, text, or a number stored as a float such as 12.0 does not count as an integer and
// gets parcel_int's fallback.
std::int64_t i64_field(const Json& parcel, std::string_view name) { return parcel_int(key(parcel, name)); }

double f64_field(const Json& parcel, std::string_view name) {
    const Json* v = key(parcel, name);
    // Integers and floats are both taken; text that looks like a number is not parsed and gives 0.
    return v && v->is_number() ? v->get<double>() : 0.0;
}

// UDP readers: a number under a text key becomes its text.
std::string text_field(const Json& parcel, std::string_view name) {
    const Json* v = key(parcel, name);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    // dump() writes the JSON form of the number, so 12 becomes "12". Booleans, null, arrays and
    // objects fall through to the empty string.
    if (v->is_number()) return v->dump();
    return {};
}

// An id for the UDP message: missing, empty and wrongly typed values become the nil id, so the
// block has text in each id field. The text is not trimmed here, while llsd_uuid trims its own.
std::string uuid_text_field(const Json& parcel, std::string_view name) {
    const Json* v = key(parcel, name);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
    if (v && v->is_number()) return v->dump();
    return std::string(kNilId);
}

// Three outcomes matter here: true, false and not given. parcel_flags_from_json leaves a bit alone
// when nothing is given, so a 1 or the text "true" must not be read as a boolean; both come back
// as none.
std::optional<bool> bool_field(const Json& parcel, std::string_view name) {
    const Json* v = key(parcel, name);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

// Parts are read one by one: {"x": 5, "z": "7"} gives (5, 0, 0), because the missing y and the
// textual z keep their starting zero. Anything but an object gives the zero vector.
Vec3 vector_from_xyz(const Json& v) {
    Vec3 out{0.0, 0.0, 0.0};
    if (!v.is_object()) return out;
    const char* names[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        auto it = v.find(names[i]);
        if (it != v.end() && it->is_number()) out[i] = it->get<double>();
    }
    return out;
}

// Document pieces.
std::string element(std::string_view name, std::string_view text) {
    // The text goes in as it stands, so callers must pass it already escaped.
    return "<" + std::string(name) + ">" + std::string(text) + "</" + std::string(name) + ">";
}
// Only the key name is escaped. The value must be a finished LLSD element, since escaping it here
// would turn its tags into text.
std::string entry(std::string_view name, const std::string& value) { return element("key", llsd_escape(name)) + value; }
std::string llsd_string(const Json& parcel, std::string_view name) {
    const Json* v = key(parcel, name);
    // Only a JSON string is written; a number under the key gives an empty element, where the UDP
    // reader text_field would give its digits.
    return element("string", v && v->is_string() ? llsd_escape(v->get_ref<const std::string&>()) : std::string());
}
std::string llsd_uuid(const Json& parcel, std::string_view name) {
    const Json* v = key(parcel, name);
    // Trimming comes before the empty test, so an id made only of blanks also becomes the nil id.
    std::string text = v && v->is_string() ? std::string(trim_ws(v->get_ref<const std::string&>())) : std::string();
    if (text.empty()) text = kNilId;
    return element("uuid", llsd_escape(text));
}
std::string llsd_int(std::int64_t v) { return element("integer", std::to_string(v)); }
std::string llsd_bool(const Json& parcel, std::string_view name, bool fallback) {
    return element("boolean", bool_field(parcel, name).value_or(fallback) ? "1" : "0");
}
std::string llsd_fixed_bool(bool v) { return element("boolean", v ? "1" : "0"); }
std::string llsd_real(double v) { return element("real", plain_real_text(v)); }
std::string llsd_binary_u32(std::uint32_t v) {
    // The bytes go out highest first: the value 1 becomes 00 00 00 01, which is "AAAAAQ==" in
    // base64. An LLSD integer is a signed 32-bit number, so a flags word with bit 0x80000000 set
    // would not fit in one; the binary form carries all 32 bits.
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    return "<binary encoding=\"base64\">" + base64_encode(std::string_view(bytes, 4)) + "</binary>";
}
std::string llsd_real_array(const Vec3& v) {
    return "<array>" + llsd_real(v[0]) + llsd_real(v[1]) + llsd_real(v[2]) + "</array>";
}

struct FlagKey {
    std::string_view key;
    std::uint32_t bit;
};
// One row ties a boolean of the parcel object to one bit of the flags word. parcel_flags_from_json
// looks for the "safeEnvironment" row by its text to invert it, so a renamed key must change in
// both places.
constexpr FlagKey kFlagKeys[] = {
    {"allowFly", 0x1},
    {"allowScriptsEveryone", 0x2},
    {"allowScriptsGroup", 0x2000000},
    {"allowBuildEveryone", 0x40},
    {"allowBuildGroup", 0x4000000},
    {"safeEnvironment", 0x20},
    {"soundLocal", 0x8000},
    {"allowVoice", 0x20000000},
    {"voiceUseEstate", 0x40000000},
    {"maturePublish", 0x40000},
    {"showInSearch", 0x1000},
    {"pushRestricted", 0x200000},
    {"sellPasses", 0x800},
    {"allowTerraform", 0x10},
    {"allowObjectEntryAll", 0x8000000},
    {"allowObjectEntryGroup", 0x10000000},
    {"allowDeedToGroup", 0x2000},
    {"denyAnonymous", 0x400000},
    {"denyAgeUnverified", 0x80000000u},
    {"useAccessGroup", 0x100},
    {"useAccessList", 0x200},
};

}  // namespace

const Json* parcel_key(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Gives the fallback for a missing value, for anything not stored as an integer, and for an
// integer too large for the signed type.
std::int64_t parcel_int(const Json* value, std::int64_t fallback) {
    if (!value) return fallback;
    // The unsigned case has to come first: the JSON library also reports unsigned numbers as
    // integers, and reading 9223372036854775808 straight into a signed 64-bit value would turn it
    // negative.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                         : fallback;
    }
    return value->is_number_integer() ? value->get<std::int64_t>() : fallback;
}

std::string whole_number_text(double value) {
    char buf[64];
    // Rounds to the nearest whole number, with ties going to the even one in the usual rounding
    // mode: 2.5 gives "2" and 3.5 gives "4".
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
}

// Writes a real without an exponent. to_chars gives the shortest digits that read back as the same
// double; the digits are then pulled out and the decimal point is put back by hand. For 1234.5 the
// scientific text is "1.2345e+03", the digits are "12345" and the point falls after the fourth,
// giving "1234.5".
std::string plain_real_text(double value) {
    if (!std::isfinite(value)) return "0";
    // Negative zero also compares equal to 0.0, so it is written "0" and not "-0".
    if (value == 0.0) return "0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // d[.ddd]e±XX
    bool negative = false;
    std::size_t i = 0;
    if (sci[0] == '-') {
        negative = true;
        i = 1;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    // stoi accepts the sign and the leading zero of the exponent, so "+03" gives 3 and "-02" gives
    // -2.
    const int exponent = std::stoi(sci.substr(e + 1));
    // value = 0.digits × 10^(exponent + 1)
    const int point = exponent + 1;
    std::string out;
    if (point <= 0) {
        // The value is below 1 and needs zeros between the point and the digits: 0.05 is "5e-02",
        // point is -1, so one zero goes in and the result is "0.05".
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // The digits end before the point does, so zeros fill the gap: 1500 has digits "15" and
        // point 4, giving "1500". With equal lengths nothing is added and no decimal point is
        // written.
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

// The word the form's booleans are laid over. A missing, negative, fractional or textual value
// starts from 0, and a value wider than 32 bits keeps its low 32.
std::uint32_t parcel_flags_base(const Json& parcel) {
    const Json* v = key(parcel, "parcelFlags");
    if (v && v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
    return 0;
}

// Starting from the base keeps the bits that no key names, and those whose key is not given. With
// base 0x21 and allowFly false, safeEnvironment false, useAccessList true, the word goes to 0x20,
// stays 0x20, becomes 0x220 and ends as 0x620.
std::uint32_t parcel_flags_from_json(std::uint32_t base, const Json& parcel) {
    std::uint32_t flags = base;
    for (const auto& f : kFlagKeys) {
        auto b = bool_field(parcel, f.key);
        if (!b) continue;
        // This key runs against its bit: true clears 0x20 and false sets it.
        const bool set = f.key == "safeEnvironment" ? !*b : *b;
        flags = set ? (flags | f.bit) : (flags & ~f.bit);
    }
    // The test is whether either key was given as a boolean, not whether it is true, so
    // useAccessList false still sets 0x400. Nothing here clears that bit.
    if (bool_field(parcel, "useAccessList") || bool_field(parcel, "useAccessGroup")) flags |= 0x400;
    return flags;
}

// The first key present wins, whatever its value: a userLocation of null gives the zero vector and
// landingPoint is not looked at. None is returned only when both keys are absent, so the caller
// can tell that from a point at zero.
std::optional<Vec3> landing_point_arg(const Json& parcel) {
    if (const Json* v = key(parcel, "userLocation")) return vector_from_xyz(*v);
    if (const Json* v = key(parcel, "landingPoint")) return vector_from_xyz(*v);
    return std::nullopt;
}

Vec3 landing_heading_arg(const Json& parcel) {
    if (const Json* v = key(parcel, "userLookAt")) return vector_from_xyz(*v);
    // The heading is in degrees and is turned into a unit vector in the ground plane: 90 gives
    // about (0, 1, 0), and a missing heading counts as 0 and gives (1, 0, 0).
    const double angle = f64_field(parcel, "landingHeading") * 0.017453292519943295;
    return Vec3{std::cos(angle), std::sin(angle), 0.0};
}

// The flags word, both vectors and the two prices come in ready from the caller and are not read
// from the parcel again; a change to how they are worked out belongs there. The other values pass
// through the llsd_ helpers, which do the escaping.
std::string parcel_update_llsd(const Json& parcel, std::uint32_t flags, const Vec3& landing, const Vec3& look_at,
                               std::int64_t sale_price, std::int64_t pass_price) {
    std::string d = "<?xml version=\"1.0\"?><llsd><map>";
    d += entry("flags", llsd_binary_u32(1));
    d += entry("local_id", llsd_int(i64_field(parcel, "localId")));
    d += entry("parcel_flags", llsd_binary_u32(flags));
    d += entry("sale_price", llsd_int(sale_price));
    d += entry("name", llsd_string(parcel, "name"));
    d += entry("description", llsd_string(parcel, "desc"));
    d += entry("music_url", llsd_string(parcel, "musicUrl"));
    d += entry("media_url", llsd_string(parcel, "mediaUrl"));
    d += entry("media_desc", llsd_string(parcel, "mediaDesc"));
    d += entry("media_type", llsd_string(parcel, "mediaType"));
    d += entry("media_width", llsd_int(i64_field(parcel, "mediaWidth")));
    d += entry("media_height", llsd_int(i64_field(parcel, "mediaHeight")));
    d += entry("auto_scale", llsd_int(i64_field(parcel, "mediaAutoScale")));
    d += entry("media_loop", llsd_int(i64_field(parcel, "mediaLoop")));
    d += entry("media_current_url", llsd_string(parcel, "mediaCurrentUrl"));
    // These two are written as false whatever the parcel holds, while obscure_moap below follows
    // the form.
    d += entry("obscure_media", llsd_fixed_bool(false));
    d += entry("obscure_music", llsd_fixed_bool(false));
    d += entry("media_id", llsd_uuid(parcel, "mediaId"));
    d += entry("media_allow_navigate", llsd_bool(parcel, "mediaAllowNavigate", false));
    d += entry("media_prevent_camera_zoom", llsd_bool(parcel, "mediaPreventCameraZoom", false));
    d += entry("media_url_timeout", llsd_real(f64_field(parcel, "mediaUrlTimeout")));
    d += entry("group_id", llsd_uuid(parcel, "groupId"));
    d += entry("pass_price", llsd_int(pass_price));
    d += entry("pass_hours", llsd_real(f64_field(parcel, "passHours")));
    d += entry("category", llsd_int(i64_field(parcel, "category")));
    d += entry("auth_buyer_id", llsd_uuid(parcel, "authBuyerId"));
    d += entry("snapshot_id", llsd_uuid(parcel, "snapshotId"));
    d += entry("user_location", llsd_real_array(landing));
    d += entry("user_look_at", llsd_real_array(look_at));
    d += entry("landing_type", llsd_int(i64_field(parcel, "landingType")));
    // These three switches count as true when the form leaves them out, whereas the media switches
    // and obscure_moap count as false.
    d += entry("see_avs", llsd_bool(parcel, "seeAvs", true));
    d += entry("group_av_sounds", llsd_bool(parcel, "groupAvSounds", true));
    d += entry("any_av_sounds", llsd_bool(parcel, "anyAvSounds", true));
    d += entry("obscure_moap", llsd_bool(parcel, "obscureMoap", false));
    d += "</map></llsd>";
    return d;
}

// The UDP form of the same save, with fewer fields: the media description, type, size and loop and
// the avatar switches are only in the LLSD document. Text and ids use the UDP readers, so a number
// under a text key survives here.
Json parcel_update_blocks(const Json& parcel, std::string_view agent_id, std::string_view session_id,
                          std::uint32_t flags, const Vec3& landing, const Vec3& look_at, std::int64_t sale_price,
                          std::int64_t pass_price) {
    // JSON has no form for infinity or NaN, so the vector parts go through finite_or_null.
    auto vec = [](const Vec3& v) { return Json::array({finite_or_null(v[0]), finite_or_null(v[1]), finite_or_null(v[2])}); };
    // Each block name leads to an array of instances, even though both blocks hold exactly one;
    // the extra braces make that single instance an object inside its array.
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}})},
                {"ParcelData", Json::array({{{"LocalID", i64_field(parcel, "localId")},
                                             {"Flags", 1},
                                             {"ParcelFlags", flags},
                                             {"SalePrice", sale_price},
                                             {"Name", variable_text_field(text_field(parcel, "name"))},
                                             {"Desc", variable_text_field(text_field(parcel, "desc"))},
                                             {"MusicURL", variable_text_field(text_field(parcel, "musicUrl"))},
                                             {"MediaURL", variable_text_field(text_field(parcel, "mediaUrl"))},
                                             {"MediaID", uuid_text_field(parcel, "mediaId")},
                                             {"MediaAutoScale", i64_field(parcel, "mediaAutoScale")},
                                             {"GroupID", uuid_text_field(parcel, "groupId")},
                                             {"PassPrice", pass_price},
                                             {"PassHours", finite_or_null(f64_field(parcel, "passHours"))},
                                             {"Category", i64_field(parcel, "category")},
                                             {"AuthBuyerID", uuid_text_field(parcel, "authBuyerId")},
                                             {"SnapshotID", uuid_text_field(parcel, "snapshotId")},
                                             {"UserLocation", vec(landing)},
                                             {"UserLookAt", vec(look_at)},
                                             {"LandingType", i64_field(parcel, "landingType")}}})}};
}

}  // namespace zoph
