#pragma once
// The AgentUpdate message built from a circuit's agent state, and the agent control flags it
// carries. The simulator learns the avatar's heading, camera and held controls only from it.
#include <atomic>
#include <cstdint>
#include <optional>

#include "codec/outgoing.hpp"
#include "core/json.hpp"

namespace zoph {

class Circuit;

// Bits of AgentUpdate.ControlFlags (kept and combined as 64-bit values).
inline constexpr std::uint64_t AT_POS = 0x1;
inline constexpr std::uint64_t AT_NEG = 0x2;
inline constexpr std::uint64_t LEFT_POS = 0x4;
inline constexpr std::uint64_t LEFT_NEG = 0x8;
inline constexpr std::uint64_t FLY = 0x2000;
inline constexpr std::uint64_t STOP = 0x4000;
inline constexpr std::uint64_t FINISH_ANIM = 0x8000;
inline constexpr std::uint64_t STAND_UP = 0x10000;
inline constexpr std::uint64_t SIT_ON_GROUND = 0x20000;

// The AgentUpdate, or none when the circuit has no session state, no agent id yet or its region's
// RegionHandshake has not arrived. ControlFlags = extra | the persistent control bits | FLY while
// flying; a coordinate that is not finite is sent as 0.
std::optional<outgoing::AgentUpdate> build_agent_update(Circuit& circuit, std::uint64_t extra_control_flags);

// The data-saver preference (set by its command with the session preferences, read here without a
// lock): a shorter draw distance while it is on.
extern std::atomic<bool> DATA_SAVER;

// A rotation as [x, y, z, w]; each non-finite element is null.
Json rotation_json(double x, double y, double z, double w);

}  // namespace zoph
