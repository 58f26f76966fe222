#pragma once
// The radar's bookkeeping for the CoarseLocationUpdate arm: one coarse location entry decoded,
// each avatar's last coarse position stored, and the set of avatars counted as in range with the
// arrival and departure lines it produces. All of it runs under the circuit's session mutex.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bridge/effect.hpp"
#include "codec/view.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;

struct CoarseLocation {
    double x = 0, y = 0, z = 0;
    bool unknown_z = false;  // the grid sent 0 or 255 for the height
};

// Location instance `index`: (X, Y, 4 * Z); none when there is no such instance.
std::optional<CoarseLocation> decode_coarse_location(const BlockView& locations, std::uint64_t index);

// Stores the avatar's position under its UUID; nothing for a text that is not exactly 32 hex
// digits (other characters skipped) or for the nil id.
void record_avatar_position(CircuitState& state, std::string_view agent_id, std::array<float, 3> position);

// Replaces the radar set from the rows (entering within `range`, staying within `range` + 8) and
// answers the radar "chat" lines: departures (by id), named arrivals (row order), then arrivals
// whose names did not come within 3000 ms. The first update after a reset announces nobody.
Effects update_radar(CircuitState& state, const Json& rows, bool alerts_on, double range);

}  // namespace zoph
