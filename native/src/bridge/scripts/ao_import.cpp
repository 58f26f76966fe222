/*
 * Walks the inventory down a fixed folder path and gathers the animations of each set by
 * locomotion state. Folder names are normalised and looked up in the alias table, and
 * collect_ao_set then gathers the animations under a matching folder. The requests are awaited one
 * after another, in folder order. A missing layout is a successful answer with `found` false,
 * while a missing session or capability, or an unreadable "#AO" folder, is an error.
 */
#include "bridge/scripts/ao_import.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace asio = boost::asio;

// Aliases are compared with normalised names, so they must be lower case with single blanks and no
// "_" or "-"; "crouch-walk" here could not match. The size must follow the number of entries: a
// spare slot would hold an empty alias, which equals an empty folder name.
const AoAlias AO_STATE_ALIASES[57] = {
    {"stand", "stand"}, {"stands", "stand"}, {"standing", "stand"}, {"standings", "stand"},
    {"walk", "walk"}, {"walks", "walk"}, {"walking", "walk"},
    {"run", "run"}, {"runs", "run"}, {"running", "run"},
    {"sit", "sit"}, {"sits", "sit"}, {"sitting", "sit"}, {"sit on object", "sit"}, {"sitting on object", "sit"},
    {"ground sit", "groundSit"}, {"ground sits", "groundSit"}, {"sit ground", "groundSit"},
    {"ground sitting", "groundSit"}, {"sitting on ground", "groundSit"},
    {"fly", "fly"}, {"flying", "fly"}, {"flying forward", "fly"},
    {"flyslow", "flySlow"}, {"fly slow", "flySlow"}, {"slow fly", "flySlow"}, {"flying slow", "flySlow"},
    {"hover", "hover"}, {"hovering", "hover"},
    {"hover up", "hoverUp"}, {"hovering up", "hoverUp"},
    {"hover down", "hoverDown"}, {"hovering down", "hoverDown"},
    {"jump", "jump"}, {"jumping", "jump"},
    {"prejump", "preJump"}, {"pre jump", "preJump"}, {"pre jumping", "preJump"},
    {"land", "land"}, {"landing", "land"},
    {"crouch", "crouch"}, {"crouching", "crouch"},
    {"crouchwalk", "crouchWalk"}, {"crouch walk", "crouchWalk"}, {"crouch walking", "crouchWalk"},
    {"turn left", "turnLeft"}, {"left turn", "turnLeft"}, {"turning left", "turnLeft"},
    {"turn right", "turnRight"}, {"right turn", "turnRight"}, {"turning right", "turnRight"},
    {"swim", "swim"}, {"swimming", "swim"},
    {"float", "float"}, {"floating", "float"},
    {"type", "typing"}, {"typing", "typing"},
};

// Example: " Ground_-Sit " is trimmed and lower-cased to "ground_-sit", becomes "ground", two
// blanks and "sit", and ends as "ground sit", an alias of groundSit.
std::string normalize_ao_folder_name(std::string_view name) {
    std::string text = ascii_lower(trim_ws(name));
    for (char& c : text)
        if (c == '_' || c == '-') c = ' ';
    // Runs of white space (any Unicode White_Space character) become one blank.
    std::string out;
    bool blank = false;
    for (std::size_t i = 0; i < text.size();) {
        // Steps over a whole UTF-8 character: continuation bytes have the top bits 10, so the
        // three bytes E3 80 80 of U+3000 are tested as one piece.
        std::size_t next = i + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        const std::string_view piece = std::string_view(text).substr(i, next - i);
        if (is_blank(piece)) {
            // A blank is only noted here and written before the next visible character. Leading
            // and trailing blanks therefore vanish, including those made from "_" or "-" after the
            // trim: "-walk-" gives "walk".
            blank = !out.empty();
        } else {
            if (blank) out += ' ';
            blank = false;
            out.append(piece);
        }
        i = next;
    }
    return out;
}

// Whole-text comparison, so "stand 1" finds nothing. The returned view points at the table's
// string literals and stays valid after the call.
std::optional<std::string_view> match_ao_state(std::string_view normalised) {
    for (const auto& a : AO_STATE_ALIASES)
        if (a.alias == normalised) return a.state;
    return std::nullopt;
}

namespace {

std::string record_name(const Json& record) { return string_field(record, "name"); }

// Folds A to Z only ('A' 65 + 32 = 'a' 97); bytes of non-ASCII characters must match exactly. The
// size check makes indexing both texts by one counter valid.
bool same_name_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Json not_found() { return Json{{"ok", true}, {"found", false}, {"sets", Json::array()}}; }

}  // namespace

// The first name match settles the result: if it has no id, later folders of the same name are not
// tried. A failed fetch, no match and a missing id all give none, so the caller cannot tell them
// apart. The texts are taken by value so that they live in the coroutine frame across the await.
asio::awaitable<std::optional<std::string>> find_child_folder(std::shared_ptr<AppState> app,
                                                              std::shared_ptr<Circuit> circuit, std::string owner_id,
                                                              std::string parent_id, std::string wanted) {
    auto contents = co_await fetch_descendents_request(app, circuit, parent_id, owner_id, true);
    if (!contents) co_return std::nullopt;
    for (const auto& c : contents->categories) {
        if (!same_name_ascii_case(record_name(c), wanted)) continue;
        std::string id = folder_id_of(c);
        if (id.empty()) co_return std::nullopt;
        co_return id;
    }
    co_return std::nullopt;
}

