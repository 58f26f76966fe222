#pragma once
// The inventory room's slice of a circuit's session state, held by value in CircuitState as
// `state.inventory`: the one notecard or script download the circuit waits for, the Xfer
// downloads in progress, and the items and folders the grid announced as new to the resident.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zoph {

// An Xfer download (the mute list, for example).
struct PendingXfer {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint32_t next_packet = 0;
};

// A notecard or script text arriving in numbered TransferPackets. A new request replaces it.
struct PendingAssetTransfer {
    std::string transfer_id;
    std::string item_id;   // trimmed, lower case; reported back as itemId
    bool notecard = true;  // false: a script
    std::map<std::int64_t, std::vector<std::uint8_t>> packets;
    std::optional<std::int64_t> last;  // the packet that carried Status 1
    std::size_t bytes = 0;             // data kept over every packet
    bool overflowed = false;           // a packet was dropped by the size cap
};

// Ids (lower case) of items and folders the grid put into the resident's inventory during this
// session (BulkUpdateInventory): what an offer brought is among them. The oldest go first.
struct ArrivedInventory {
    static constexpr std::size_t kMax = 256;
    std::deque<std::string> order;
    std::unordered_set<std::string> ids;
};

struct InventoryState {
    std::unordered_map<std::uint64_t, PendingXfer> pending_xfers;
    ArrivedInventory arrived;
    std::uint32_t xfer_counter = 0;
    std::optional<PendingAssetTransfer> pending_transfer;
};

}  // namespace zoph
