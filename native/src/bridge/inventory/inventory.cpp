/*
 * Reads and changes the resident's inventory over capability requests and circuit messages.
 * Listing starts at root folders, walks them breadth first in rounds of batched
 * FetchInventoryDescendents2 posts, collects links on the way and fetches their targets in one
 * last request, then turns the records into sorted entries. The rest creates, renames, downloads,
 * saves and gives items, and answers offers. The requests of one walk share a Walk on a strand,
 * while arrived item ids and the awaited transfer live in the circuit's state. An id has to be
 * noted as arrived before an offer's answer can take it and move a declined item to the trash.
 */
#include "bridge/inventory/inventory.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/inventory/transfers.hpp"
#include "bridge/http/llsd_post.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/llsd_stream.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

// What the codec writes for an id field: the nil id unless the text holds exactly 32 hex
// digits that are not all zero.
bool writes_as_nil(std::string_view text) {
    const UuidBytes bytes = parse_uuid_bytes(text);
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Yields an empty string when the record is no map, or the key is absent or holds something other
// than a string, so callers test one value instead of three cases. Ids go through here because
// they are compared and used as keys in lower case.
std::string lower_text_or_empty(const Json& item, std::string_view key) {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return {};
    return ascii_lower(it->get_ref<const std::string&>());
}

std::string text_or_empty(const Json& item, std::string_view key) {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The block is an array with a single map, the shape the circuit's JSON messages take for each of
// their blocks.
Json agent_data(std::string_view agent_id, std::string_view session_id) {
    return Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}});
}

// An inventory offer or its answer, as an instant message from the session's agent.
outgoing::ImprovedInstantMessage inventory_message(const SessionIdentity& s, std::string_view to, std::int64_t dialog,
                                                   std::string_view id, std::string_view text, std::string bucket) {
    // Both ids go out as raw bytes, and the dialog is cut to one byte, so it has to lie within 0
    // to 255; the values used in this code run from 4 to 34.
    outgoing::ImprovedInstantMessage m;
    m.agent = outgoing::AgentData::of(s.agent_id, s.session_id);
    m.to_agent_id = uuid_bytes(to);
    m.dialog = static_cast<std::uint8_t>(dialog);
    m.id = uuid_bytes(id);
    m.message = std::string(text);
    m.binary_bucket = std::move(bucket);
    return m;
}

// Gives the 16 raw bytes of the id, not its text, for fields that pack ids back to back. Text that
// is no id becomes 16 zero bytes, so the length stays fixed either way.
std::string uuid_bytes_string(std::string_view text) {
    const UuidBytes b = parse_uuid_bytes(text);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// ---- walk ----

struct QueuedFolder {
    std::string id;
    // Steps below the root the walk started from: a root is 0, its direct sub-folders are 1.
    std::uint64_t depth = 0;
};

// The pointer leads into `v` and is valid only while `v` lives unchanged. A value that is no map
// answers null like an absent key, so lookups can be chained without checking the shape first.
const Json* member(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Advances the cursor past each record it looks at, used or not, so repeated calls go through the
// list once and the end shows as none. Records of another type or without a well-formed item id
// are passed over. `yielded` belongs to the caller and must be the same set for the whole pass.
std::optional<Json> next_entry_of_type(ItemCursor& cursor, std::unordered_set<std::string>& yielded, std::int64_t type) {
    while (cursor.next < cursor.records.size()) {
        const Json& record = cursor.records[cursor.next++];
        if (!record.is_object() || item_int_field(record, "type") != type) continue;
        const Json* id = member(record, "item_id");
        if (!id || !id->is_string() || !is_uuid_text(id->get_ref<const std::string&>())) continue;
        Json entry{{"itemId", ascii_lower(id->get_ref<const std::string&>())},
                   {"assetId", lower_text_or_empty(record, "asset_id")},
                   {"creatorId", ascii_lower(item_permissions_field(record, "creator_id"))},
                   {"lastOwnerId", ascii_lower(item_permissions_field(record, "last_owner_id"))},
                   {"name", text_or_empty(record, "name")}};
        // The same item can turn up twice, for example directly in a folder and again as the
        // target of a link. The first one wins, whatever the case its id was written in.
        if (!yielded.insert(entry["itemId"].get<std::string>()).second) continue;
        return entry;
    }
    return std::nullopt;
}

// Fills the first {} only: "Notecard upload failed (HTTP {})" with 503 gives "Notecard upload
// failed (HTTP 503)". A text without the mark comes back unchanged.
std::string with_status(std::string_view format, std::uint16_t status) {
    std::string out(format);
    const auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, std::to_string(status));
    return out;
}

}  // namespace

// ---- item records ----

std::int64_t item_int_field(const Json& item, std::string_view key) {
    // Numbers may arrive as integers or as decimal text, and both are read. Anything else gives 0,
    // so a caller that must tell an absent field from a real zero has to test for the key itself,
    // as the folder version does.
    const Json* v = member(item, key);
    if (!v) return 0;
    if (v->is_number_integer()) {
        // An unsigned value above INT64_MAX would turn negative in the conversion, so it counts as
        // unreadable.
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
        return v->get<std::int64_t>();
    }
    if (v->is_string()) return parse_i64_text(v->get_ref<const std::string&>()).value_or(0);
    return 0;
}

// Looks in the nested `permissions` map first, since replies may carry the field there or on the
// item itself. An empty nested value does not hide a filled one on the item.
std::string item_permissions_field(const Json& item, std::string_view key) {
    if (const Json* perms = member(item, "permissions")) {
        const Json* v = member(*perms, key);
        if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
    }
    const Json* v = member(item, key);
    if (v && v->is_string()) return v->get<std::string>();
    return {};
}

// None for anything that is not a link, which is how the walk tells links from ordinary items.
// `linked_id` is preferred, and `asset_id` stands in when it is absent or empty.
std::optional<std::string> link_target_id(const Json& item) {
    if (!item.is_object() || item_int_field(item, "type") != kAssetLink) return std::nullopt;
    std::string target = text_or_empty(item, "linked_id");
    if (target.empty()) target = text_or_empty(item, "asset_id");
    // Compares the first 23 characters, which in the 36-character form is everything before the
    // last group. A target that differs from kNilId only in that last group is therefore refused
    // too.
    if (target.empty() || target.starts_with(kNilId.substr(0, 23))) return std::nullopt;
    return target;
}

