#pragma once
// The voice room's plain data: the voice endpoints of neighbouring regions, kept in the
// application state (AppState::voice_neighbours) and filled by the neighbour provisioning task.
#include <cstdint>
#include <string>

namespace zoph {

// The voice capabilities of one neighbouring region, keyed by its simulator's "ip:port".
struct VoiceNeighbour {
    std::string provisioning_url;  // ProvisionVoiceAccountRequest; empty when none
    std::int64_t grid_x = 0;       // region units
    std::int64_t grid_y = 0;
    std::string signalling_url;    // VoiceSignalingRequest; empty when none
};

// The room keeps nothing per circuit: voice sessions live in the page.
struct VoiceState {};

}  // namespace zoph
