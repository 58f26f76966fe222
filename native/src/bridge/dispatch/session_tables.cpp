/*
 * Keeps a circuit's session tables and reads the loose JSON that fills them. Group rows enter
 * through update_group_powers, which writes three tables under one key; group_list makes a sorted
 * array of them, and emit_group_list_if_changed passes it on only when its hash differs from the
 * last one emitted. The conversation tests rest on a one-to-one session id being the XOR of both
 * residents' ids. The echo functions share im_echo_keys and measure age by dispatch_ms rather than
 * a clock of their own.
 */
#include "bridge/dispatch/session_tables.hpp"

#include <algorithm>
#include <functional>

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

constexpr std::uint64_t kEchoWindowMs = 5000;
constexpr std::size_t kEchoTableLimit = 600;
// A region has eight neighbours; regions of other sizes a few more. Until the own region's place
// is known any announcement is taken, so the table holds at most this many.
constexpr std::size_t kNeighbourSimLimit = 32;

// Accepts decimal digits after at most one plus sign; an empty text, another character or a value
// past 64 bits gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps: with v at 1844674407370955161 a last digit 5
        // still fits and 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Reads hex digits of either case and drops dashes wherever they stand. Malformed text reads as 0,
// the same value as the nil id, so an XOR with it leaves the other id unchanged.
unsigned __int128 uuid_value(std::string_view s) {
    std::string digits;
    for (char c : s)
        if (c != '-') digits.push_back(c);
    std::string_view d = digits;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    if (d.empty()) return 0;
    unsigned __int128 v = 0;
    std::size_t significant = 0;
    for (char c : d) {
        int x;
        if (c >= '0' && c <= '9') x = c - '0';
        else if (c >= 'a' && c <= 'f') x = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') x = c - 'A' + 10;
        else return 0;
        // Counting starts at the first digit that is not zero, so extra leading zeros are accepted
        // while a value wider than 128 bits reads as 0.
        if (significant > 0 || x != 0) ++significant;
        if (significant > 32) return 0;
        v = (v << 4) | static_cast<unsigned>(x);
    }
    return v;
}

// An entry is recent while younger than the window: at 4999 ms it counts, at 5000 ms no longer. A
// mark later than dispatch_ms has age 0, which keeps the unsigned subtraction from wrapping.
bool recent(const CircuitState& state, const std::string& key) {
    auto it = state.im_echo_keys.find(key);
    if (it == state.im_echo_keys.end()) return false;
    const std::uint64_t age = it->second > state.dispatch_ms ? 0 : state.dispatch_ms - it->second;
    return age < kEchoWindowMs;
}

std::string cached_name_of(const CircuitState& state, const std::string& id) {
    const std::string* name = state.names.cache.find(id);
    return name ? *name : std::string();
}

// XOR undoes itself, so session id XOR own id gives the other resident: own id ending in 3 and
// session id ending in 6 give 5. Any id yields some result, so only a cached, non-blank name
// confirms that it belongs to somebody. Until that name is cached the answer is false.
bool final_one_to_one_test(const CircuitState& state, std::string_view session_id) {
    const std::string x = xor_uuid_text(state.agent_id, session_id);
    // A nil or malformed session id leaves the own id unchanged, and that is no conversation
    // partner.
    if (same_id(x, state.agent_id)) return false;
    return !trim_ws(cached_name_of(state, x)).empty();
}

}  // namespace

Json group_list(const CircuitState& state) {
    std::vector<std::pair<std::string, Json>> rows;
    for (const auto& [key, entry] : state.groups.group_info) {
        std::string sort_key;
        if (entry.is_object())
            if (auto it = entry.find("name"); it != entry.end() && it->is_string()) sort_key = unicode_lower(it->get<std::string>());
        rows.emplace_back(std::move(sort_key), entry);
    }
    // Rows without a text name have an empty sort key and come first; the stable sort leaves equal
    // names in table order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
}

// Rows that are no objects, or whose id is absent, not text or nil, are skipped without stopping
// the rest. The whole row is compared, so a change in any member counts as a change.
bool update_group_powers(CircuitState& state, std::vector<Json> entries) {
    std::size_t left_out = 0;
    bool changed = false;
    for (auto& entry : entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string() || is_nil_id_text(id->get<std::string>())) continue;
        const std::string key = unicode_lower(id->get<std::string>());
        auto held = state.groups.group_info.find(key);
        if (held != state.groups.group_info.end() && held->second == entry) continue;
        // The limit stops new ids only; a group already held is still updated when the table is
        // full.
        if (held == state.groups.group_info.end() && state.groups.group_info.size() >= kMaxGroups) {
            ++left_out;
            continue;
        }
        // Powers are read from decimal text. A missing, non-text or malformed value stores mask 0,
        // so the group is held but without powers.
        std::uint64_t mask = 0;
        if (auto p = entry.find("powers"); p != entry.end() && p->is_string()) mask = parse_u64(p->get<std::string>()).value_or(0);
        // The three tables change together under the same key, as they do in remove_group. The
        // entry is moved last because the key and the mask are read from it first.
        state.groups.group_powers[key] = mask;
        state.groups.group_ids.insert(key);
        state.groups.group_info[key] = std::move(entry);
        changed = true;
    }
    if (left_out > 0 && diaglog_enabled())
        diaglog_write(kCoreLogTag, "groups: " + std::to_string(left_out) + " group(s) past the limit of " +
                                       std::to_string(kMaxGroups) + " left out");
    return changed;
}