// Folder records name their id differently from reply to reply, so the keys are tried in this
// order and the first filled one is taken. Empty means the record cannot be followed.
std::string folder_id_of(const Json& record) {
    for (std::string_view key : {"category_id", "folder_id", "cat_id"}) {
        std::string id = text_or_empty(record, key);
        if (!id.empty()) return id;
    }
    return {};
}

// Wraps the folder in a list of one, so single and batched requests share one body format.
std::string fetch_descendents_body(std::string_view folder_id, std::string_view owner_id, bool fetch_folders) {
    return fetch_descendents_body(std::vector<FolderRequest>{{std::string(folder_id), fetch_folders}}, owner_id);
}

// Takes at most kWalkMaxLinks ids and drops the rest without telling. The walk cuts its list to
// the same limit beforehand and marks its result truncated there, so a caller with a longer list
// must do likewise.
std::string fetch_inventory_body(std::string_view owner_id, const std::vector<std::string>& target_ids) {
    std::string body = R"(<?xml version="1.0"?><llsd><map><key>agent_id</key><uuid>)";
    body += llsd_escape(owner_id);
    body += "</uuid><key>items</key><array>";
    const std::size_t n = std::min(target_ids.size(), kWalkMaxLinks);
    for (std::size_t i = 0; i < n; ++i) {
        body += "<map><key>item_id</key><uuid>";
        body += llsd_escape(target_ids[i]);
        body += "</uuid><key>owner_id</key><uuid>";
        body += llsd_escape(owner_id);
        body += "</uuid></map>";
    }
    body += "</array></map></llsd>";
    return body;
}

// Writes one map per folder, in the order given; the batch reader falls back on that order when a
// reply folder has no id. Items are requested for each folder, sub-folders only where
// `fetch_folders` is set. Ids are escaped because they go into the XML as text.
std::string fetch_descendents_body(const std::vector<FolderRequest>& folders, std::string_view owner_id) {
    std::string body = R"(<?xml version="1.0"?><llsd><map><key>folders</key><array>)";
    for (const auto& f : folders) {
        body += "<map><key>folder_id</key><uuid>";
        body += llsd_escape(f.folder_id);
        body += "</uuid><key>owner_id</key><uuid>";
        body += llsd_escape(owner_id);
        body += "</uuid><key>fetch_folders</key><boolean>";
        body += f.fetch_folders ? "1" : "0";
        body += "</boolean><key>fetch_items</key><boolean>1</boolean><key>sort_order</key><integer>0</integer></map>";
    }
    body += "</array></map></llsd>";
    return body;
}

// Reads a whole reply already in memory and looks at its first folder only. None means there was
// no folder list or an empty one; a first entry that is no map gives empty contents instead.
std::optional<FolderContents> read_descendents_reply(const Json& reply) {
    const Json* folders = member(reply, "folders");
    if (!folders || !folders->is_array() || folders->empty()) return std::nullopt;
    FolderContents out;
    const Json& first = folders->front();
    if (!first.is_object()) return out;
    if (const Json* items = member(first, "items"); items && items->is_array())
        out.items.assign(items->begin(), items->end());
    if (const Json* cats = member(first, "categories"); cats && cats->is_array())
        out.categories.assign(cats->begin(), cats->end());
    // -1 stands for a folder that came without a version, since item_int_field alone would return
    // 0 and make it look like a real version 0.
    out.version = first.contains("version") ? item_int_field(first, "version") : -1;
    return out;
}

namespace {

// The folders of one reply as its reader hands them over, by their place in the reply. Filled on
// the transfer thread, read by the request once the exchange has ended.
struct StreamedFolders {
    std::vector<FolderContents> folders;
    // May drop or rewrite an item as soon as it is read, so unwanted records do not pile up in
    // memory. Unset keeps each item.
    ItemFilter filter;
    ItemFilter category_filter;
    // The item members the reader should keep; this applies to items, not to categories.
    ItemMembers members;
    // Reply folders at this place or beyond are ignored, which bounds `folders` however many the
    // reply holds. A batch sets it to the number of folders it asked for.
    std::size_t max_folders = 1;
};

// A FetchInventoryDescendents2 POST read as it streams; the reply's folder list (items and
// categories moved into `out`), or none.
asio::awaitable<std::optional<Json>> post_descendents(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                      std::string body, std::shared_ptr<StreamedFolders> out) {
    // The order of the patterns matters: the callback gets the index of the one that matched, 0
    // for items and 1 for categories, and `outer` is the folder's place in the reply. The callback
    // holds its own reference to `out`, so the storage lives as long as the reader.
    auto reader = std::make_shared<LlsdArrayStream>(
        std::vector<LlsdArrayStream::Pattern>{{"folders", "*", "items"}, {"folders", "*", "categories"}},
        [out](std::size_t pattern, std::size_t outer, Json&& element) {
            if (outer >= out->max_folders) return;  // more folders than were asked for
            // Slots appear when a folder's first element arrives. If folder 0 is empty and folder
            // 2 delivers an item, the list grows to 3 and slots 0 and 1 stay empty.
            if (out->folders.size() <= outer) out->folders.resize(outer + 1);
            FolderContents& f = out->folders[outer];
            if (pattern == 1) {
                if (!out->category_filter) f.categories.push_back(std::move(element));
                else if (auto kept = out->category_filter(std::move(element))) f.categories.push_back(std::move(*kept));
            } else if (!out->filter) {
                f.items.push_back(std::move(element));
            } else if (auto kept = out->filter(std::move(element))) {
                f.items.push_back(std::move(*kept));
            }
        },
        kMaxFolderReplyBytes, kMaxResponseBytes);
    // The 0 is the index of the items pattern above, so reordering the patterns means changing it
    // too.
    reader->keep_members(0, out->members);
    auto reply = co_await post_llsd_to_cap_streamed(std::move(app), std::move(circuit), "FetchInventoryDescendents2",
                                                    std::move(body), std::move(reader));
    if (!reply) co_return std::nullopt;
    const Json* folders = member(*reply, "folders");
    if (!folders || !folders->is_array() || folders->empty()) co_return std::nullopt;
    // A folder without items or categories never reached the callback, so its slot may be missing.
    // With three folders in the reply and elements only in the first, the list grows from 1 to 3
    // here, and the empty ones count as answered instead of failed.
    if (out->folders.size() < folders->size()) out->folders.resize(std::min(folders->size(), out->max_folders));
    // The version is read only now, from the remaining folder list, because the callback sees
    // elements and not the fields beside them.
    for (std::size_t i = 0; i < out->folders.size() && i < folders->size(); ++i)
        out->folders[i].version = (*folders)[i].contains("version") ? item_int_field((*folders)[i], "version") : -1;
    co_return std::move(*folders);
}

}  // namespace

