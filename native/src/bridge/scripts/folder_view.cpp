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

asio::awaitable<Outcome<Json>> inventory_folder_view(std::shared_ptr<AppState> app, std::optional<std::string> folder_id) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    const std::string root = app->inventory_folders.inventory_root.get();
    const std::string shown = folder_id && !is_blank(*folder_id) ? *folder_id : root;
    if (shown.empty())
        co_return Outcome<Json>::ok(Json{{"ok", true}, {"folderId", ""}, {"folders", Json::array()}, {"items", Json::array()}});
    auto circuit = s.session->circuit;
    const std::string& owner = s.session->agent_id;
    auto worn = std::make_shared<std::unordered_set<std::string>>();
    if (const std::string cof = app->inventory_folders.current_outfit.get(); !cof.empty()) {
        if (auto outfit = co_await fetch_descendents_request(app, circuit, cof, owner, false))
            for (const auto& item : outfit->items)
                if (auto target = link_target_id(item)) worn->insert(ascii_lower(*target));
    }
    // Each record becomes its entry as the reply is read, so a large folder is never held twice.
    // (The filter is a named value: GCC 12 destroys temporaries converted inside a co_await twice.)
    ItemFilter to_entry = [worn = std::shared_ptr<const std::unordered_set<std::string>>(worn)](Json&& record) {
        return std::optional<Json>(item_view_entry(record, *worn));
    };
    auto contents = co_await fetch_descendents_request(app, circuit, shown, owner, true, std::move(to_entry));
    if (!contents) co_return Outcome<Json>::fail("Could not read inventory folder");
    Json folders = Json::array();
    for (const auto& c : contents->categories)
        if (auto e = folder_view_entry(c)) folders.push_back(std::move(*e));
    Json answer{{"ok", true},
                {"folderId", shown},
                {"rootId", app->inventory_folders.inventory_root.get()},
                {"cofId", app->inventory_folders.current_outfit.get()},
                {"folders", std::move(folders)},
                {"items", Json(std::move(contents->items))}};
    // The folder's version lets the page keep an unchanged folder as it is drawn.
    if (contents->version >= 0) answer["version"] = contents->version;
    co_return Outcome<Json>::ok(std::move(answer));
}

}  // namespace zoph
