#pragma once
// The avatar room's slice of a circuit's session state, held by value in CircuitState as
// `state.avatar`: agent state, movement, sitting, animations, the radar and outfit re-attach.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zoph {

// An "entered" radar notice waiting for the avatar's name.
struct RadarNotice {
    std::string agent_id;
    double distance = 0;
    std::uint64_t timestamp_ms = 0;
};

struct AvatarState {
    std::unordered_map<std::string, std::array<float, 3>> avatar_positions;  // agent id -> coarse position
    std::unordered_set<std::string> radar_in_range;
    bool radar_primed = false;
    std::vector<RadarNotice> radar_notices;
};

}  // namespace zoph