// Fetches one folder. None means that the request failed or brought no folder list, while empty
// contents mean that the folder was answered and nothing in it was kept. `max_folders` stays at 1,
// so extra folders in the reply are ignored.
asio::awaitable<std::optional<FolderContents>> fetch_descendents_request(std::shared_ptr<AppState> app,
                                                                         std::shared_ptr<Circuit> circuit,
                                                                         std::string folder_id, std::string owner_id,
                                                                         bool fetch_folders, ItemFilter filter,
                                                                         ItemMembers members, ItemFilter category_filter) {
    auto out = std::make_shared<StreamedFolders>();
    out->filter = std::move(filter);
    out->category_filter = std::move(category_filter);
    out->members = std::move(members);
    auto folders = co_await post_descendents(std::move(app), std::move(circuit),
                                             fetch_descendents_body(folder_id, owner_id, fetch_folders), out);
    if (!folders) co_return std::nullopt;
    // Only the reply's first folder is read; one that is not a map answers nothing.
    if (!folders->front().is_object() || out->folders.empty()) co_return FolderContents{};
    co_return std::move(out->folders.front());
}

// The result has one slot per requested folder, in request order. An outer none means the whole
// request failed; an empty slot means the reply did not cover that folder. walk_worker treats the
// two differently.
asio::awaitable<std::optional<std::vector<std::optional<FolderContents>>>> fetch_descendents_batch(
    std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit, std::vector<FolderRequest> folders,
    std::string owner_id, ItemFilter filter, ItemMembers members) {
    auto out = std::make_shared<StreamedFolders>();
    out->filter = std::move(filter);
    out->members = std::move(members);
    // Must be set before the request starts, or the reader would discard each folder after the
    // first.
    out->max_folders = folders.size();
    auto answered = co_await post_descendents(std::move(app), std::move(circuit),
                                              fetch_descendents_body(folders, owner_id), out);
    if (!answered) co_return std::nullopt;
    std::vector<std::optional<FolderContents>> result(folders.size());
    std::unordered_map<std::string, std::size_t> asked;
    // When an id is asked for twice, the first place gets the answer and the later slot stays
    // empty.
    for (std::size_t i = 0; i < folders.size(); ++i) asked.try_emplace(ascii_lower(folders[i].folder_id), i);
    for (std::size_t i = 0; i < out->folders.size() && i < answered->size(); ++i) {
        const Json& head = (*answered)[i];
        if (!head.is_object()) continue;
        // Matched by id; a folder without one answers the request in its place.
        std::size_t at = i;
        if (std::string id = text_or_empty(head, "folder_id"); !id.empty()) {
            auto it = asked.find(ascii_lower(id));
            // An id that was not asked for is dropped; filing it by position would put its items
            // under another folder.
            if (it == asked.end()) continue;
            at = it->second;
        }
        // The first answer for a folder stays, so a repeated id in the reply cannot replace
        // contents already taken.
        if (!result[at]) result[at] = std::move(out->folders[i]);
    }
    co_return result;
}

// An empty list is returned for no ids, a failed request and a reply without items alike, so
// callers cannot tell these apart. The early return also avoids posting an empty request.
asio::awaitable<std::vector<Json>> fetch_inventory_request(std::shared_ptr<AppState> app,
                                                           std::shared_ptr<Circuit> circuit, std::string owner_id,
                                                           std::vector<std::string> target_ids) {
    std::vector<Json> out;
    if (target_ids.empty()) co_return out;
    auto reply = co_await post_llsd_to_cap(std::move(app), std::move(circuit), "FetchInventory2",
                                           fetch_inventory_body(owner_id, target_ids));
    if (!reply) co_return out;
    const Json* items = member(*reply, "items");
    if (items && items->is_array()) out.assign(items->begin(), items->end());
    co_return out;
}

