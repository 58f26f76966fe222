#include "bridge/inventory/folder_view.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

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

RowEntry row_entry(const Json& record, const std::unordered_set<std::string>& worn) {
    RowEntry e;
    e.id = string_field(record, "item_id");
    e.name = string_field(record, "name");
    e.label = row_label_index(item_int_field(record, "type"));
    e.worn = worn.contains(ascii_lower(link_target_id(record).value_or(e.id)));
    return e;
}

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

// ---- a folder answered in parts ----

// What the reply's reader has read of one folder and not yet handed out. Filled on the transfer
// thread, taken by the commands, under its mutex.
struct FolderStream {
    std::mutex mutex;
    std::uint64_t query = 0;
    std::weak_ptr<Circuit> circuit;
    std::vector<RowEntry> rows;
    Json folders = Json::array();
    std::size_t records_read = 0;  // items and sub-folder records, for the stamp
    std::int64_t version = -1;
    std::int64_t outfit_version = -1;
    bool ended = false;
    bool failed = false;
    bool dropped = false;  // replaced by a newer listing: nothing more is kept
};

// The listings being handed out, the newest last: one per circuit, a few in all.
struct FolderStreams {
    std::mutex mutex;
    std::uint64_t last_query = 0;
    std::vector<std::shared_ptr<FolderStream>> held;
};
constexpr std::size_t kStreamsHeld = 4;
constexpr auto kStreamPoll = std::chrono::milliseconds(4);
constexpr auto kStreamWaitMax = std::chrono::seconds(120);

FolderStreams& folder_streams() {
    static FolderStreams streams;
    return streams;
}

void drop_stream(FolderStream& s) {
    std::lock_guard lock(s.mutex);
    s.dropped = true;
    s.rows = {};
    s.folders = Json::array();
}

// Holds a new listing of `circuit`, letting go of the one it had (and of the oldest of all).
void hold_stream(const std::shared_ptr<FolderStream>& stream, const std::shared_ptr<Circuit>& circuit) {
    auto& all = folder_streams();
    std::lock_guard lock(all.mutex);
    stream->query = ++all.last_query;
    std::erase_if(all.held, [&](const std::shared_ptr<FolderStream>& s) {
        const auto owner = s->circuit.lock();
        if (owner && owner != circuit) return false;
        drop_stream(*s);
        return true;
    });
    if (all.held.size() >= kStreamsHeld) {
        drop_stream(*all.held.front());
        all.held.erase(all.held.begin());
    }
    all.held.push_back(stream);
}

std::shared_ptr<FolderStream> held_stream(std::uint64_t query, const std::shared_ptr<Circuit>& circuit) {
    auto& all = folder_streams();
    std::lock_guard lock(all.mutex);
    for (const auto& s : all.held)
        if (s->query == query && s->circuit.lock() == circuit) return s;
    return nullptr;
}

void release_stream(const std::shared_ptr<FolderStream>& stream) {
    auto& all = folder_streams();
    std::lock_guard lock(all.mutex);
    std::erase(all.held, stream);
}

// The request of a listing in parts, run as a task of the circuit so that it goes on reading
// after the first part is answered.
asio::awaitable<void> read_folder_stream(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                         std::string folder_id, std::string owner,
                                         std::shared_ptr<FolderStream> stream,
                                         std::shared_ptr<const std::unordered_set<std::string>> worn) {
    ItemFilter rows_in = [stream, worn](Json&& record) -> std::optional<Json> {
        RowEntry e = row_entry(record, *worn);
        std::lock_guard lock(stream->mutex);
        ++stream->records_read;
        if (!stream->dropped) stream->rows.push_back(std::move(e));
        return std::nullopt;
    };
    ItemFilter folders_in = [stream](Json&& record) -> std::optional<Json> {
        auto e = folder_view_entry(record);
        std::lock_guard lock(stream->mutex);
        ++stream->records_read;
        if (e && !stream->dropped) stream->folders.push_back(std::move(*e));
        return std::nullopt;
    };
    const ItemMembers members = item_view_members();
    auto contents = co_await fetch_descendents_request(app, circuit, folder_id, owner, true, rows_in, members, folders_in);
    std::lock_guard lock(stream->mutex);
    stream->ended = true;
    stream->failed = !contents;
    if (contents) stream->version = contents->version;
}

