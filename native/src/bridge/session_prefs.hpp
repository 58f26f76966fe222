#pragma once
// Process-wide session preferences that change what the core does on the grid (the subset the
// dispatcher reads; the login side owns the full set and its commands). Each is written
// by its command and read from any task without a lock.
#include <atomic>
#include <cstdint>
#include <string>

#include "json.hpp"

namespace zoph {

struct RadarAlerts {
    std::atomic<bool> enabled{true};
    std::atomic<std::uint32_t> range{96};  // metres, 1 to 1024
};
extern RadarAlerts RADAR_ALERTS;
extern std::atomic<bool> DATA_SAVER;

// The blocks of AgentThrottle: AgentData {AgentID, SessionID, CircuitCode} and Throttle
// {GenCounter 0, Throttles: the base64 of the seven rates as little-endian 32-bit floats}.
Json build_agent_throttle(const std::string& agent_id, const std::string& session_id, std::uint32_t circuit_code,
                          bool data_saver);

}  // namespace zoph