namespace {

// One walk's shared state; its requests run on one strand.
struct Walk {
    std::shared_ptr<AppState> app;
    std::shared_ptr<Circuit> circuit;
    std::string owner_id;
    ItemFilter filter;
    ItemMembers members;
    // This round's folders, in breadth-first order, and what each fetch answered.
    std::vector<QueuedFolder> round;
    // Runs parallel to `round`: answers[i] belongs to round[i]. Sized before the workers start and
    // not resized while they run, as they write into it by index. An empty slot is a folder that
    // could not be read.
    std::vector<std::optional<FolderContents>> answers;
    std::size_t next = 0;  // the first folder of the round not yet taken by a request
};

// Takes folders of the round a request at a time until none is left. A request that fails is
// tried again folder by folder, so a folder that cannot be read costs only its own contents.
asio::awaitable<void> walk_worker(std::shared_ptr<Walk> w) {
    // Several copies of this run at once over the same Walk. Reading and moving `next` happens
    // without a co_await in between, and the strand lets only one copy run at a time, so no folder
    // is taken twice. With 10 folders and 4 per request, the takes would be 0 to 3, 4 to 7 and 8
    // to 9.
    while (w->next < w->round.size()) {
        const std::size_t first = w->next;
        const std::size_t count = std::min(kWalkFoldersPerRequest, w->round.size() - first);
        w->next += count;
        std::vector<FolderRequest> asked;
        // Folders at the depth limit are asked for their items only, since their sub-folders would
        // not be followed anyway.
        for (std::size_t i = first; i < first + count; ++i)
            asked.push_back({w->round[i].id, w->round[i].depth < kWalkMaxDepth});
        std::optional<std::vector<std::optional<FolderContents>>> batch;
        // A single folder skips the batch and falls through to the one-folder request below,
        // because `batch` stays empty.
        if (count > 1) batch = co_await fetch_descendents_batch(w->app, w->circuit, asked, w->owner_id, w->filter, w->members);
        for (std::size_t i = 0; i < count; ++i) {
            // Only a batch that failed as a whole is retried folder by folder. If it was answered
            // but lacks this folder, the slot stays empty and nothing is sent again.
            if (batch && (*batch)[i]) {
                w->answers[first + i] = std::move((*batch)[i]);
            } else if (!batch) {
                w->answers[first + i] = co_await fetch_descendents_request(w->app, w->circuit, asked[i].folder_id,
                                                                           w->owner_id, asked[i].fetch_folders, w->filter,
                                                                           w->members);
            }
        }
    }
}

// Works level by level: build a round from the queue, fetch it with four workers, then read the
// answers and queue the sub-folders for the next round. The loop ends when a round adds none.
// Links are only gathered meanwhile and resolved once at the end.
asio::awaitable<WalkResult> run_walk(std::shared_ptr<Walk> w, std::vector<std::string> roots) {
    using namespace asio::experimental::awaitable_operators;
    WalkResult result;
    std::deque<QueuedFolder> queue;
    for (auto& r : roots) queue.push_back({std::move(r), 0});
    std::unordered_set<std::string> seen;
    std::vector<std::string> links;
    std::size_t root_fetches = 0, root_answers = 0;
    while (!queue.empty()) {
        // The next round: every queued folder not fetched yet, within the folder limit.
        w->round.clear();
        while (!queue.empty()) {
            QueuedFolder entry = std::move(queue.front());
            queue.pop_front();
            std::string key = ascii_lower(entry.id);
            // Once the limit is reached the queue is still emptied, so the outer loop can end. The
            // result is marked truncated only for a folder that was not fetched before; a repeat
            // of a known one loses nothing.
            if (seen.size() >= kWalkMaxFolders) {
                if (!seen.contains(key)) result.truncated = true;
                continue;
            }
            // Keyed by lower-case id, this keeps a folder reached twice from being fetched twice
            // and ends the walk even if folders name each other as children.
            if (!seen.insert(std::move(key)).second) continue;
            // Counted after the duplicate check, so a root that is given twice, or in different
            // case, counts once.
            if (entry.depth == 0) ++root_fetches;
            w->round.push_back(std::move(entry));
        }
        w->answers.assign(w->round.size(), std::nullopt);
        w->next = 0;
        // Resumes only when all four workers are done, so the answers below are complete. A worker
        // that finds no folder left returns at once, which makes small rounds cost no extra
        // requests.
        co_await (walk_worker(w) && walk_worker(w) && walk_worker(w) && walk_worker(w));
        static_assert(kWalkRequestsInFlight == 4, "one worker per request in flight");
        // Answers are read in round order and not in the order the requests finished, so the item
        // order does not depend on network timing.
        for (std::size_t i = 0; i < w->round.size(); ++i) {
            auto& contents = w->answers[i];
            if (!contents) continue;
            const std::uint64_t depth = w->round[i].depth;
            if (depth == 0) ++root_answers;
            for (auto& item : contents->items) {
                // A link does not count toward kWalkMaxItems and does not appear in the result
                // itself; its target is added at the end.
                if (auto target = link_target_id(item)) {
                    links.push_back(std::move(*target));
                } else if (result.items.size() < kWalkMaxItems) {
                    result.items.push_back(std::move(item));
                } else {
                    result.truncated = true;
                }
            }
            for (const auto& cat : contents->categories) {
                std::string id = folder_id_of(cat);
                if (id.empty()) continue;
                // Reached when a folder at the limit lists sub-folders although none were asked
                // for. They are left out, and the result says so.
                if (depth + 1 > kWalkMaxDepth) {
                    result.truncated = true;
                    continue;
                }
                queue.push_back({std::move(id), depth + 1});
            }
            // Frees each folder's records as soon as they are used, instead of holding the whole
            // round until the next one.
            contents.reset();
        }
    }
    // True only if roots were requested and not one was answered. With no roots at all, or one
    // answered out of three, it stays false, and a failed folder further down is not reported
    // here.
    result.roots_failed = root_fetches > 0 && root_answers == 0;
    if (links.size() > kWalkMaxLinks) {
        result.truncated = true;
        links.resize(kWalkMaxLinks);
    }
    if (!links.empty()) {
        // Targets are appended after the direct items, without passing the filter or the item
        // limit. They can be of an unwanted type or repeat an item already in the list, so
        // consumers must check the type and drop duplicates.
        auto targets = co_await fetch_inventory_request(w->app, w->circuit, w->owner_id, std::move(links));
        for (auto& t : targets) result.items.push_back(std::move(t));
    }
    co_return result;
}

}  // namespace

// Prepares the state for a walk and runs it to its end. An empty `keep` leaves the filter unset
// and returns each record; `members` has to include what link_target_id and folder entries read,
// or links would go unnoticed.
asio::awaitable<WalkResult> walk_inventory_folders(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                   std::vector<std::string> roots, std::string owner_id,
                                                   std::function<bool(const Json&)> keep, ItemMembers members) {
    auto w = std::make_shared<Walk>();
    w->members = std::move(members);
    w->app = std::move(app);
    w->circuit = std::move(circuit);
    w->owner_id = std::move(owner_id);
    if (keep) {
        // Links are kept to be followed; other records only when chosen.
        w->filter = [keep = std::move(keep)](Json&& record) -> std::optional<Json> {
            if (link_target_id(record) || keep(record)) return std::move(record);
            return std::nullopt;
        };
    }
    // The walk's requests share its state: they run on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_walk(w, std::move(roots)), asio::use_awaitable);
}

// ---- list entries ----

std::optional<Json> next_script_entry(ItemCursor& cursor, std::unordered_set<std::string>& yielded) {
    // Call repeatedly with the same cursor and set until it returns none.
    return next_entry_of_type(cursor, yielded, kAssetScript);
}

std::optional<Json> next_notecard_entry(ItemCursor& cursor, std::unordered_set<std::string>& yielded) {
    return next_entry_of_type(cursor, yielded, kAssetNotecard);
}

// Stricter than the script and notecard entries: both the item id and the asset id must be well
// formed and not nil, otherwise the animation is left out.
std::optional<Json> ao_animation_entry(const Json& item) {
    if (!item.is_object() || item_int_field(item, "type") != kAssetAnimation) return std::nullopt;
    const std::string item_id = lower_text_or_empty(item, "item_id");
    const std::string asset_id = lower_text_or_empty(item, "asset_id");
    for (const std::string* id : {&item_id, &asset_id}) {
        if (!is_uuid_text(*id) || is_nil_id_text(*id)) return std::nullopt;
    }
    return Json{{"itemId", item_id},
                {"assetId", asset_id},
                {"name", text_or_empty(item, "name")},
                {"creatorId", ascii_lower(item_permissions_field(item, "creator_id"))}};
}

// Sorts by lower-case name and keeps the previous order among equal ones: beta, Alpha, alpha
// becomes Alpha, alpha, beta. The keys are made once per entry, since lowering names inside the
// comparison would repeat the work many times.
void sort_entries_by_name(std::vector<Json>& entries) {
    if (entries.size() < 2) return;
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode_lower(text_or_empty(entries[i], "name")), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> sorted;
    sorted.reserve(entries.size());
    // Entries are moved out by their original index, so each index may occur only once in `keys`,
    // and `entries` is unusable until the next statement replaces it.
    for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}

