#pragma once
// Three process-wide preferences that change what the core does on the grid. Each is set only
// by its command and read by other tasks without a lock.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

// 0 general, 1 moderate, 2 adult.
extern std::atomic<std::uint8_t> MAX_MATURITY;

struct RadarAlerts {
    std::atomic<bool> enabled{true};
    std::atomic<std::uint32_t> range{96};  // metres, 1 to 1024
};
extern RadarAlerts RADAR_ALERTS;

extern std::atomic<bool> DATA_SAVER;

std::optional<std::uint8_t> parse_maturity_level(std::string_view text);

// The seven AgentThrottle rates in bits per second (resend, land, wind, cloud, task, texture, asset).
struct ThrottleProfile {
    float rates[7];
};
ThrottleProfile throttle_profile(bool data_saver);

// The blocks of an AgentThrottle message in their JSON form.
Json build_agent_throttle(const std::string& agent_id, const std::string& session_id, std::uint32_t circuit_code,
                          bool data_saver);

}  // namespace zoph