void emit_group_list_if_changed(CircuitState& state, Json list, Effects& out) {
    // Hashed before the list is moved into the event. The replace handler keeps invalid UTF-8 in a
    // group name from throwing, and the set low bit means that a stored hash of 0 matches no list.
    const std::uint64_t hash = std::hash<std::string>{}(list.dump(-1, ' ', false, Json::error_handler_t::replace)) | 1u;
    if (hash == state.groups.emitted_list_hash) return;
    state.groups.emitted_list_hash = hash;
    out.push_back(Effect::emit("group-membership", Json{{"groups", std::move(list)}}));
}

bool remove_group(CircuitState& state, std::string_view group_id) {
    const std::string key = unicode_lower(group_id);
    state.groups.group_powers.erase(key);
    state.groups.group_ids.erase(key);
    return state.groups.group_info.erase(key) > 0;
}

// The key is used as given, so a look-up in group_powers needs the lower-cased id. Nullopt tells a
// group that is not held from one held with mask 0.
std::optional<std::uint64_t> table_lookup_by_name(const std::unordered_map<std::string, std::uint64_t>& powers,
                                                  const std::string& key) {
    auto it = powers.find(key);
    if (it == powers.end()) return std::nullopt;
    return it->second;
}

// Empty text covers a nil id, a group not held and a group without a text name alike.
std::string stored_name_member(const CircuitState& state, std::string_view group_id) {
    if (is_nil_id_text(group_id)) return {};
    auto it = state.groups.group_info.find(unicode_lower(group_id));
    if (it == state.groups.group_info.end() || !it->second.is_object()) return {};
    auto name = it->second.find("name");
    return name != it->second.end() && name->is_string() ? name->get<std::string>() : std::string();
}