// Picks the reply key, the root folders and the asset type from `kind`, walks the roots and shapes
// the records into entries. Records are filtered by type during the walk and checked again when
// entries are made, because link targets come in unfiltered.
asio::awaitable<Outcome<Json>> list_inventory(std::shared_ptr<AppState> app, InventoryList kind) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    const char* key = kind == InventoryList::Notecards ? "notecards" : kind == InventoryList::Scripts ? "scripts" : "animations";
    std::vector<std::string> roots = kind == InventoryList::Notecards ? app->inventory_folders.notecards.get()
                                     : kind == InventoryList::Scripts ? app->inventory_folders.scripts.get()
                                                                      : app->inventory_folders.animations.get();
    // Not knowing a folder is a success with an empty list and `noFolder`, which lets the caller
    // tell it from a folder that has no matching items.
    if (roots.empty()) co_return Outcome<Json>::ok(Json{{"ok", true}, {key, Json::array()}, {"noFolder", true}});
    auto circuit = s.session->circuit;
    if (!circuit->cap_url("FetchInventoryDescendents2")) co_return Outcome<Json>::fail("Inventory capability unavailable");
    const std::int64_t wanted = kind == InventoryList::Notecards ? kAssetNotecard
                                : kind == InventoryList::Scripts ? kAssetScript
                                                                 : kAssetAnimation;
    std::function<bool(const Json&)> keep = [wanted](const Json& r) { return item_int_field(r, "type") == wanted; };
    // What the entries and the links read of a record.
    ItemMembers members{"item_id", "asset_id", "type", "name", "linked_id", "permissions", "creator_id", "last_owner_id"};
    WalkResult walk = co_await walk_inventory_folders(app, circuit, std::move(roots), s.session->agent_id,
                                                      std::move(keep), std::move(members));
    // Every root failing is not an empty inventory: say so rather than list nothing.
    if (walk.roots_failed) co_return Outcome<Json>::fail("Inventory could not be read");
    std::vector<Json> entries;
    if (kind == InventoryList::Animations) {
        // Duplicates go by item id, with the first record kept. The map also hands the entries
        // over in id order, so animations of the same name end up ordered by id after the stable
        // sort, where the other kinds keep walk order.
        std::map<std::string, Json> by_id;
        for (const auto& record : walk.items) {
            if (auto e = ao_animation_entry(record)) by_id.try_emplace((*e)["itemId"].get<std::string>(), std::move(*e));
        }
        for (auto& [id, e] : by_id) entries.push_back(std::move(e));
    } else {
        ItemCursor cursor{walk.items};
        std::unordered_set<std::string> yielded;
        while (auto e = next_entry_of_type(cursor, yielded, wanted)) entries.push_back(std::move(*e));
    }
    sort_entries_by_name(entries);
    Json answer{{"ok", true}, {key, Json(std::move(entries))}};
    if (walk.truncated) answer["truncated"] = true;
    co_return Outcome<Json>::ok(std::move(answer));
}

// ---- creating items ----

std::optional<std::string> validate_item_name(std::string_view name) {
    // Trims the ends, drops control characters and shortens to kItemNameMaxBytes. None means that
    // nothing was left, so callers can treat it as a missing name.
    const std::string_view trimmed = trim_ws(name);
    std::string out;
    out.reserve(trimmed.size());
    std::size_t i = 0;
    while (i < trimmed.size()) {
        const std::size_t start = i;
        char32_t cp = 0;
        const bool valid = codec_text::next_code_point(trimmed, i, cp);
        // Drops the ranges 0x00 to 0x1F and 0x7F to 0x9F anywhere in the name, so "Red", a tab and
        // "Hat" give "RedHat". Bytes that do not decode as a character are copied as they are.
        if (valid && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) continue;
        out.append(trimmed.substr(start, i - start));
    }
    if (out.empty()) return std::nullopt;
    // Removes one whole character per turn, so the cut never splits a UTF-8 sequence. If the text
    // ends in C3 A9, `cut` starts at A9, a continuation byte, steps back to C3, and both bytes go.
    while (out.size() > kItemNameMaxBytes) {
        std::size_t cut = out.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// Type and InvType get the same value, which suits the notecard and script types passed in here;
// another type would need its two numbers checked first. Name and description travel as
// NUL-terminated bytes in base64, and `clean_name` should have been through validate_item_name.
Json create_inventory_item_blocks(std::string_view agent_id, std::string_view session_id, std::string_view folder_id,
                                  std::int64_t type, std::string_view clean_name) {
    return Json{{"AgentData", agent_data(agent_id, session_id)},
                {"InventoryBlock", Json::array({{{"CallbackID", CREATE_ITEM_CALLBACK_ID},
                                                 {"FolderID", folder_id},
                                                 {"TransactionID", kNilId},
                                                 {"NextOwnerMask", 0x00082000},
                                                 {"Type", type},
                                                 {"InvType", type},
                                                 {"WearableType", 0},
                                                 {"Name", nul_terminated_base64(clean_name)},
                                                 {"Description", nul_terminated_base64("")}}})}};
}

asio::awaitable<Outcome<Json>> send_create_inventory_item(std::shared_ptr<AppState> app, std::string name,
                                                          std::string folder_id, std::int64_t type) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    auto clean = validate_item_name(name);
    if (!clean) co_return Outcome<Json>::fail(std::string(kNameRequired));
    co_await s.session->circuit->send_message(
        "CreateInventoryItem", create_inventory_item_blocks(s.session->agent_id, s.session->session_id, folder_id, type, *clean),
        true);
    // Success means that the request was sent, not that the item exists. The new item's id is not
    // known here.
    co_return Outcome<Json>::ok(Json{{"ok", true}});
}

// ---- downloads ----

std::string transfer_params(std::string_view agent_id, std::string_view session_id, std::string_view item_id,
                            std::string_view asset_id, std::uint32_t asset_type) {
    // Packs exactly 100 bytes: six 16-byte ids and a 4-byte type. The order is fixed, with the
    // agent id appearing both first and third, and an id that does not parse still fills its 16
    // bytes with zeros, so later fields keep their place.
    std::string p;
    p.reserve(100);
    p += uuid_bytes_string(agent_id);
    p += uuid_bytes_string(session_id);
    p += uuid_bytes_string(agent_id);
    // The fourth id is left as zeros; the item's own id follows it.
    p += std::string(16, '\0');
    p += uuid_bytes_string(item_id);
    p += uuid_bytes_string(asset_id);
    // Writes the type with the lowest byte first: 7 becomes 07 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) p += static_cast<char>((asset_type >> shift) & 0xFF);
    return p;
}

// There is one slot per circuit, so expecting a new transfer replaces one that is still pending,
// along with whatever it had collected.
void Circuit::expect_transfer(const std::string& transfer_id, const std::string& item_id, bool notecard) {
    with_state([&](CircuitState& st) {
        st.inventory.pending_transfer = PendingAssetTransfer{transfer_id, item_id, notecard, {}, {}, 0, false};
    });
}

asio::awaitable<Outcome<Json>> request_asset_transfer(std::shared_ptr<AppState> app, std::string item_id,
                                                      std::string asset_id, std::uint32_t asset_type, bool notecard) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    auto item = parse_required_id(item_id, "item");
    if (!item) co_return Outcome<Json>::fail("Not an inventory item");
    const std::string transfer_id = new_unique_id();
    const std::string params = transfer_params(s.session->agent_id, s.session->session_id, *item, asset_id, asset_type);
    // Registered before the request is sent; otherwise a quick answer could arrive while no
    // transfer is expected.
    s.session->circuit->expect_transfer(transfer_id, *item, notecard);
    Json blocks{{"TransferInfo", Json::array({{{"TransferID", transfer_id},
                                               {"ChannelType", 2},
                                               {"SourceType", 3},
                                               {"Priority", 101.0},
                                               {"Params", base64_encode(params)}}})}};
    co_await s.session->circuit->send_message("TransferRequest", std::move(blocks), true);
    co_return Outcome<Json>::ok(Json{{"ok", true}});
}

