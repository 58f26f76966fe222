#pragma once
// The test grid's inventories: one per account, loaded from tests/grid/inventory.json (three
// accounts generated: one of 100,000 notecards in 100 folders, one with single folders of 5,000,
// 20,000 and 100,000 items, and one shaped for the folder walk), with the assets
// of their notecards and scripts. Shared by the simulator's UDP handlers and the capability
// routes; every access takes the store's lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zoph::grid {

inline constexpr std::string_view kBulkTesterId = "9f304152-6c7d-4e8f-a0b1-2c3d4e5f6071";
inline constexpr std::string_view kLargeTesterId = "d3748596-a0b1-4c23-d4e5-6f708192a3b5";
inline constexpr std::string_view kWalkTesterId = "a0415263-7d8e-4f90-b1c2-3d4e5f607182";
// Bytes of asset data in one TransferPacket.
inline constexpr std::size_t kTransferChunk = 1000;

struct GridFolder {
    std::string id, parent, name, owner;
    int type = -1;
    int version = 1;
};

struct GridItem {
    std::string id, parent, asset, name, owner, creator, last_owner;
    int type = 0;
    int inv_type = 0;
};

// What the control lines have asked of the inventory side.
struct InventoryFaults {
    bool refuse_transfer = false;
    bool reorder_packets = false;                // send a transfer's packets last first
    std::set<std::int64_t> lose_packets;         // packet numbers never sent
    std::string refuse_ticket;                   // "", "message", "error", "empty"
    int upload_status = 200;
    bool upload_incomplete = false;
    std::set<std::string> failing_folders;       // fetches of these answer 500
    std::set<std::string> dropped_caps;          // these capabilities answer 404
};

class InventoryStore {
public:
    static InventoryStore& instance();

    // Loads (or reloads) the fixture file; an account's inventory is built on first use.
    void reset();

    // The login reply's inventory-root and inventory-skeleton of an account.
    Json login_fields(const std::string& agent_id);

    // Capability answers (LLSD documents, or as JSON) or none for a folder the fetch must fail.
    std::optional<std::string> fetch_descendents_xml(const Json& request);
    std::optional<Json> fetch_descendents(const Json& request);
    Json fetch_items(const Json& request);
    // A new item in `folder` (type 7 or 10) with a blank asset; the new item.
    std::optional<GridItem> create_item(const std::string& agent_id, const std::string& folder, int type,
                                        const std::string& name);
    // The asset bytes of the agent's item, or none.
    std::optional<std::string> item_asset(const std::string& agent_id, const std::string& item_id);
    // Points the item at a new asset holding `bytes`; the new asset id, or none for an unknown item.
    std::optional<std::string> store_asset(const std::string& item_id, std::string bytes);
    // Rename or move (name / parent_id members); false when the id is unknown.
    bool patch(bool category, const std::string& id, const Json& changes);
    // Copies an item into the recipient's folder for its type; the copy's id, or none.
    std::optional<std::string> give_copy(const std::string& from_agent, const std::string& item_id,
                                         const std::string& to_agent);
    // Uploader tickets: item id for a token.
    std::string open_ticket(const std::string& item_id);
    std::optional<std::string> take_ticket(const std::string& token);

    // Observation for tests.
    // The name of the folder holding the account's item of that name ("" when none).
    std::string locate(const std::string& agent_id, const std::string& item_name);
    std::optional<GridItem> item(const std::string& item_id);
    // Every folder asked for, in order, with its fetch_folders flag.
    std::vector<std::pair<std::string, bool>> fetched_folders();
    void clear_fetch_log();

    InventoryFaults faults();
    void set_faults(const InventoryFaults& f);

private:
    struct Account {
        std::string root;
        std::map<std::string, GridFolder> folders;
        std::vector<std::string> folder_order;
        std::map<std::string, GridItem> items;
        std::vector<std::string> item_order;
        // Item ids by folder, in item order; rebuilt after any change.
        std::map<std::string, std::vector<const GridItem*>> by_parent;
        bool index_stale = true;
    };
    Account& account(const std::string& agent_id);  // lock held
    Account* owner_of_item(const std::string& item_id, GridItem** out);
    Json item_record(const GridItem& item) const;
    void reindex(Account& a);
    void add_folder(Account& a, GridFolder f);
    void add_item(Account& a, GridItem i);
    void build_generated(const std::string& agent_id, Account& a);

    std::mutex mutex_;
    bool loaded_ = false;
    Json fixture_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::string> assets_;
    std::map<std::string, std::string> tickets_;
    std::vector<std::pair<std::string, bool>> fetch_log_;
    InventoryFaults faults_;
    std::uint64_t counter_ = 0;
};

// The notecard asset the grid stores for a text.
std::string grid_notecard_asset(const std::string& text);

}  // namespace zoph::grid