std::string xor_uuid_text(std::string_view a, std::string_view b) {
    const unsigned __int128 v = uuid_value(a) ^ uuid_value(b);
    char hex[33];
    // The first step shifts by 124 bits and takes the topmost hex digit, the last shifts by 0;
    // leading zeros are thereby kept and the text has all 32 digits.
    for (int i = 0; i < 32; ++i) hex[i] = "0123456789abcdef"[static_cast<unsigned>(v >> (4 * (31 - i))) & 0xF];
    hex[32] = 0;
    std::string h(hex);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Tries the given partner first and falls back on the cached-name test. The own id is left out as
// a partner because XOR with itself is zero, which would match a nil session id.
bool is_one_to_one_session(const CircuitState& state, std::string_view session_id, std::string_view other_id) {
    if (session_id.empty() || state.agent_id.empty()) return false;
    if (!same_id(other_id, state.agent_id) && same_id(xor_uuid_text(state.agent_id, other_id), session_id)) return true;
    return final_one_to_one_test(state, session_id);
}

// The same test over a list of ids: one partner whose XOR with the own id gives the session id is
// enough.
bool is_one_to_one_session_list(const CircuitState& state, std::string_view session_id, std::vector<std::string> ids) {
    if (state.agent_id.empty()) return false;
    for (const auto& id : ids) {
        if (same_id(id, state.agent_id)) continue;
        if (same_id(xor_uuid_text(state.agent_id, id), session_id)) return true;
    }
    return final_one_to_one_test(state, session_id);
}

bool im_session_known(const std::map<std::string, ImSession>& sessions, const std::string& session_id) {
    return sessions.count(session_id) != 0;
}

std::optional<ImSession> im_session_remove(std::map<std::string, ImSession>& sessions, const std::string& session_id) {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return std::nullopt;
    // Moved out before the erase, which destroys the stored session.
    ImSession s = std::move(it->second);
    sessions.erase(it);
    return s;
}

// Uses the mark up: a second call with the same key answers false unless it was marked again in
// between. An expired mark is erased too.
bool take_echo_key(CircuitState& state, const std::string& key) {
    const bool was_recent = recent(state, key);
    state.im_echo_keys.erase(key);
    return was_recent;
}

void mark_echo_key(CircuitState& state, const std::string& key) {
    const std::uint64_t now = state.dispatch_ms;
    // Expired keys go first, so only recent ones count towards the limit. If those alone reach it,
    // the whole table is emptied before the new key is stored, which bounds its size.
    std::erase_if(state.im_echo_keys, [now](const auto& e) { return (e.second > now ? 0 : now - e.second) >= kEchoWindowMs; });
    if (state.im_echo_keys.size() >= kEchoTableLimit) state.im_echo_keys.clear();
    state.im_echo_keys[key] = now;
}

bool check_and_mark_echo_key(CircuitState& state, const std::string& key) {
    // Must be read before marking, since the mark sets the time to now and would make every key
    // look recent. Each call renews the time, so steady repeats stay recent.
    const bool was_recent = recent(state, key);
    mark_echo_key(state, key);
    return was_recent;
}

// Tries the id as written, then trimmed and lower-cased. The bool is needed because an entry may
// be found with flags 0.
std::pair<bool, std::uint32_t> mute_lookup(const CircuitState& state, std::string_view id) {
    if (id.empty() || state.people.mute_list.empty()) return {false, 0};
    if (auto it = state.people.mute_list.find(std::string(id)); it != state.people.mute_list.end()) return {true, it->second};
    if (auto it = state.people.mute_list.find(ascii_lower(trim_ws(id))); it != state.people.mute_list.end()) return {true, it->second};
    return {false, 0};
}

// The name comes from the teleport target, not from the region_name field; without a target, or
// with a blank name, there is none.
std::optional<std::string> region_name_of(const CircuitState& state) {
    if (!state.teleport_target || !state.teleport_target->is_object()) return std::nullopt;
    auto it = state.teleport_target->find("regionName");
    if (it == state.teleport_target->end() || !it->is_string()) return std::nullopt;
    const std::string name(trim_ws(it->get<std::string>()));
    if (name.empty()) return std::nullopt;
    return name;
}

void reset_radar(CircuitState& state) {
    state.avatar.radar_in_range.clear();
    state.avatar.radar_notices.clear();
    state.avatar.radar_primed = false;
}

void clear_pending_blocks(CircuitState& state) { state.land.pending_access_lists.clear(); }

void clear_string_table(std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>>& table) { table.clear(); }

void record_neighbour_sim(CircuitState& state, std::string_view ip, std::int64_t port, std::int64_t grid_x,
                          std::int64_t grid_y) {
    if (ip.empty() || port <= 0) return;
    const auto [own_x, own_y] = state.region_grid;
    // An own_x of 0 stands for a place not yet known and skips the distance test. Otherwise only
    // the eight squares around the own one pass: from (1000, 1000), (1001, 999) is kept, while
    // (1002, 1000) and the own square are refused.
    if (own_x != 0) {
        const std::int64_t dx = grid_x - static_cast<std::int64_t>(own_x);
        const std::int64_t dy = grid_y - static_cast<std::int64_t>(own_y);
        if (dx > 1 || dx < -1 || dy > 1 || dy < -1 || (dx == 0 && dy == 0)) return;
    }
    std::string key = std::string(ip) + ":" + std::to_string(port);
    // A full table refuses new simulators but still updates the square of one it holds.
    if (!state.neighbour_sims.count(key) && state.neighbour_sims.size() >= kNeighbourSimLimit) return;
    state.neighbour_sims[std::move(key)] = {grid_x, grid_y};
}

std::optional<std::pair<std::int64_t, std::int64_t>> neighbour_sim_lookup(
    const std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>>& table, const std::string& key) {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The order of the keys is the order of preference; a member that is absent, empty or not text
// passes the turn to the next key.
std::string first_nonempty_text(const Json& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return {};
    for (auto key : keys) {
        auto it = value.find(std::string(key));
        if (it != value.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return {};
}

// The caller must make sure that the array has four elements from start on, as region_handle_grid
// does by its size test. Each integer gives its low 8 bits, so 256 reads as 0 and -1 as 255; other
// types read as 0.
std::uint32_t be_u32_at(const Json& array, std::size_t start) {
    std::uint32_t v = 0;
    for (std::size_t i = start; i < start + 4; ++i) {
        const Json& e = array[i];
        std::uint32_t byte = 0;
        if (e.is_number_integer()) byte = static_cast<std::uint32_t>(e.get<std::int64_t>() & 0xFF);
        v = (v << 8) | byte;
    }
    return v;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> region_handle_grid(const Json* value) {
    if (!value || !value->is_array() || value->size() < 8) return std::nullopt;
    // The shift divides by 256 to turn a coordinate into a grid square: bytes 0, 3, 232, 0 make
    // 256000, which is square 1000.
    return std::pair<std::uint64_t, std::uint64_t>{be_u32_at(*value, 0) >> 8, be_u32_at(*value, 4) >> 8};
}

// Text passes through unchecked, and four elements are joined by dots, a negative or non-integer
// one as 0. Any other shape gives empty text, which record_neighbour_sim refuses as an ip.
std::string address_text(const Json* value) {
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_array() && value->size() == 4) {
        std::string out;
        for (std::size_t i = 0; i < 4; ++i) {
            const Json& e = (*value)[i];
            std::uint64_t n = 0;
            if (e.is_number_unsigned()) n = e.get<std::uint64_t>();
            else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(e.get<std::int64_t>());
            out += (i ? "." : "") + std::to_string(n);
        }
        return out;
    }
    return {};
}

}  // namespace zoph
