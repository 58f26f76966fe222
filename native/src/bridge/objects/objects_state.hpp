#pragma once
// The objects room's slice of a circuit's session state, held by value in CircuitState as
// `state.objects`: the object table, object updates, properties and interaction.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// One object of the region's object table.
struct ObjectEntry {
    Json data = Json::object();
};
using ObjectTable = std::unordered_map<std::uint32_t, ObjectEntry>;

struct ObjectsState {
    ObjectTable table;
    std::vector<std::uint32_t> stale_ids;
    std::pair<std::uint64_t, std::uint64_t> stale_grid{0, 0};
    std::unordered_set<std::uint32_t> cached_misses;
};

}  // namespace zoph
