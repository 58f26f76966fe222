#pragma once
// The map room's slice of a circuit's session state, held by value in CircuitState as
// `state.map`: teleports, region crossing, the world map and landmarks.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstdint>
#include <string>

#include "core/asked_table.hpp"

namespace zoph {

// A map-block request: the squares of an area (as the message's 16-bit fields carry them), or,
// for a search by name, the name asked.
struct MapAsk {
    bool by_name = false;
    std::string name;
    std::uint16_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;

    bool covers(std::int64_t x, std::int64_t y) const {
        return by_name || (x >= min_x && x <= max_x && y >= min_y && y <= max_y);
    }
    bool operator==(const MapAsk&) const = default;
};

struct MapState {
    // The map-block requests sent: a MapBlockReply's region counts only under one of them.
    AskedTable<MapAsk> block_requests;
};

}  // namespace zoph
