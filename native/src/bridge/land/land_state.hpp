#pragma once
// The land room's slice of a circuit's session state, held by value in CircuitState as
// `state.land`: parcels, access lists, the covenant and the environment.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// The circuit's copy of the parcel the simulator last described: what the land commands check
// their actions against. Replaced whole by every accepted parcel record.
struct ParcelSnapshot {
    std::string region_id;
    std::string auth_buyer_id;
    std::string group_id;
    std::string owner_id;
    std::int64_t local_id = 0;
    std::int64_t sale_price = 0;
    std::int64_t area = 0;
    std::int64_t pass_price = 0;
    double pass_hours = 0.0;
    std::uint32_t parcel_flags = 0;
    bool for_sale = false;
    bool is_group_owned = false;
    bool sells_passes = false;
};

// A parcel's bounding box as a ParcelProperties message gives it.
struct ParcelBounds {
    bool present = false;
    std::array<double, 3> min{0.0, 0.0, 0.0};
    std::array<double, 3> max{0.0, 0.0, 0.0};
};

// A transfer arriving in numbered packets.
struct PendingTransfer {
    std::string transfer_id;
    std::map<std::int64_t, std::vector<std::uint8_t>> packets;
    std::optional<std::int64_t> last;  // the packet that carried Status 1
    std::size_t bytes = 0;             // data kept over every packet
    bool overflowed = false;           // a packet was dropped by the size cap
};

// Gathered rows of one access list are capped, and so are the lists gathered at once: a
// simulator that keeps sending new ids or new (parcel, list) pairs cannot grow the table without
// end. Lists the page asked for are kept before ones it did not.
inline constexpr std::size_t kAccessListMaxRows = 1000;
inline constexpr std::size_t kAccessListMaxLists = 8;

struct PendingAccessList {
    std::vector<Json> rows;  // {id, time, ...} gathered so far
    bool asked = false;      // the page asked for this list
    std::uint64_t used = 0;  // when it was last asked for or answered (a running count)
};

struct LandState {
    std::optional<ParcelSnapshot> parcel;
    std::int64_t parcel_push_seq = 0;       // highest positive SequenceID accepted
    std::uint64_t parcel_payload_hash = 0;  // fingerprint of the last emitted record
    // (parcel local id, list flags) -> the list gathered so far; see access_list_slot.
    std::map<std::pair<std::int64_t, std::uint32_t>, PendingAccessList> pending_access_lists;
    std::uint64_t access_list_uses = 0;
    std::optional<PendingTransfer> pending_covenant;
};

}  // namespace zoph
