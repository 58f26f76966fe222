/*
 * Turns the grid's decoded login reply into the session record for the front end, the inventory
 * folder ids and the base address of the currency helper. Members that are missing or of the wrong
 * type become zeros, empty texts or defaults, so an incomplete reply still gives a full record.
 * Nothing is kept here: store_inventory_folders writes into the holder it is given. For an
 * accepted login, run_login calls it and currency_helper_base while storing the credentials, and
 * parse_login_reply later, when it builds its result.
 */
#include "bridge/session/login_reply.hpp"

#include <cmath>
#include <cstdlib>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/grid_endpoints.hpp"
#include "bridge/session/login.hpp"
#include "bridge/util.hpp"
#include "codec/xmlrpc.hpp"

namespace zoph {

namespace {

std::string strip_quotes(std::string s) {
    std::erase(s, '"');
    return s;
}

// Unsigned values are tested first because the JSON library counts them as integers too; one above
// the signed maximum gives 0 and does not wrap to a negative. Fractional numbers and text that
// does not parse also give 0.
std::int64_t integer_of(const Json* v, bool trim) {
    if (!v) return 0;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_string()) {
        std::string_view t = v->get_ref<const std::string&>();
        if (trim) t = trim_unicode_space(t);
        std::int64_t out = 0;
        return parse_decimal_i64(t, out) ? out : 0;
    }
    return 0;
}

const Json* member(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// JSON has no notation for infinity or NaN, so such a value becomes null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Reads text such as "[r0.5,r-1,r0]" as x 0.5, y -1, z 0: the brackets go first, then the "r"
// before each number. Fewer than three numbers give the fallback direction, and numbers after the
// third are ignored.
Json look_at(const Json& reply) {
    Json fallback{{"x", 0}, {"y", 1}, {"z", 0}};
    const Json* v = member(reply, "look_at");
    if (!v || !v->is_string()) return fallback;
    std::string_view t = trim_unicode_space(v->get_ref<const std::string&>());
    while (!t.empty() && t.front() == '[') t.remove_prefix(1);
    while (!t.empty() && t.back() == ']') t.remove_suffix(1);
    std::vector<double> values;
    std::size_t start = 0;
    // `start` may equal the length after a trailing comma; that last empty piece is looked at,
    // finds no comma and ends the loop.
    while (start <= t.size()) {
        auto comma = t.find(',', start);
        std::string_view piece = t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        piece = trim_unicode_space(piece);
        while (!piece.empty() && piece.front() == 'r') piece.remove_prefix(1);
        std::string p(trim_unicode_space(piece));
        double d = 0;
        // A piece that is no number is skipped, not counted as 0, so the values after it move up
        // one place.
        if (parse_c_double(p, d)) values.push_back(d);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (values.size() < 3) return fallback;
    return Json{{"x", finite_or_null(values[0])}, {"y", finite_or_null(values[1])}, {"z", finite_or_null(values[2])}};
}

// The id also serves as the name, since the entry brings none. "id" is looked at only when
// "buddy_id" is absent; a "buddy_id" that is not a string leaves the id empty.
Json buddy_entry(const Json& el) {
    std::string id;
    if (const Json* b = member(el, "buddy_id")) {
        if (b->is_string()) id = b->get<std::string>();
    } else if (const Json* i = member(el, "id"); i && i->is_string()) {
        id = i->get<std::string>();
    }
    id = trim_ascii(id);
    bool online = false;
    if (const Json* o = member(el, "online")) {
        online = (o->is_boolean() && o->get<bool>()) ||
                 (o->is_string() && (o->get_ref<const std::string&>() == "true" || o->get_ref<const std::string&>() == "Y"));
    }
    return Json{{"id", id},
                {"name", id},
                {"displayName", ""},
                {"userName", ""},
                {"online", online},
                {"rightsHas", buddy_integer(el, "buddy_rights_has")},
                {"rightsGiven", buddy_integer(el, "buddy_rights_given")}};
}

// Keeps an unknown folder from becoming a list with one empty id.
std::vector<std::string> single(std::string id) {
    if (id.empty()) return {};
    return {std::move(id)};
}

}  // namespace

std::string trim_ascii(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

std::int64_t member_integer(const Json& reply, std::string_view name) { return integer_of(member(reply, name), true); }

// Unlike member_integer, takes number text as it stands, without trimming it first.
std::int64_t buddy_integer(const Json& element, std::string_view name) {
    return integer_of(member(element, name), false);
}

// The first entry with the wanted type decides, even when it has no usable folder id; later ones
// are not tried. The type has to be a JSON integer, so a "46" sent as text does not match.
std::string skeleton_folder_id(const Json& reply, std::int64_t type) {
    const Json* sk = member(reply, "inventory-skeleton");
    if (!sk || !sk->is_array()) return {};
    for (const auto& el : *sk) {
        if (!el.is_object()) continue;
        const Json* t = member(el, "type_default");
        if (!t || !t->is_number_integer() || t->get<std::int64_t>() != type) continue;
        const Json* f = member(el, "folder_id");
        return f && f->is_string() ? f->get<std::string>() : std::string();
    }
    return {};
}

// The root comes as a list; only its first entry is read.
std::string inventory_root_folder_id(const Json& reply) {
    const Json* r = member(reply, "inventory-root");
    if (!r || !r->is_array() || r->empty() || !(*r)[0].is_object()) return {};
    const Json* f = member((*r)[0], "folder_id");
    return f && f->is_string() ? f->get<std::string>() : std::string();
}

// Type 3 comes before type 23 in the list, and a folder the skeleton lacks is left out.
std::vector<std::string> landmark_folder_ids(const Json& reply) {
    std::vector<std::string> out;
    for (int type : {3, 23}) {
        auto id = skeleton_folder_id(reply, type);
        if (!id.empty()) out.push_back(std::move(id));
    }
    return out;
}
std::vector<std::string> script_folder_ids(const Json& reply) { return single(skeleton_folder_id(reply, 10)); }
std::vector<std::string> notecard_folder_ids(const Json& reply) { return single(skeleton_folder_id(reply, 7)); }
std::vector<std::string> animation_folder_ids(const Json& reply) { return single(skeleton_folder_id(reply, 20)); }

// Sets each holder at every accepted login, with an empty value where the reply lacks the folder,
// so that ids from an earlier login are not left standing.
void store_inventory_folders(InventoryFolders& folders, const Json& reply) {
    folders.current_outfit.set(skeleton_folder_id(reply, 46));
    folders.inventory_root.set(inventory_root_folder_id(reply));
    folders.trash.set(skeleton_folder_id(reply, 14));
    folders.landmarks.set(landmark_folder_ids(reply));
    folders.scripts.set(script_folder_ids(reply));
    folders.notecards.set(notecard_folder_ids(reply));
    folders.animations.set(animation_folder_ids(reply));
}

std::string default_helper_uri(std::string_view grid) {
    return std::string(grid == "aditi" ? kBetaGridHelperUri : kMainGridHelperUri);
}

// For the two built-in login addresses the reply's own helper address is ignored and the grid name
// chooses a fixed one. For any other login address the reply must name a helper that passes the
// same rules as a login URL; otherwise the base is empty.
std::string currency_helper_base(std::string_view grid, std::string_view login_url, const Json& reply) {
    if (login_url == kMainGridLoginUrl || login_url == kBetaGridLoginUrl) return default_helper_uri(grid);
    const std::string helper = trim_ascii(xmlrpc_member_text(reply, "helper_uri"));
    if (helper.empty() || login_url_refusal(helper)) return {};
    return helper;
}

Json parse_login_reply(const Json& reply) {
    std::string first = strip_quotes(xmlrpc_member_text(reply, "first_name"));
    std::string last = strip_quotes(xmlrpc_member_text(reply, "last_name"));
    // The agent's own name as the grid gives it: first and last, a last name of "Resident" kept.
    const std::string display(trim_unicode_space(first + " " + last));
    // Region positions come in metres, and a region is 256 metres wide. Integer division gives the
    // grid index and multiplying back gives the corner: 256100 becomes index 1000 and corner
    // 256000.
    std::int64_t rx = member_integer(reply, "region_x");
    std::int64_t ry = member_integer(reply, "region_y");
    std::string region_name = xmlrpc_member_text(reply, "sim_name");
    if (region_name.empty()) region_name = "Region " + std::to_string(rx) + "," + std::to_string(ry);
    Json buddies = Json::array();
    if (const Json* bl = member(reply, "buddy-list"); bl && bl->is_array()) {
        for (const auto& el : *bl) buddies.push_back(buddy_entry(el));
    }
    const Json* sim_ip = member(reply, "sim_ip");
    // The JSON library reads a braced list of pairs that each begin with a string as an object,
    // which is how the nested members arise. The spawn position is not taken from the reply: it is
    // fixed at the middle of the 256 metre square, at height 25.
    return Json{
        {"agent", {{"id", trim_ascii(xmlrpc_member_text(reply, "agent_id"))}, {"first", first}, {"last", last}, {"displayName", display}}},
        {"sessionId", trim_ascii(xmlrpc_member_text(reply, "session_id"))},
        {"circuitCode", member_integer(reply, "circuit_code")},
        {"simIp", sim_ip ? json_to_ip_string(*sim_ip) : std::string()},
        {"simPort", member_integer(reply, "sim_port")},
        {"region", {{"name", region_name}, {"globalX", (rx / 256) * 256}, {"globalY", (ry / 256) * 256}, {"x", rx / 256}, {"y", ry / 256}, {"id", ""}}},
        {"seedCapability", xmlrpc_member_text(reply, "seed_capability")},
        {"buddies", buddies},
        {"lookAt", look_at(reply)},
        {"spawnPosition", {{"x", 128}, {"y", 128}, {"z", 25}}},
        {"message", xmlrpc_member_text(reply, "message")},
    };
}

}  // namespace zoph
