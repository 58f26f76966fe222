#pragma once
// The land room's slice of a circuit's session state, held by value in CircuitState as
// `state.land`: parcels, access lists, the covenant and the environment.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// The current parcel as last reported.
struct ParcelSnapshot {
    Json data = Json::object();
};

// A transfer arriving in numbered packets.
struct PendingTransfer {
    std::string transfer_id;
    std::map<std::int64_t, std::vector<std::uint8_t>> packets;
};

struct LandState {
    std::optional<ParcelSnapshot> parcel;
    std::uint64_t parcel_request_seq = 0;
    std::uint64_t parcel_push_seq = 0;
    std::uint64_t parcel_payload_hash = 0;
    std::map<std::pair<std::int64_t, std::uint32_t>, std::vector<Json>> pending_access_lists;
    std::optional<PendingTransfer> pending_covenant;
};

}  // namespace zoph