// ---- the uploader exchange ----

std::string uploader_refusal(const Json& reply, std::string_view fixed) {
    // The first key that is present decides, even if its value is no string: then the fixed text
    // is used and `error` is not looked at.
    for (std::string_view key : {"message", "error"}) {
        if (const Json* v = member(reply, key)) return v->is_string() ? v->get<std::string>() : std::string(fixed);
    }
    return std::string(fixed);
}

// Works in two steps: post the LLSD ticket to the capability, then post the raw bytes to the
// uploader URL from its reply. `texts` is a reference used after suspensions, so it must outlive
// the whole call; save_notecard passes a static one.
asio::awaitable<Outcome<Json>> run_uploader(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                            std::string cap_name, std::string ticket_body, std::string bytes,
                                            const UploaderTexts& texts) {
    if (!circuit->cap_url(cap_name)) co_return Outcome<Json>::fail(std::string(texts.cap_missing));
    auto ticket = co_await post_llsd_to_cap(app, circuit, cap_name, std::move(ticket_body));
    if (!ticket) co_return Outcome<Json>::fail(std::string(texts.request_failed));
    const Json* uploader = member(*ticket, "uploader");
    // A reply without an uploader URL is a refusal, so its own message is passed on where it has
    // one.
    if (!uploader || !uploader->is_string() || uploader->get_ref<const std::string&>().empty())
        co_return Outcome<Json>::fail(uploader_refusal(*ticket, texts.refused));
    HttpRequest req;
    req.method = "POST";
    req.url = uploader->get<std::string>();
    req.body = std::move(bytes);
    req.content_type = "application/octet-stream";
    req.timeout = std::chrono::seconds(60);
    req.user_agent = app->user_agent;
    // The URL comes from a reply and not from this program, so private targets are blocked, and
    // the address resolved below is handed along as the request's pin.
    req.block_private_targets = true;
    req.pin = (co_await resolve_pinned_address(req.url, std::string())).first;
    auto outcome = co_await execute_http_request(std::move(req));
    if (!outcome) co_return Outcome<Json>::fail(outcome.error);
    if (outcome->status < 200 || outcome->status > 299)
        co_return Outcome<Json>::fail(with_status(texts.upload_failed, outcome->status));
    auto decoded = decode_response_body(outcome->body, outcome->content_type);
    // A 2xx status counts as success even if the body cannot be decoded; the value is then null.
    // Callers should read it through member(), which takes null as a map without the key.
    co_return Outcome<Json>::ok(decoded.ok ? std::move(decoded.value) : Json());
}

// ---- notecards and scripts ----

asio::awaitable<Outcome<Json>> save_notecard(std::shared_ptr<AppState> app, std::string item_id, std::string text) {
    auto circuit = app->current_session();
    if (!circuit) co_return Outcome<Json>::fail("No active session");
    auto item = parse_required_id(item_id, "item");
    if (!item) co_return Outcome<Json>::fail("Not a notecard");
    // The limit applies to the plain text, before notecard_asset_text wraps it into the larger
    // asset format that is uploaded.
    if (text.size() > kNotecardMaxTextBytes) co_return Outcome<Json>::fail("Notecard is too large (64 KB limit)");
    static constexpr UploaderTexts kTexts{"Notecard upload capability unavailable", "The notecard update request failed",
                                          "The sim refused the notecard update", "Notecard upload failed (HTTP {})"};
    std::string ticket = R"(<?xml version="1.0"?><llsd><map><key>item_id</key><uuid>)" + *item + "</uuid></map></llsd>";
    auto reply = co_await run_uploader(app, circuit, "UpdateNotecardAgentInventory", std::move(ticket),
                                       notecard_asset_text(text), kTexts);
    if (!reply) co_return Outcome<Json>::fail(reply.error);
    const Json* state = member(*reply, "state");
    const Json* asset = member(*reply, "new_asset");
    // The call can succeed with `ok` false: the upload went through, but the reply did not report
    // the state "complete". `newAsset` is empty when the reply names none.
    co_return Outcome<Json>::ok(Json{{"ok", state && state->is_string() && *state == "complete"},
                                     {"newAsset", asset && asset->is_string() ? asset->get<std::string>() : std::string()}});
}

// New notecards go into the first known notecards folder; any others serve only as roots for
// listing.
asio::awaitable<Outcome<Json>> create_notecard(std::shared_ptr<AppState> app, std::string name) {
    const auto folders = app->inventory_folders.notecards.get();
    if (folders.empty() || folders.front().empty()) co_return Outcome<Json>::fail("No Notecards folder in this inventory");
    co_return co_await send_create_inventory_item(app, std::move(name), folders.front(), kAssetNotecard);
}

