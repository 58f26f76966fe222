#include "bridge/scripts/folder_view.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/circuit/circuit.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace asio = boost::asio;

std::string_view inventory_type_label(std::int64_t type) {
    switch (type) {
        case 0: return "texture";
        case 1: return "sound";
        case 2: return "calling card";
        case 3: return "landmark";
        case 5: return "clothing";
        case 6: return "object";
        case 7: return "notecard";
        case 10: return "script";
        case 13: return "body part";
        case 20: return "animation";
        case 21: return "gesture";
        case 24: return "link";
        case 25: return "folder link";
        default: return "item";
    }
}

std::optional<Json> folder_view_entry(const Json& record) {
    std::string id = folder_id_of(record);
    if (id.empty()) return std::nullopt;
    return Json{{"id", std::move(id)}, {"name", string_field(record, "name")}};
}

Json item_view_entry(const Json& record, const std::unordered_set<std::string>& worn_targets) {
    std::string item_id = string_field(record, "item_id");
    std::string target = link_target_id(record).value_or(item_id);
    const std::int64_t type = item_int_field(record, "type");
    const bool worn = worn_targets.contains(ascii_lower(target));
    return Json{{"itemId", std::move(item_id)},
                {"targetId", std::move(target)},
                {"name", string_field(record, "name")},
                {"type", type},
                {"typeLabel", inventory_type_label(type)},
                {"assetId", string_field(record, "asset_id")},
                {"worn", worn}};
}

std::vector<std::string> item_view_members() { return {"item_id", "name", "type", "asset_id", "linked_id"}; }

namespace {

// The labels of the compact form, in the order its `types` index them.
constexpr std::string_view kRowLabels[] = {"texture", "sound",     "calling card", "landmark",  "clothing",
                                           "object",  "notecard",  "script",       "body part", "animation",
                                           "gesture", "link",      "folder link",  "item"};

std::uint8_t row_label_index(std::int64_t type) {
    const std::string_view label = inventory_type_label(type);
    for (std::uint8_t i = 0; i < std::size(kRowLabels); ++i)
        if (kRowLabels[i] == label) return i;
    return static_cast<std::uint8_t>(std::size(kRowLabels) - 1);
}

// One item as the compact form keeps it: only what the workspace shows and opens.
struct RowEntry {
    std::string id;
    std::string name;
    std::uint8_t label = 0;
    bool worn = false;
};

// The compact form of a folder's items: parallel columns instead of one object per item, so a
// folder of 100,000 items is a few large arrays rather than 100,000 small objects.
Json compact_items(std::vector<RowEntry>& rows) {
    Json ids = Json::array();
    Json names = Json::array();
    Json types = Json::array();
    Json worn = Json::array();
    ids.get_ref<Json::array_t&>().reserve(rows.size());
    names.get_ref<Json::array_t&>().reserve(rows.size());
    types.get_ref<Json::array_t&>().reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ids.push_back(std::move(rows[i].id));
        names.push_back(std::move(rows[i].name));
        types.push_back(rows[i].label);
        if (rows[i].worn) worn.push_back(i);
    }
    rows.clear();
    rows.shrink_to_fit();
    Json labels = Json::array();
    for (auto l : kRowLabels) labels.push_back(l);
    return Json{{"ids", std::move(ids)}, {"names", std::move(names)}, {"types", std::move(types)},
                {"labels", std::move(labels)}, {"worn", std::move(worn)}};
}

}  // namespace

asio::awaitable<Outcome<Json>> inventory_folder_view(std::shared_ptr<AppState> app, std::optional<std::string> folder_id,
                                                     FolderViewForm form) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    const std::string root = app->inventory_folders.inventory_root.get();
    const std::string shown = folder_id && !is_blank(*folder_id) ? *folder_id : root;
    if (shown.empty())
        co_return Outcome<Json>::ok(Json{{"ok", true}, {"folderId", ""}, {"folders", Json::array()}, {"items", Json::array()}});
    auto circuit = s.session->circuit;
    const std::string& owner = s.session->agent_id;
    auto worn = std::make_shared<std::unordered_set<std::string>>();
    std::int64_t outfit_version = -1;
    // Each item is read only for what its entry shows: the rest of its record is skipped unread.
    const ItemMembers members = item_view_members();
    const ItemFilter every_item;
    if (const std::string cof = app->inventory_folders.current_outfit.get(); !cof.empty()) {
        if (auto outfit = co_await fetch_descendents_request(app, circuit, cof, owner, false, every_item, members)) {
            outfit_version = outfit->version;
            for (const auto& item : outfit->items)
                if (auto target = link_target_id(item)) worn->insert(ascii_lower(*target));
        }
    }
    // Each record becomes its entry as the reply is read, so a large folder is never held twice.
    // In the compact form the entries go to `rows` (filled on the transfer thread, read here once
    // the request has ended). (The filter is a named value: GCC 12 destroys temporaries converted
    // inside a co_await twice.)
    auto rows = std::make_shared<std::vector<RowEntry>>();
    ItemFilter to_entry = [worn = std::shared_ptr<const std::unordered_set<std::string>>(worn), rows,
                           compact = form.compact](Json&& record) -> std::optional<Json> {
        if (!compact) return item_view_entry(record, *worn);
        RowEntry e;
        e.id = string_field(record, "item_id");
        e.name = string_field(record, "name");
        e.label = row_label_index(item_int_field(record, "type"));
        e.worn = worn->contains(ascii_lower(link_target_id(record).value_or(e.id)));
        rows->push_back(std::move(e));
        return std::nullopt;
    };
    auto contents = co_await fetch_descendents_request(app, circuit, shown, owner, true, std::move(to_entry), members);
    if (!contents) co_return Outcome<Json>::fail("Could not read inventory folder");
    Json answer{{"ok", true},
                {"folderId", shown},
                {"rootId", app->inventory_folders.inventory_root.get()},
                {"cofId", app->inventory_folders.current_outfit.get()}};
    // The folder's version lets the page keep an unchanged folder as it is drawn.
    if (contents->version >= 0) answer["version"] = contents->version;
    if (form.compact) {
        // What the page holds is still current when the folder, the outfit and the count are;
        // then nothing more is sent.
        const std::size_t count = rows->size() + contents->categories.size();
        std::string stamp;
        if (contents->version >= 0 && outfit_version >= 0)
            stamp = std::to_string(contents->version) + "/" + std::to_string(outfit_version) + "/" + std::to_string(count);
        if (!stamp.empty()) answer["stamp"] = stamp;
        if (!stamp.empty() && form.unless_stamp == stamp) {
            answer["unchanged"] = true;
            co_return Outcome<Json>::ok(std::move(answer));
        }
    }
    Json folders = Json::array();
    for (const auto& c : contents->categories)
        if (auto e = folder_view_entry(c)) folders.push_back(std::move(*e));
    answer["folders"] = std::move(folders);
    if (form.compact) answer["rows"] = compact_items(*rows);
    else answer["items"] = Json(std::move(contents->items));
    co_return Outcome<Json>::ok(std::move(answer));
}

}  // namespace zoph
