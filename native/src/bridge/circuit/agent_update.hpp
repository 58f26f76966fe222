#pragma once
// The AgentUpdate message built from a circuit's session state.
#include <cstdint>
#include <optional>

#include "core/json.hpp"

namespace zoph {

class Circuit;

// The AgentUpdate blocks, or none when the circuit has no session, no agent id yet or its
// region's RegionHandshake has not been answered.
std::optional<Json> build_agent_update(Circuit& circuit, std::uint64_t extra_control_flags);

}  // namespace zoph