asio::awaitable<Outcome<Json>> create_script(std::shared_ptr<AppState> app, std::string name) {
    const auto folders = app->inventory_folders.scripts.get();
    if (folders.empty() || folders.front().empty()) co_return Outcome<Json>::fail("No Scripts folder in this inventory");
    co_return co_await send_create_inventory_item(app, std::move(name), folders.front(), kAssetScript);
}

// Removes the whole of `character` repeatedly from the end, so "a//" with "/" gives "a".
std::string trim_end_char(std::string_view text, std::string_view character) {
    // Each text ends with the empty string, and removing it changes nothing, so without this check
    // the loop would not end.
    if (character.empty()) return std::string(text);
    while (text.ends_with(character)) text.remove_suffix(character.size());
    return std::string(text);
}

// The name is the resident's own text, so characters such as & and < must be escaped or they would
// break the XML.
std::string rename_body(std::string_view clean_name) {
    return R"(<?xml version="1.0"?><llsd><map><key>name</key><string>)" + llsd_escape(clean_name) +
           "</string></map></llsd>";
}

namespace {

// One PATCH of an LLSD body to InventoryAPIv3 <kind>/<id>.
asio::awaitable<Outcome<HttpResponse>> patch_inventory_api(std::shared_ptr<AppState> app,
                                                           std::shared_ptr<Circuit> circuit, std::string base,
                                                           std::string_view kind, std::string_view id, std::string body) {
    // `kind` and `id` are views, read into the URL before the first co_await here, so the caller
    // has to keep them alive until then. An Outcome that succeeds may still carry an HTTP error
    // status, which callers must check.
    HttpRequest req;
    req.method = "PATCH";
    // The base may or may not end in a slash; trimming it first gives exactly one before the kind.
    req.url = trim_end_char(base, "/") + "/" + std::string(kind) + "/" + std::string(id);
    req.body = std::move(body);
    req.content_type = "application/llsd+xml";
    // The header is left out when the circuit has no session id, instead of being sent empty.
    if (auto ids = circuit->session_ids(); ids && !ids->second.empty())
        req.headers.emplace_back("X-SecondLife-Session-ID", ids->second);
    req.timeout = std::chrono::seconds(30);
    req.user_agent = app->user_agent;
    req.block_private_targets = true;
    req.pin = (co_await resolve_pinned_address(req.url, std::string())).first;
    co_return co_await execute_http_request(std::move(req));
}

}  // namespace

asio::awaitable<Outcome<Json>> rename_item(std::shared_ptr<AppState> app, std::string item_id, std::string name) {
    auto circuit = app->current_session();
    if (!circuit) co_return Outcome<Json>::fail("No active session");
    auto item = parse_required_id(item_id, "item");
    if (!item) co_return Outcome<Json>::fail("Not an inventory item");
    auto clean = validate_item_name(name);
    if (!clean) co_return Outcome<Json>::fail(std::string(kNameRequired));
    auto base = circuit->cap_url("InventoryAPIv3");
    if (!base) co_return Outcome<Json>::fail("Inventory update capability unavailable");
    auto outcome = co_await patch_inventory_api(app, circuit, *base, "item", *item, rename_body(*clean));
    if (!outcome) co_return Outcome<Json>::fail(outcome.error);
    if (outcome->status < 200 || outcome->status > 299) {
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "scripts: rename HTTP " + std::to_string(outcome->status) +
                                           " body=" + first_chars(outcome->body, 200));
        co_return Outcome<Json>::fail("Rename failed (HTTP " + std::to_string(outcome->status) + ")");
    }
    // Returns the name as it was sent, which may be shorter than the one typed, so the caller can
    // show the cleaned form.
    co_return Outcome<Json>::ok(Json{{"ok", true}, {"name", *clean}});
}

// ---- giving and offers ----

std::string inventory_offer_bucket(std::int64_t asset_type, std::string_view item_id) {
    // Builds 17 bytes: the asset type in one, then the raw item id. The clamp keeps an odd type
    // from wrapping round: 300 becomes 255, where a plain cast would give 44.
    std::string bucket(1, static_cast<char>(std::clamp<std::int64_t>(asset_type, 0, 255)));
    bucket += uuid_bytes_string(item_id);
    return bucket;
}

asio::awaitable<Outcome<Json>> give_inventory(std::shared_ptr<AppState> app, std::string to_id, std::string item_id,
                                              std::int64_t asset_type, std::string name) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    // A recipient the codec would write as the nil id would send the offer nowhere.
    const std::string to = ascii_lower(trim_ws(to_id));
    if (to.empty() || writes_as_nil(to)) co_return Outcome<Json>::fail("No recipient");
    // Compared as bytes, so the same id in different letter case is still recognised as the
    // resident's own.
    if (parse_uuid_bytes(to) == parse_uuid_bytes(s.session->agent_id))
        co_return Outcome<Json>::fail("You cannot offer an item to yourself");
    auto item = parse_required_id(item_id, "item");
    if (!item) co_return Outcome<Json>::fail(std::move(item.error));
    // This id identifies the offer. It is returned as `transactionId`, so a later answer can be
    // matched to it.
    const std::string id = new_unique_id();
    const outgoing::Message offer = inventory_message(*s.session, to, 4, id, trim_ws(name), inventory_offer_bucket(asset_type, *item));
    s.session->circuit->send_message_now(offer, true);
    co_return Outcome<Json>::ok(Json{{"ok", true}, {"sent", true}, {"transactionId", id}});
}

// Remembers ids in a set for lookup and in a queue for age, which must always hold the same ids.
// Beyond kMax the oldest is forgotten. An id noted again keeps its old place and does not become
// newer.
void note_arrived_inventory(InventoryState& inventory, const std::string& id) {
    auto& a = inventory.arrived;
    if (id.empty() || !a.ids.insert(id).second) return;
    a.order.push_back(id);
    while (a.order.size() > ArrivedInventory::kMax) {
        a.ids.erase(a.order.front());
        a.order.pop_front();
    }
}

// Removes the id as it reports it, so only the first call for an arrival returns true. The caller
// must hold the lock on the circuit's state.
bool take_arrived_inventory(InventoryState& inventory, const std::string& id) {
    auto& a = inventory.arrived;
    if (!a.ids.erase(id)) return false;
    // The find is sure to succeed because the set and the queue hold the same ids. Leaving the id
    // in the queue would let its old entry push out a later arrival of the same id too early.
    a.order.erase(std::find(a.order.begin(), a.order.end(), id));
    return true;
}