asio::awaitable<std::vector<Json>> collect_ao_set(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                     std::string owner_id, std::string folder_id) {
    // (GCC 12 cannot keep an initializer list in a coroutine frame: the roots are pushed.)
    std::vector<std::string> roots;
    roots.push_back(std::move(folder_id));
    WalkResult walk = co_await walk_inventory_folders(app, circuit, std::move(roots), owner_id);
    std::map<std::string, Json> by_id;
    // The first entry for an item id stays and later ones are ignored. The key is a separate
    // string copy, so moving the entry into the map does not disturb it. Records that give no
    // entry are skipped.
    for (const auto& record : walk.items)
        if (auto e = ao_animation_entry(record)) by_id.try_emplace((*e)["itemId"].get<std::string>(), std::move(*e));
    std::vector<Json> out;
    for (auto& entry : by_id) out.push_back(std::move(entry.second));
    co_return out;
}

namespace {

std::vector<Json> sorted_entries(std::vector<Json> entries) {
    sort_entries_by_name(entries);
    return entries;
}

}  // namespace

// Each step needs the folder id found by the one before. While looking for "#Firestorm" and "#AO",
// a failed read also ends as not found, because find_child_folder reports both alike.
asio::awaitable<Outcome<Json>> import_ao_from_inventory(std::shared_ptr<AppState> app) {
    auto circuit = app->current_session();
    if (!circuit) co_return Outcome<Json>::fail("No active session");
    auto ids = circuit->session_ids();
    if (!ids) co_return Outcome<Json>::fail("Session not ready");
    const std::string owner = ids->first;
    if (!circuit->cap_url("FetchInventoryDescendents2")) co_return Outcome<Json>::fail("Inventory capability unavailable");
    const std::string root = app->inventory_folders.inventory_root.get();
    if (root.empty()) co_return Outcome<Json>::ok(not_found());
    auto firestorm = co_await find_child_folder(app, circuit, owner, root, "#Firestorm");
    if (!firestorm) co_return Outcome<Json>::ok(not_found());
    auto ao = co_await find_child_folder(app, circuit, owner, *firestorm, "#AO");
    if (!ao) co_return Outcome<Json>::ok(not_found());
    auto sets_folder = co_await fetch_descendents_request(app, circuit, *ao, owner, true);
    if (!sets_folder) co_return Outcome<Json>::fail("Could not read the overrider folder #Firestorm/#AO");
    Json sets = Json::array();
    // The limit counts folders looked at, not sets produced: of 30 folders the first 24 are
    // considered, even if some of them yield nothing.
    const std::size_t considered = std::min(sets_folder->categories.size(), MAX_AO_SETS);
    for (std::size_t n = 0; n < considered; ++n) {
        const Json& record = sets_folder->categories[n];
        const std::string set_id = folder_id_of(record);
        if (set_id.empty()) continue;
        const std::string set_name = record_name(record);
        auto set_contents = co_await fetch_descendents_request(app, circuit, set_id, owner, true);
        // A set that cannot be read is left out and the import goes on with the next one.
        if (!set_contents) continue;
        std::map<std::string, std::vector<Json>> states;
        for (const auto& sub : set_contents->categories) {
            auto state = match_ao_state(normalize_ao_folder_name(record_name(sub)));
            if (!state) continue;
            const std::string sub_id = folder_id_of(sub);
            if (sub_id.empty()) continue;
            std::vector<Json> found = sorted_entries(co_await collect_ao_set(app, circuit, owner, sub_id));
            if (found.empty()) continue;
            // Reached only with animations in hand, because operator[] creates the state and an
            // empty one would block the fallback below. Folders such as "Stand" and "Standing"
            // share one list: each is sorted by itself and appended in folder order, and an item
            // found in both appears twice.
            auto& list = states[std::string(*state)];
            for (auto& e : found) list.push_back(std::move(e));
        }
        // With no animations from state folders, the whole set folder and what lies below it is
        // taken as stands. Animations in unrecognised sub-folders are thus used here, but not when
        // some state was found.
        if (states.empty()) {
            std::vector<Json> whole = sorted_entries(co_await collect_ao_set(app, circuit, owner, set_id));
            if (!whole.empty()) states["stand"] = std::move(whole);
        }
        if (states.empty()) continue;
        Json state_map = Json::object();
        for (auto& entry : states) state_map[entry.first] = Json(entry.second);
        // A copy taken before `state_map` is moved into the set. The contains check keeps
        // operator[] from adding a null "stand" to a set without one.
        Json stands = state_map.contains("stand") ? state_map["stand"] : Json::array();
        sets.push_back(Json{{"name", set_name.empty() ? std::string("Firestorm AO") : set_name},
                            {"states", std::move(state_map)},
                            {"stands", std::move(stands)}});
    }
    // Read before `sets` is moved into the answer.
    const bool found = !sets.empty();
    co_return Outcome<Json>::ok(Json{{"ok", true}, {"found", found}, {"sets", std::move(sets)}});
}

}  // namespace zoph
