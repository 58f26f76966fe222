#pragma once
// The avatar room's slice of a circuit's session state, held by value in CircuitState as
// `state.avatar`: agent state, movement, sitting, animations, the radar and outfit re-attach.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <array>
#include <cstddef>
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
    // Names asked for on behalf of the radar in the current second of dispatch time.
    std::uint64_t radar_names_second = 0;
    std::size_t radar_names_asked = 0;
};

// The radar asks names for the nearest unnamed avatars only, and for at most this many a second:
// a region that keeps sending new ids cannot keep the name service busy.
inline constexpr std::size_t kRadarNamesPerSecond = 32;

}  // namespace zoph
