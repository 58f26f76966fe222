#pragma once
// The inventory reading layer and the inventory actions the commands call: the breadth-first
// folder walk over the inventory capabilities with its two requests and the readers of item
// records; the notecard, script and animation lists built on it; item creation, asset-transfer
// requests, the two-step uploader exchange, giving an item and answering an offer.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/effect.hpp"
#include "bridge/inventory/inventory_state.hpp"
#include "core/outcome.hpp"
#include "core/json.hpp"

namespace zoph {

struct AppState;
struct CircuitState;
class Circuit;

// ---- limits and fixed values ----

inline constexpr std::size_t kWalkMaxFolders = 16384;     // folder fetches per walk
inline constexpr std::size_t kWalkFoldersPerRequest = 16;  // folders asked for in one request
inline constexpr std::size_t kWalkRequestsInFlight = 4;    // requests of one walk at a time
inline constexpr std::uint64_t kWalkMaxDepth = 64;         // folders deeper than this are not fetched
inline constexpr std::size_t kWalkMaxItems = 1000000;      // item records a walk keeps
inline constexpr std::size_t kWalkMaxLinks = 200;          // link targets resolved per walk
// A folder reply is read as it arrives, so it may exceed the response limit up to this size.
inline constexpr std::uint64_t kMaxFolderReplyBytes = 1024ull * 1024 * 1024;
inline constexpr std::size_t kItemNameMaxBytes = 63;
// The CallbackID of every CreateInventoryItem we send; the confirmation arm recognises ours by it.
inline constexpr std::uint32_t CREATE_ITEM_CALLBACK_ID = 0x5A6F7068;

inline constexpr std::int64_t kAssetNotecard = 7;
inline constexpr std::int64_t kAssetFolder = 8;
inline constexpr std::int64_t kAssetScript = 10;
inline constexpr std::int64_t kAssetAnimation = 20;
inline constexpr std::int64_t kAssetLink = 24;

// ---- item records ----

// An integer member: a JSON integer, or decimal text with an optional sign; 0 otherwise.
std::int64_t item_int_field(const Json& item, std::string_view key);
// `permissions`' member of that name when a non-empty text, else the top-level one, else "".
std::string item_permissions_field(const Json& item, std::string_view key);
// The target of a link (type 24): `linked_id`, else `asset_id`; none for anything else or a nil target.
std::optional<std::string> link_target_id(const Json& item);
// A sub-folder record's id: the first non-empty text of category_id, folder_id, cat_id; else "".
std::string folder_id_of(const Json& record);

// One folder of a FetchInventoryDescendents2 reply.
struct FolderContents {
    std::vector<Json> items;
    std::vector<Json> categories;
    std::int64_t version = -1;  // the folder's `version`, -1 when the reply has none
};

// Applied to each item record as the reply is read (on the transfer thread, so it must not touch
// shared state): the value to keep in its place, or none to drop it.
using ItemFilter = std::function<std::optional<Json>(Json&& record)>;

// The members of an item record its reader needs: a reply's other members are skipped unread as
// it arrives (empty: the records whole).
using ItemMembers = std::vector<std::string>;

// One folder asked for in a FetchInventoryDescendents2 request.
struct FolderRequest {
    std::string folder_id;
    bool fetch_folders = true;
};

// The exact request bodies.
std::string fetch_descendents_body(std::string_view folder_id, std::string_view owner_id, bool fetch_folders);
std::string fetch_descendents_body(const std::vector<FolderRequest>& folders, std::string_view owner_id);
std::string fetch_inventory_body(std::string_view owner_id, const std::vector<std::string>& target_ids);
// Reads a FetchInventoryDescendents2 reply; none without a non-empty `folders` array.
std::optional<FolderContents> read_descendents_reply(const Json& reply);

// One FetchInventoryDescendents2 POST for one folder, its reply read as it arrives (so a folder
// of any size up to kMaxFolderReplyBytes is read whole); none on any failure. `category_filter`
// does for the sub-folder records what `filter` does for the items.
boost::asio::awaitable<std::optional<FolderContents>> fetch_descendents_request(std::shared_ptr<AppState> app,
                                                                                std::shared_ptr<Circuit> circuit,
                                                                                std::string folder_id,
                                                                                std::string owner_id,
                                                                                bool fetch_folders,
                                                                                ItemFilter filter = {},
                                                                                ItemMembers members = {},
                                                                                ItemFilter category_filter = {});
// One POST for several folders: each requested folder's contents, matched by folder id (none
// for a folder the reply does not answer), or none when the request failed.
boost::asio::awaitable<std::optional<std::vector<std::optional<FolderContents>>>> fetch_descendents_batch(
    std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit, std::vector<FolderRequest> folders,
    std::string owner_id, ItemFilter filter = {}, ItemMembers members = {});
// One FetchInventory2 POST for at most the first 200 ids; empty on any failure or without ids.
boost::asio::awaitable<std::vector<Json>> fetch_inventory_request(std::shared_ptr<AppState> app,
                                                                  std::shared_ptr<Circuit> circuit,
                                                                  std::string owner_id,
                                                                  std::vector<std::string> target_ids);

// What a walk found. `items`: the walked folders' records in breadth-first order, links with a
// usable target left out, then the records of the link targets.
struct WalkResult {
    std::vector<Json> items;
    bool truncated = false;     // the folder or link limit left something out
    bool roots_failed = false;  // no root could be read at all
};

// The breadth-first walk of every folder below `roots`: several folders a request, a few
// requests at a time, within the kWalk limits above; links resolved one level deep. `keep`
// chooses the records kept (links are always followed), `members` what the walked folders'
// records hold (a link's target records come whole). Never fails: what cannot be fetched is
// missing. The result keeps breadth-first order whatever order the replies came in.
boost::asio::awaitable<WalkResult> walk_inventory_folders(std::shared_ptr<AppState> app,
                                                          std::shared_ptr<Circuit> circuit,
                                                          std::vector<std::string> roots, std::string owner_id,
                                                          std::function<bool(const Json&)> keep = {},
                                                          ItemMembers members = {});

// ---- list entries ----

// Steps over item records, yielding InventoryListEntry objects of one type once per item id.
struct ItemCursor {
    const std::vector<Json>& records;
    std::size_t next = 0;
};
std::optional<Json> next_script_entry(ItemCursor& cursor, std::unordered_set<std::string>& yielded);
std::optional<Json> next_notecard_entry(ItemCursor& cursor, std::unordered_set<std::string>& yielded);
// {assetId, creatorId, itemId, name} for an animation record with non-nil ids; else none.
std::optional<Json> ao_animation_entry(const Json& item);
// Stable order by the Unicode lower-case form of `name`, compared as UTF-8 bytes.
void sort_entries_by_name(std::vector<Json>& entries);

// The list commands' body: "notecards", "scripts" or "animations". The answer object or an
// error text ("Inventory could not be read" when no root could be fetched).
enum class InventoryList { Notecards, Scripts, Animations };
boost::asio::awaitable<Outcome<Json>> list_inventory(std::shared_ptr<AppState> app, InventoryList kind);

// ---- creating items ----

// Trimmed, control characters removed, cut to 63 bytes on a character boundary; or none
// ("A name is required").
std::optional<std::string> validate_item_name(std::string_view name);
inline constexpr std::string_view kNameRequired = "A name is required";
// The CreateInventoryItem blocks for a cleaned name.
Json create_inventory_item_blocks(std::string_view agent_id, std::string_view session_id, std::string_view folder_id,
                                  std::int64_t type, std::string_view clean_name);
// Sends CreateInventoryItem (type 7 or 10) into the folder; {"ok": true} or an error text.
boost::asio::awaitable<Outcome<Json>> send_create_inventory_item(std::shared_ptr<AppState> app, std::string name,
                                                                 std::string folder_id, std::int64_t type);

// ---- downloads ----

// The 100-byte TransferRequest Params of an inventory item.
std::string transfer_params(std::string_view agent_id, std::string_view session_id, std::string_view item_id,
                            std::string_view asset_id, std::uint32_t asset_type);
// Registers the transfer on the circuit (replacing a pending one) and sends TransferRequest;
// {"ok": true} or "No active session", "Session not ready", "Not an inventory item".
boost::asio::awaitable<Outcome<Json>> request_asset_transfer(std::shared_ptr<AppState> app, std::string item_id,
                                                             std::string asset_id, std::uint32_t asset_type,
                                                             bool notecard);

// ---- the uploader exchange ----

// The caller's texts; `upload_failed` holds "{}" where the status goes.
struct UploaderTexts {
    std::string_view cap_missing;
    std::string_view request_failed;
    std::string_view refused;
    std::string_view upload_failed;
};
// Ticket from the capability, then the bytes to the uploader address. The decoded upload reply
// (null when it does not decode) or the failure text.
boost::asio::awaitable<Outcome<Json>> run_uploader(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                   std::string cap_name, std::string ticket_body, std::string bytes,
                                                   const UploaderTexts& texts);
// The answer text of a ticket reply without an upload address.
std::string uploader_refusal(const Json& reply, std::string_view fixed);

// ---- notecards and scripts ----

boost::asio::awaitable<Outcome<Json>> save_notecard(std::shared_ptr<AppState> app, std::string item_id,
                                                    std::string text);
boost::asio::awaitable<Outcome<Json>> create_notecard(std::shared_ptr<AppState> app, std::string name);
boost::asio::awaitable<Outcome<Json>> create_script(std::shared_ptr<AppState> app, std::string name);
// PATCH of InventoryAPIv3 item/<id> with the new name; {"ok": true, "name": cleaned}.
boost::asio::awaitable<Outcome<Json>> rename_item(std::shared_ptr<AppState> app, std::string item_id, std::string name);
std::string rename_body(std::string_view clean_name);
// The text without every trailing occurrence of the (UTF-8) character.
std::string trim_end_char(std::string_view text, std::string_view character);

// ---- giving and offers ----

// [asset type clamped to 0..255][16 id bytes].
std::string inventory_offer_bucket(std::int64_t asset_type, std::string_view item_id);
boost::asio::awaitable<Outcome<Json>> give_inventory(std::shared_ptr<AppState> app, std::string to_id,
                                                     std::string item_id, std::int64_t asset_type, std::string name);

struct OfferAnswer {
    std::string from_id;
    std::string transaction_id;
    bool accept = false;
    bool from_task = false;
    std::optional<std::string> kind;
    std::optional<std::string> item_id;
    std::optional<std::int64_t> asset_type;  // byte 0 of the offer's bucket, when the prompt had it
};
// Records an id the grid announced as new to the resident (lower case; the oldest past the bound
// is forgotten), and takes one out again: true when it was there.
void note_arrived_inventory(InventoryState& inventory, const std::string& id);
bool take_arrived_inventory(InventoryState& inventory, const std::string& id);
// BulkUpdateInventory (simulator message or event-queue body): notes its folders and items.
void arm_bulk_update_inventory(CircuitState& state, const Json& message, Effects& out);
// The reply's Dialog: 33/34 group notice, 10/11 object, 5/6 resident.
std::int64_t offer_answer_dialog(const OfferAnswer& answer);
boost::asio::awaitable<Outcome<Json>> respond_inventory_offer(std::shared_ptr<AppState> app, OfferAnswer answer);
// The detached best-effort move of a declined item (or folder, for a folder offer) to Trash.
// Answers the diagnostic text it logged.
boost::asio::awaitable<std::string> move_declined_offer_to_trash(std::shared_ptr<AppState> app,
                                                                 std::shared_ptr<Circuit> circuit, std::string item_id,
                                                                 std::string trash_id, bool folder);

}  // namespace zoph