// Accepting takes the first number of each pair and declining the second: 33 and 34 for a group
// notice, 10 and 11 for an offer from a task, 5 and 6 for one from a resident. A group notice is
// checked first, so it wins even when `from_task` is set.
std::int64_t offer_answer_dialog(const OfferAnswer& a) {
    if (a.kind && *a.kind == "group-notice") return a.accept ? 33 : 34;
    if (a.from_task) return a.accept ? 10 : 11;
    return a.accept ? 5 : 6;
}

// Changes the parent of the offered item to the trash folder. The returned line tells the outcome
// in both cases and is also logged when logging is on; nothing is thrown back to the resident,
// whose decline has already been sent.
asio::awaitable<std::string> move_declined_offer_to_trash(std::shared_ptr<AppState> app,
                                                          std::shared_ptr<Circuit> circuit, std::string item_id,
                                                          std::string trash_id, bool folder) {
    std::string reason;
    bool moved = false;
    auto base = circuit->cap_url("InventoryAPIv3");
    if (!base) {
        reason = "Inventory update capability unavailable";
    } else {
        const std::string body =
            R"(<?xml version="1.0"?><llsd><map><key>parent_id</key><uuid>)" + trash_id + "</uuid></map></llsd>";
        // Only a folder offer may name a folder: an item id never moves a folder of ours.
        std::vector<std::string_view> kinds{"item"};
        if (folder) kinds.push_back("category");
        // Only a 404 leads on to the next kind. For a folder offer, a 404 as item followed by a
        // 200 as category counts as moved, while a 403 or a failed connection stops at once, since
        // the other kind would not help.
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            auto outcome = co_await patch_inventory_api(app, circuit, *base, kinds[k], item_id, body);
            if (!outcome) {
                reason = outcome.error;
                break;
            }
            if (outcome->status >= 200 && outcome->status <= 299) {
                moved = true;
                break;
            }
            if (outcome->status == 404) {
                reason = folder ? "HTTP 404 as item and as category" : "HTTP 404 as item";
                continue;
            }
            reason = "HTTP " + std::to_string(outcome->status) + " body=" + first_chars(outcome->body, 200);
            break;
        }
    }
    std::string line = moved ? "inventory: declined offer " + item_id + " moved to Trash"
                             : "inventory: could not move declined offer " + item_id + " to Trash: " + reason;
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, line);
    co_return line;
}

// Sends the answer first, then deals with what the offer brought. The move to the trash comes
// after the answer and cannot change the result returned to the caller.
asio::awaitable<Outcome<Json>> respond_inventory_offer(std::shared_ptr<AppState> app, OfferAnswer a) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    // Ids the codec would write as the nil id would answer nobody, or no offer.
    if (a.from_id.empty() || writes_as_nil(a.from_id)) co_return Outcome<Json>::fail("No offerer");
    if (writes_as_nil(a.transaction_id)) co_return Outcome<Json>::fail("No offer");
    const std::int64_t dialog = offer_answer_dialog(a);
    // Declines, and accepted offers from residents, send a single zero byte. Accepting a group
    // notice or a task's offer sends the 16 bytes of the inventory root, the folder to receive the
    // item.
    std::string bucket(1, '\0');
    if (dialog == 33 || dialog == 10) {
        const std::string root = app->inventory_folders.inventory_root.get();
        // Checked before anything is sent, so a failure here leaves the offer unanswered and open
        // to another try.
        if (root.empty()) co_return Outcome<Json>::fail("No inventory root folder known");
        bucket = uuid_bytes_string(root);
    }
    const outgoing::Message answer = inventory_message(*s.session, a.from_id, dialog, a.transaction_id, "", bucket);
    s.session->circuit->send_message_now(answer, true);
    // What a resident's offer brought is answered once: accepted it is the resident's, declined it
    // may go to the trash. An id the grid never announced as new was held before the offer (or
    // is not ours at all): a crafted offer naming it moves nothing.
    auto item = Outcome<std::string>::fail("no item");
    if (a.item_id && (dialog == 5 || dialog == 6)) item = parse_required_id(*a.item_id, "item");
    bool brought = false;
    if (item) {
        // The lock covers just this lookup and is released before any further work. The circuit's
        // state may already be gone, in which case the item counts as not brought.
        std::lock_guard lock(s.session->circuit->state_mutex);
        if (s.session->circuit->state) brought = take_arrived_inventory(s.session->circuit->state->inventory, *item);
    }
    if (dialog == 6 && item) {
        // If no trash folder is known this fails, and the declined item stays where it is.
        auto trash = parse_required_id(app->inventory_folders.trash.get(), "trash folder");
        // The offered id comes from the other resident: never one of our own system folders.
        std::vector<std::string> system{app->inventory_folders.inventory_root.get(), app->inventory_folders.trash.get(),
                                        app->inventory_folders.current_outfit.get()};
        for (auto* list : {&app->inventory_folders.landmarks, &app->inventory_folders.scripts,
                           &app->inventory_folders.notecards, &app->inventory_folders.animations}) {
            auto ids = list->get();
            system.insert(system.end(), ids.begin(), ids.end());
        }
        // Uses same_id instead of comparing text, as the offered id and the stored folder ids may
        // be written differently.
        const bool protected_id =
            std::any_of(system.begin(), system.end(), [&](const std::string& f) { return same_id(f, *item); });
        if (protected_id && diaglog_enabled())
            diaglog_write(kCoreLogTag, "inventory: declined offer " + *item + " names a system folder; not moved");
        else if (!brought && diaglog_enabled())
            diaglog_write(kCoreLogTag, "inventory: declined offer " + *item + " was not brought by an offer; not moved");
        // All three must hold: a known trash folder, an id that is none of the system folders, and
        // an arrival this answer has just taken. A second decline of the same item finds no
        // arrival and moves nothing.
        if (trash && !protected_id && brought) {
            const bool folder = a.asset_type && *a.asset_type == kAssetFolder;
            // Runs on its own, so the reply does not wait for the move. The lambda holds copies of
            // the ids and shared pointers to the app and circuit, because this function's locals
            // are gone by the time it finishes.
            asio::co_spawn(
                runtime(),
                [app, circuit = s.session->circuit, id = *item, t = *trash, folder]() -> asio::awaitable<void> {
                    co_await move_declined_offer_to_trash(app, circuit, id, t, folder);
                },
                asio::detached);
        }
    }
    co_return Outcome<Json>::ok(Json{{"ok", true}, {"sent", true}});
}

}  // namespace zoph
