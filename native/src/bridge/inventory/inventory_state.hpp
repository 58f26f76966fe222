#pragma once
// The inventory room's slice of a circuit's session state: the one notecard or script download
// the circuit waits for, and the Xfer downloads in progress.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zoph {

// A notecard or script text arriving in numbered TransferPackets.
struct PendingAssetTransfer {
    std::string transfer_id;
    std::string item_id;  // trimmed, lower case; reported back as itemId
    bool notecard = true;  // false: a script
    std::map<std::int64_t, std::vector<std::uint8_t>> packets;
    std::optional<std::int64_t> last;  // the packet that carried Status 1
    std::size_t bytes = 0;
    bool overflowed = false;
};

struct InventoryState {
    std::optional<PendingAssetTransfer> pending_transfer;
};

}  // namespace zoph
