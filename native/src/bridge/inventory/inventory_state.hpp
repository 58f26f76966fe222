#pragma once
// The inventory room's slice of a circuit's session state, held by value in CircuitState as
// `state.inventory`: the folder walk, transfers, notecards, giving and offers.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zoph {

// An Xfer download (the mute list, for example).
struct PendingXfer {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint32_t next_packet = 0;
};

// An asset transfer of a notecard or script text.
struct PendingAssetTransfer {
    std::string transfer_id;
    std::string item_id;
    std::int64_t asset_type = 0;
    std::map<std::int64_t, std::vector<std::uint8_t>> packets;
};

struct InventoryState {
    std::unordered_map<std::uint64_t, PendingXfer> pending_xfers;
    std::uint32_t xfer_counter = 0;
    std::optional<PendingAssetTransfer> pending_transfer;
};

}  // namespace zoph
