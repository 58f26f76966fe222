/*
 * Defines two preference globals and builds the AgentThrottle blocks, choosing the rates by the
 * data_saver argument and not by the global.
 */
#include "bridge/session_prefs.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "bridge/util.hpp"

namespace zoph {

RadarAlerts RADAR_ALERTS;
std::atomic<bool> DATA_SAVER{false};

Json build_agent_throttle(const std::string& agent_id, const std::string& session_id, std::uint32_t circuit_code,
                          bool data_saver) {
    // resend, land, wind, cloud, task, texture, asset (bits per second)
    const std::array<float, 7> rates = data_saver
        ? std::array<float, 7>{100000.0f, 10000.0f, 4000.0f, 4000.0f, 100000.0f, 4000.0f, 100000.0f}
        : std::array<float, 7>{100000.0f, 10000.0f, 4000.0f, 4000.0f, 446000.0f, 4000.0f, 140000.0f};
    std::string bytes;
    for (float rate : rates) {
        auto bits = std::bit_cast<std::uint32_t>(rate);
        // Appends the low byte first on any host: 446000.0f is 0x48D9C600 and becomes 00 C6 D9 48.
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    // Seven rates of 4 bytes make 28 bytes, which encode to 40 base64 characters.
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}, {"CircuitCode", circuit_code}}})},
                {"Throttle", Json::array({{{"GenCounter", 0}, {"Throttles", base64_encode(bytes)}}})}};
}

}  // namespace zoph
