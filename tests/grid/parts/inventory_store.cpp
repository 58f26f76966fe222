/*
 * Keeps the test grid's inventories in memory, one account per agent, together with asset bytes,
 * upload tickets, a log of folder fetches and the current faults. An account is filled the first
 * time it is asked for, either from the JSON fixture or by generating a fixed layout, and later
 * calls read and change it in place. Entry points take mutex_ and then use helpers such as
 * account, reindex and owner_of_item, which expect the lock to be held already. Folder listings
 * are written straight to XML from an index of items by parent, which is rebuilt when items have
 * been added or moved.
 */
#include "parts/inventory_store.hpp"

#include "codec/llsd.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace zoph::grid {

namespace {

// As a parent id this marks an account's root folder.
constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";
// The starting text of created items that are not notecards.
constexpr const char* kDefaultScript =
    "default\n{\n    state_entry()\n    {\n        llSay(0, \"Hello, Avatar!\");\n    }\n\n    touch_start(integer "
    "total_number)\n    {\n        llSay(0, \"Touched.\");\n    }\n}\n";

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// A fixed id from a leading tag and a number: tttttttt-0000-4000-8000-nnnnnnnnnnnn.
std::string numbered_id(std::uint32_t tag, std::uint64_t n) {
    // The text is 36 characters plus the terminator as long as n fits in 12 hex digits. Tag
    // 0x1000000a with n 255 gives 1000000a-0000-4000-8000-0000000000ff.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012llx", tag, static_cast<unsigned long long>(n));
    return buf;
}

std::string random_id() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // These two lines set the version and variant bits of a random (version 4) UUID: 0xAB in byte
    // 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. The other bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

// Maps an asset type to its inventory type where the two numberings differ: 20 becomes 19 and 13
// becomes 18. Other types keep their number. Links are not covered here; the loader sets theirs
// itself.
int inv_type_of(int type) {
    switch (type) {
        case 10: return 10;
        case 20: return 19;
        case 13: return 18;
        default: return type;
    }
}

// A missing key and a value that isn't a string both come back as an empty string, so callers test
// for empty rather than catch an exception.
std::string text_member(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Wraps plain text in the notecard format with no embedded items. The length counts bytes, not
// characters, and the closing brace follows the text directly: "Hi" ends as "Text length 2", a new
// line, then "Hi}".
std::string grid_notecard_asset(const std::string& text) {
    return "Linden text version 2\n{\nLLEmbeddedItems version 1\n{\ncount 0\n}\nText length " +
           std::to_string(text.size()) + "\n" + text + "}\n";
}

InventoryStore& InventoryStore::instance() {
    static InventoryStore store;
    return store;
}

// Clearing loaded_ makes the next account() call read the fixture file again. Generated accounts
// come back with the same ids, but fixture items that name no asset get new random asset ids.
void InventoryStore::reset() {
    std::lock_guard lock(mutex_);
    accounts_.clear();
    assets_.clear();
    tickets_.clear();
    fetch_log_.clear();
    faults_ = {};
    loaded_ = false;
}

// The order list keeps folders in the sequence they were added, which the listings and the login
// reply follow, while the map serves lookups by id. The id has to be copied into the list before
// the folder is moved into the map. The caller must supply an id not yet in use, or the folder
// would be listed twice.
void InventoryStore::add_folder(Account& a, GridFolder f) {
    a.folder_order.push_back(f.id);
    a.folders[f.id] = std::move(f);
}

void InventoryStore::add_item(Account& a, GridItem i) {
    a.item_order.push_back(i.id);
    a.items[i.id] = std::move(i);
    // The parent index no longer matches; reindex rebuilds it at the next fetch rather than after
    // each of perhaps 100,000 additions.
    a.index_stale = true;
}

// Groups the items by parent folder in the order they were added. The entries point into a.items,
// so a new name or asset shows through at once, but a new item or a changed parent needs
// index_stale set. A request for many folders pays for one pass at most.
void InventoryStore::reindex(Account& a) {
    if (!a.index_stale) return;
    a.by_parent.clear();
    for (const auto& iid : a.item_order) {
        const GridItem& item = a.items[iid];
        a.by_parent[item.parent].push_back(&item);
    }
    a.index_stale = false;
}

// Finds the account, creating it on first use; the caller must hold mutex_. An id that the fixture
// doesn't list gets a generated account, so asking about an unknown agent creates one instead of
// failing.
InventoryStore::Account& InventoryStore::account(const std::string& agent_id) {
    const std::string id = lower(agent_id);
    if (auto it = accounts_.find(id); it != accounts_.end()) return it->second;
    if (!loaded_) {
        std::ifstream in(ZOPH_SOURCE_ROOT "/tests/grid/inventory.json");
        std::stringstream ss;
        ss << in.rdbuf();
        // Parsing is told not to throw. A missing or broken file ends as an empty object, and then
        // all accounts are generated ones.
        fixture_ = Json::parse(ss.str(), nullptr, false);
        if (fixture_.is_discarded()) fixture_ = Json::object();
        loaded_ = true;
    }
    Account& a = accounts_[id];
    const Json* spec = nullptr;
    // The id is already lower-case here, so the fixture has to spell its account keys in lower
    // case to be found.
    if (fixture_.contains("accounts") && fixture_["accounts"].contains(id)) spec = &fixture_["accounts"][id];
    if (!spec) {
        build_generated(id, a);
        return a;
    }
    a.root = text_member(*spec, "root");
    add_folder(a, GridFolder{a.root, std::string(kNil), "My Inventory", id, 8});
    // Ids from the fixture are stored as written, while requests are lower-cased before the
    // lookup, so the file must use lower-case ids. The parent "root" is shorthand for the
    // account's root folder.
    for (const auto& f : (*spec)["folders"]) {
        std::string parent = text_member(f, "parent");
        const std::string folder_id = text_member(f, "id");
        add_folder(a, GridFolder{folder_id, parent == "root" ? a.root : parent, text_member(f, "name"), id,
                                 f.value("type", -1)});
        // "fill": N gives the folder N numbered objects (at most 10,000); their assets exist only
        // as ids. Objects stay out of the notecard, script and animation lists.
        const int fill = std::clamp(f.value("fill", 0), 0, 10000);
        // Hashing the folder id gives each filled folder its own range of ids, the same from run
        // to run with the same standard library. The set bit keeps the tag from being zero.
        const std::uint32_t tag = static_cast<std::uint32_t>(std::hash<std::string>{}(folder_id)) | 0x20000000u;
        for (int i = 0; i < fill; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Item %04d", i + 1);
            // Items take the odd numbers and their assets the even ones: the first object gets 1
            // and 2, the second 3 and 4, so the two can't meet within a folder.
            add_item(a, GridItem{numbered_id(tag, 2 * i + 1), folder_id, numbered_id(tag, 2 * i + 2), name, id, id, id, 6,
                                 inv_type_of(6)});
        }
    }
    for (const auto& i : (*spec)["items"]) {
        GridItem item{text_member(i, "id"), text_member(i, "parent"), text_member(i, "asset"), text_member(i, "name"),
                      id, id, id, i.value("type", 7), 0};
        item.inv_type = inv_type_of(item.type);
        // A link stores the id of the item it points to in place of an asset id, and has no bytes
        // of its own.
        if (item.type == 24) {
            item.asset = text_member(i, "target");
            item.inv_type = 7;
        } else if (i.contains("text")) {
            std::string text;
            // "repeat" makes long assets from a short text: "ab" repeated 3 times is "ababab". The
            // default is a single copy.
            for (int n = 0; n < i.value("repeat", 1); ++n) text += text_member(i, "text");
            // The id is needed before the text can be filed under it. Notecards are wrapped in
            // their format on the next line; other types store the text as it is.
            if (item.asset.empty()) item.asset = random_id();
            assets_[item.asset] = item.type == 7 ? grid_notecard_asset(text) : text;
        }
        // Items without a text still get an asset id, though no bytes stand behind it. item_asset
        // makes up a text for such notecards and returns nothing for other types.
        if (item.asset.empty()) item.asset = random_id();
        add_item(a, std::move(item));
    }
    return a;
}

void InventoryStore::build_generated(const std::string& id, Account& a) {
    // Every other account gets the system folders with ids drawn from its agent id's tag.
    const std::uint32_t tag = static_cast<std::uint32_t>(std::hash<std::string>{}(id)) | 0x10000000u;
    // One counter numbers everything in the order it is made: the root is 1, the system folders
    // are 2 to 7, and further content starts at 8. Adding something in the middle shifts the ids
    // of all that follows.
    std::uint64_t n = 1;
    a.root = numbered_id(tag, n++);
    add_folder(a, GridFolder{a.root, std::string(kNil), "My Inventory", id, 8});
    const std::pair<int, const char*> system[] = {{46, "Current Outfit"}, {14, "Trash"},     {3, "Landmarks"},
                                                  {10, "Scripts"},        {7, "Notecards"}, {20, "Animations"}};
    std::string notecards;
    for (auto [type, name] : system) {
        std::string fid = numbered_id(tag, n++);
        // Remembered as the parent under which most of the test layouts below are built.
        if (type == 7) notecards = fid;
        add_folder(a, GridFolder{fid, a.root, name, id, type});
    }
    auto folder = [&](const std::string& parent, const std::string& name) {
        std::string fid = numbered_id(tag, n++);
        add_folder(a, GridFolder{fid, parent, name, id, -1});
        return fid;
    };
    auto notecard = [&](const std::string& parent, const std::string& name) {
        std::string iid = numbered_id(tag, n++);
        // The changed last byte of the tag keeps asset ids apart from item ids. Item 9 gets asset
        // number 10 under the other tag, and the next item can then be 10 under the plain one.
        std::string asset = numbered_id(tag ^ 0xFFu, n);
        add_item(a, GridItem{iid, parent, asset, name, id, id, id, 7, 7});
        return iid;
    };
    if (id == kBulkTesterId) {
        // 100 folders of 1,000 notecards each; only the assets actually asked for exist.
        for (int f = 0; f < 100; ++f) {
            std::string sub = folder(notecards, "Batch " + std::to_string(f));
            // Only the records are made here. The text of a note is created by item_asset when it
            // is first read, which saves storing 100,000 assets.
            for (int i = 0; i < 1000; ++i) notecard(sub, "Note " + std::to_string(f) + "-" + std::to_string(i));
        }
    } else if (id == kLargeTesterId) {
        // Single folders of 5,000, 20,000 and 100,000 objects, as large folders are met.
        static constexpr const char* kWords[] = {"chair", "lamp", "table", "tree", "sofa", "rug", "vase"};
        for (int size : {5000, 20000, 100000}) {
            std::string sub = folder(a.root, std::to_string(size) + " items");
            for (int i = 0; i < size; ++i) {
                char name[48];
                std::snprintf(name, sizeof name, "Object %06d %s", i + 1, kWords[i % 7]);
                std::string iid = numbered_id(tag, n++);
                // Type 6 objects have ids for their assets but no bytes, so a transfer of one is
                // refused.
                add_item(a, GridItem{iid, sub, numbered_id(tag ^ 0xFFu, n), name, id, id, id, 6, 6});
            }
        }
    } else if (id == kWalkTesterId) {
        // Shapes for the folder walk: a chain 8 deep, 70 folders side by side, 250 links, and
        // three folders of which the control lines can make one fail.
        std::string chain = folder(notecards, "Chain");
        for (int d = 1; d <= 8; ++d) {
            // Each new folder becomes the parent of the next one, which makes the chain. Each
            // level also holds one note, so a walk that stops early misses some.
            chain = folder(chain, "Depth " + std::to_string(d));
            notecard(chain, "Deep " + std::to_string(d));
        }
        std::string wide = folder(notecards, "Wide");
        for (int w = 0; w < 70; ++w) notecard(folder(wide, "Side " + std::to_string(w)), "Side note " + std::to_string(w));
        std::string targets = folder(notecards, "Targets");
        std::string links = folder(notecards, "Links");
        for (int l = 0; l < 250; ++l) {
            std::string target = notecard(targets, "Target " + std::to_string(l));
            // As with links from the fixture, the asset field holds the target's item id. Links
            // sit in a different folder from their targets, so they can be listed without the
            // targets being fetched.
            add_item(a, GridItem{numbered_id(tag, n++), links, target, "Link " + std::to_string(l), id, id, id, 24, 7});
        }
        std::string mixed = folder(notecards, "Mixed");
        for (const char* part : {"First", "Middle", "Last"}) notecard(folder(mixed, part), std::string(part) + " note");
    }
}

// Builds the inventory part of the login reply. The skeleton has only the root and the folders
// directly below it; deeper ones have to be discovered by fetching.
Json InventoryStore::login_fields(const std::string& agent_id) {
    std::lock_guard lock(mutex_);
    Account& a = account(agent_id);
    Json skeleton = Json::array();
    for (const auto& fid : a.folder_order) {
        const GridFolder& f = a.folders[fid];
        if (f.parent != a.root && f.id != a.root) continue;
        skeleton.push_back(Json{{"name", f.name},
                                {"folder_id", f.id},
                                {"type_default", f.type},
                                {"version", f.version},
                                {"parent_id", f.parent}});
    }
    return Json{{"inventory-root", Json::array({Json{{"folder_id", a.root}}})}, {"inventory-skeleton", skeleton}};
}

// The tree form of an item, used for single item fetches. put_item writes the same fields and
// constants as XML for folder listings, so a change to one belongs in the other too, or an item
// would differ by the way it was fetched.
Json InventoryStore::item_record(const GridItem& i) const {
    return Json{{"parent_id", i.parent},
                {"asset_id", i.asset},
                {"item_id", i.id},
                {"permissions",
                 {{"creator_id", i.creator},
                  {"owner_id", i.owner},
                  {"last_owner_id", i.last_owner},
                  {"group_id", std::string(kNil)},
                  {"base_mask", 647168},
                  {"owner_mask", 647168},
                  {"group_mask", 0},
                  {"everyone_mask", 0},
                  {"next_owner_mask", 532480},
                  {"is_owner_group", false}}},
                {"type", i.type},
                {"inv_type", i.inv_type},
                {"flags", 0},
                {"sale_info", {{"sale_price", 0}, {"sale_type", 0}}},
                {"name", i.name},
                {"desc", ""},
                {"created_at", 1798301883}};
}


namespace {

// The reply is written as a region writes it, element by element: a folder of 100,000 items
// is far too large to build as a tree first.
void put_key(std::string& out, std::string_view key) {
    out += "<key>";
    out += key;
    out += "</key>";
}
void put_uuid(std::string& out, std::string_view key, std::string_view id) {
    put_key(out, key);
    out += "<uuid>";
    out += id;
    out += "</uuid>";
}
void put_int(std::string& out, std::string_view key, long long v) {
    put_key(out, key);
    out += "<integer>" + std::to_string(v) + "</integer>";
}
// Names are free text and may contain characters such as < or &, so strings are escaped here. Keys
// and ids are written unescaped by the other helpers.
void put_string(std::string& out, std::string_view key, std::string_view text) {
    put_key(out, key);
    out += "<string>" + llsd_escape(text) + "</string>";
}

void put_item(std::string& out, const GridItem& i) {
    out += "<map>";
    put_uuid(out, "asset_id", i.asset);
    put_int(out, "created_at", 1798301883);
    put_string(out, "desc", "");
    put_int(out, "flags", 0);
    put_int(out, "inv_type", i.inv_type);
    put_uuid(out, "item_id", i.id);
    put_string(out, "name", i.name);
    put_uuid(out, "parent_id", i.parent);
    put_key(out, "permissions");
    out += "<map>";
    put_int(out, "base_mask", 647168);
    put_uuid(out, "creator_id", i.creator);
    put_int(out, "everyone_mask", 0);
    put_uuid(out, "group_id", kNil);
    put_int(out, "group_mask", 0);
    put_key(out, "is_owner_group");
    out += "<boolean>false</boolean>";
    put_uuid(out, "last_owner_id", i.last_owner);
    put_int(out, "next_owner_mask", 532480);
    put_uuid(out, "owner_id", i.owner);
    put_int(out, "owner_mask", 647168);
    out += "</map>";
    put_key(out, "sale_info");
    out += "<map>";
    put_int(out, "sale_price", 0);
    put_int(out, "sale_type", 0);
    out += "</map>";
    put_int(out, "type", i.type);
    out += "</map>";
}

void put_folder(std::string& out, const GridFolder& f) {
    // As the grid sends them: the folder type in `type`, `preferred_type` -1.
    out += "<map>";
    put_uuid(out, "folder_id", f.id);
    put_string(out, "name", f.name);
    put_uuid(out, "parent_id", f.parent);
    put_int(out, "preferred_type", -1);
    put_int(out, "type", f.type);
    put_int(out, "version", f.version);
    out += "</map>";
}

}  // namespace

// Answers a fetch of one or more folders. Known folders are written to out as they come, unknown
// ones are collected in bad and added at the end. If one requested folder is set to fail,
// everything written so far is thrown away and nothing is returned.
std::optional<std::string> InventoryStore::fetch_descendents_xml(const Json& request) {
    std::lock_guard lock(mutex_);
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><llsd><map>)";
    std::string bad;
    put_key(out, "folders");
    out += "<array>";
    if (request.contains("folders") && request["folders"].is_array()) {
        for (const auto& want : request["folders"]) {
            const std::string fid = lower(text_member(want, "folder_id"));
            const std::string owner = lower(text_member(want, "owner_id"));
            const bool with_folders = want.value("fetch_folders", true);
            // Logged before the folder is checked, so failing and unknown folders are recorded
            // too, with the id spelled as the client sent it.
            fetch_log_.emplace_back(text_member(want, "folder_id"), with_folders);
            if (faults_.failing_folders.contains(fid)) return std::nullopt;
            Account& a = account(owner);
            auto it = a.folders.find(fid);
            if (it == a.folders.end()) {
                bad += "<map>";
                put_string(bad, "error", "Unknown");
                put_uuid(bad, "folder_id", fid);
                bad += "</map>";
                continue;
            }
            // Must come before by_parent is read below, or items added or moved since the last
            // fetch would be missing or listed under their old folder.
            reindex(a);
            std::string cats;
            std::size_t count = 0;
            for (const auto& cid : a.folder_order) {
                if (a.folders[cid].parent != fid) continue;
                // Subfolders are counted even when the client asked not to have them listed. With
                // 2 subfolders, 5 items and fetch_folders false, the categories are empty but
                // descendents is 7.
                ++count;
                if (with_folders) put_folder(cats, a.folders[cid]);
            }
            const auto kids = a.by_parent.find(fid);
            const std::size_t items = kids == a.by_parent.end() ? 0 : kids->second.size();
            out += "<map>";
            put_uuid(out, "agent_id", owner);
            put_key(out, "categories");
            out += cats.empty() ? "<array />" : "<array>" + cats + "</array>";
            put_int(out, "descendents", static_cast<long long>(count + items));
            put_uuid(out, "folder_id", fid);
            put_key(out, "items");
            out += "<array>";
            if (items)
                for (const GridItem* item : kids->second) put_item(out, *item);
            out += "</array>";
            put_uuid(out, "owner_id", owner);
            put_int(out, "version", it->second.version);
            out += "</map>";
        }
    }
    out += "</array>";
    // The key is present only when at least one folder was unknown.
    if (!bad.empty()) {
        put_key(out, "bad_folders");
        out += "<array>" + bad + "</array>";
    }
    out += "</map></llsd>";
    return out;
}

// The same answer as a Json tree, gained by decoding the XML so that both forms agree. It takes no
// lock itself, because the call below does and the mutex must not be locked twice by one thread.
std::optional<Json> InventoryStore::fetch_descendents(const Json& request) {
    auto xml = fetch_descendents_xml(request);
    if (!xml) return std::nullopt;
    auto decoded = decode_response_body(*xml, "application/llsd+xml");
    return decoded.ok ? std::optional<Json>(std::move(decoded.value)) : std::nullopt;
}

Json InventoryStore::fetch_items(const Json& request) {
    std::lock_guard lock(mutex_);
    Json items = Json::array();
    const std::string agent = lower(text_member(request, "agent_id"));
    if (request.contains("items") && request["items"].is_array()) {
        for (const auto& want : request["items"]) {
            GridItem* found = nullptr;
            // Ids that aren't found are left out without an error, so the reply may hold fewer
            // items than were asked for. The search covers the loaded accounts and not just the
            // requesting agent's.
            if (owner_of_item(lower(text_member(want, "item_id")), &found)) items.push_back(item_record(*found));
        }
    }
    return Json{{"agent_id", agent}, {"items", items}};
}

// Searches the accounts loaded so far; an item of an agent whose account hasn't been used yet is
// not found. The output pointer is written only on success and refers to the stored item, so it is
// to be used while the lock is held.
InventoryStore::Account* InventoryStore::owner_of_item(const std::string& item_id, GridItem** out) {
    for (auto& [agent, a] : accounts_) {
        auto it = a.items.find(item_id);
        if (it != a.items.end()) {
            *out = &it->second;
            return &a;
        }
    }
    return nullptr;
}

std::optional<GridItem> InventoryStore::create_item(const std::string& agent_id, const std::string& folder, int type,
                                                    const std::string& name) {
    std::lock_guard lock(mutex_);
    Account& a = account(agent_id);
    // The folder must belong to this agent's own account; otherwise nothing is created.
    if (!a.folders.contains(lower(folder))) return std::nullopt;
    GridItem item{random_id(), lower(folder), random_id(), name, lower(agent_id), lower(agent_id), lower(agent_id),
                  type, inv_type_of(type)};
    // A new notecard starts with an empty text in its proper format, and any other type with the
    // default script, so the item can be transferred straight away.
    assets_[item.asset] = type == 7 ? grid_notecard_asset("") : std::string(kDefaultScript);
    add_item(a, item);
    return item;
}

// Looks only in the given agent's account, so another agent's item yields nothing even when its id
// is known.
std::optional<std::string> InventoryStore::item_asset(const std::string& agent_id, const std::string& item_id) {
    std::lock_guard lock(mutex_);
    Account& a = account(agent_id);
    auto it = a.items.find(lower(item_id));
    if (it == a.items.end()) return std::nullopt;
    auto asset = assets_.find(it->second.asset);
    if (asset == assets_.end()) {
        // Generated notecards get their text when first read.
        if (it->second.type != 7) return std::nullopt;
        // The text is the item's name and a line break: "Deep 3" gives 7 bytes. It is stored, so
        // later reads return the same bytes even after a rename.
        asset = assets_.emplace(it->second.asset, grid_notecard_asset(it->second.name + "\n")).first;
    }
    return asset->second;
}

std::optional<std::string> InventoryStore::store_asset(const std::string& item_id, std::string bytes) {
    std::lock_guard lock(mutex_);
    GridItem* item = nullptr;
    if (!owner_of_item(lower(item_id), &item)) return std::nullopt;
    // Each save gets a new asset id instead of overwriting the old bytes. A copy made by give_copy
    // may still refer to the old asset and keeps its text that way.
    item->asset = random_id();
    assets_[item->asset] = std::move(bytes);
    return item->asset;
}

// Renames or moves a folder or an item in whichever loaded account holds the id. Each of name and
// parent_id changes only if it is present as a string, so one call can do either or both.
bool InventoryStore::patch(bool category, const std::string& id, const Json& changes) {
    std::lock_guard lock(mutex_);
    const std::string key = lower(id);
    for (auto& [agent, a] : accounts_) {
        if (category) {
            auto it = a.folders.find(key);
            if (it == a.folders.end()) continue;
            if (changes.contains("name") && changes["name"].is_string()) it->second.name = changes["name"];
            if (changes.contains("parent_id") && changes["parent_id"].is_string())
                it->second.parent = lower(changes["parent_id"].get<std::string>());
            // Raises the version of the changed folder itself; its old and new parents keep
            // theirs. Clients get the number in the login skeleton and in listings.
            ++it->second.version;
            a.index_stale = true;
            return true;
        }
        auto it = a.items.find(key);
        if (it == a.items.end()) continue;
        if (changes.contains("name") && changes["name"].is_string()) it->second.name = changes["name"];
        if (changes.contains("parent_id") && changes["parent_id"].is_string())
            it->second.parent = lower(changes["parent_id"].get<std::string>());
        // Without this the next fetch would still list a moved item under its old folder.
        a.index_stale = true;
        return true;
    }
    return false;
}

// Gives the recipient a separate item that shares the original's asset id, so no bytes are
// duplicated. Returns the new item's id, or nothing when the sender has no such item.
std::optional<std::string> InventoryStore::give_copy(const std::string& from_agent, const std::string& item_id,
                                                     const std::string& to_agent) {
    std::lock_guard lock(mutex_);
    Account& from = account(from_agent);
    auto it = from.items.find(lower(item_id));
    if (it == from.items.end()) return std::nullopt;
    Account& to = account(to_agent);
    // The copy goes into the recipient's folder for its type, else the root.
    std::string dest = to.root;
    for (const auto& fid : to.folder_order) {
        // The first folder of the item's type directly below the root wins. In a generated account
        // a notecard lands in "Notecards", while a type 6 object finds no match and stays in the
        // root.
        if (to.folders[fid].type == it->second.type && to.folders[fid].parent == to.root) {
            dest = fid;
            break;
        }
    }
    GridItem copy = it->second;
    // The copy needs its own id because items are looked up by id alone across accounts. The
    // creator is carried over from the original; owner and last owner are set to the two parties.
    copy.id = random_id();
    copy.parent = dest;
    copy.owner = lower(to_agent);
    copy.last_owner = lower(from_agent);
    add_item(to, copy);
    return copy.id;
}

std::string InventoryStore::open_ticket(const std::string& item_id) {
    std::lock_guard lock(mutex_);
    std::string token = random_id();
    tickets_[token] = lower(item_id);
    return token;
}

// Hands out the ticket's item and removes the ticket, so a token works once. The item id is copied
// before the erase, which destroys the entry it came from.
std::optional<std::string> InventoryStore::take_ticket(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = tickets_.find(token);
    if (it == tickets_.end()) return std::nullopt;
    std::string item = it->second;
    tickets_.erase(it);
    return item;
}

// Returns a copy, so the caller can read it after the lock is released.
std::optional<GridItem> InventoryStore::item(const std::string& item_id) {
    std::lock_guard lock(mutex_);
    GridItem* found = nullptr;
    if (!owner_of_item(lower(item_id), &found)) return std::nullopt;
    return *found;
}

// Finds the first item with exactly this name, in the order items were added, and returns its
// folder's name. The result is empty when there is no such item or its parent isn't a folder of
// the account.
std::string InventoryStore::locate(const std::string& agent_id, const std::string& item_name) {
    std::lock_guard lock(mutex_);
    Account& a = account(agent_id);
    for (const auto& iid : a.item_order) {
        const GridItem& item = a.items[iid];
        if (item.name != item_name) continue;
        auto f = a.folders.find(item.parent);
        return f == a.folders.end() ? std::string() : f->second.name;
    }
    return {};
}

std::vector<std::pair<std::string, bool>> InventoryStore::fetched_folders() {
    std::lock_guard lock(mutex_);
    return fetch_log_;
}

void InventoryStore::clear_fetch_log() {
    std::lock_guard lock(mutex_);
    fetch_log_.clear();
}

// Returns a snapshot, so a handler works with one consistent set of faults even if a control line
// changes them meanwhile.
InventoryFaults InventoryStore::faults() {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Replaces the whole set, so a caller that wants to change one setting starts from a copy obtained
// with faults().
void InventoryStore::set_faults(const InventoryFaults& f) {
    std::lock_guard lock(mutex_);
    faults_ = f;
}

}  // namespace zoph::grid