// Waits until the listing holds `count` rows not handed out, or its reply has ended (a closed
// circuit, or a reply that never ends, ends it as failed), or a newer listing replaced it.
asio::awaitable<void> wait_for_rows(std::shared_ptr<FolderStream> stream, std::shared_ptr<Circuit> circuit,
                                    std::size_t count) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + kStreamWaitMax;
    for (;;) {
        {
            std::lock_guard lock(stream->mutex);
            if (stream->ended || stream->dropped || stream->rows.size() >= count) co_return;
            if (circuit->closed || std::chrono::steady_clock::now() > until) {
                stream->ended = stream->failed = true;
                co_return;
            }
        }
        timer.expires_after(kStreamPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Moves what was read since the last part into `answer`: `folders`, `rows` and `more`, and at
// the end `version` and `stamp`. False when the reply failed or the listing was replaced.
bool take_part(const std::shared_ptr<FolderStream>& stream, Json& answer) {
    std::vector<RowEntry> rows;
    Json folders = Json::array();
    bool ended = false, failed = false;
    std::int64_t version = -1, outfit_version = -1;
    std::size_t count = 0;
    {
        std::lock_guard lock(stream->mutex);
        rows.swap(stream->rows);
        folders.swap(stream->folders);
        ended = stream->ended;
        failed = stream->failed || stream->dropped;
        version = stream->version;
        outfit_version = stream->outfit_version;
        count = stream->records_read;
    }
    if (ended) release_stream(stream);
    if (failed) return false;
    answer["folders"] = std::move(folders);
    answer["rows"] = compact_items(rows);
    answer["more"] = !ended;
    if (ended && version >= 0) {
        answer["version"] = version;
        if (outfit_version >= 0)
            answer["stamp"] = std::to_string(version) + "/" + std::to_string(outfit_version) + "/" + std::to_string(count);
    }
    return true;
}

}  // namespace

asio::awaitable<Outcome<Json>> inventory_folder_more(std::shared_ptr<AppState> app, std::uint64_t query,
                                                     std::size_t at_least) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    auto circuit = s.session->circuit;
    auto stream = held_stream(query, circuit);
    if (!stream) co_return Outcome<Json>::fail("That folder listing is no longer held. Open the folder again.");
    co_await wait_for_rows(stream, circuit, std::max<std::size_t>(1, at_least));
    Json answer{{"ok", true}};
    if (!take_part(stream, answer)) co_return Outcome<Json>::fail("Could not read inventory folder");
    co_return Outcome<Json>::ok(std::move(answer));
}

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
    if (form.compact && form.first_rows > 0 && !form.unless_stamp) {
        // In parts: the first goes once that many items are read; the reply is read on.
        auto stream = std::make_shared<FolderStream>();
        stream->circuit = circuit;
        stream->outfit_version = outfit_version;
        hold_stream(stream, circuit);
        auto worn_set = std::shared_ptr<const std::unordered_set<std::string>>(worn);
        circuit->spawn_task([app, circuit, shown, owner = std::string(owner), stream, worn_set]() {
            return read_folder_stream(app, circuit, shown, owner, stream, worn_set);
        });
        co_await wait_for_rows(stream, circuit, form.first_rows);
        Json answer{{"ok", true},
                    {"folderId", shown},
                    {"rootId", app->inventory_folders.inventory_root.get()},
                    {"cofId", app->inventory_folders.current_outfit.get()},
                    {"query", stream->query}};
        if (!take_part(stream, answer)) co_return Outcome<Json>::fail("Could not read inventory folder");
        co_return Outcome<Json>::ok(std::move(answer));
    }
    // Each record becomes its entry as the reply is read, so a large folder is never held twice.
    // In the compact form the entries go to `rows` (filled on the transfer thread, read here once
    // the request has ended). (The filter is a named value: GCC 12 destroys temporaries converted
    // inside a co_await twice.)
    auto rows = std::make_shared<std::vector<RowEntry>>();
    ItemFilter to_entry = [worn = std::shared_ptr<const std::unordered_set<std::string>>(worn), rows,
                           compact = form.compact](Json&& record) -> std::optional<Json> {
        if (!compact) return item_view_entry(record, *worn);
        rows->push_back(row_entry(record, *worn));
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
