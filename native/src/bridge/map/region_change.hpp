#pragma once
// Following the agent to another place. The UDP arms and the event-queue handlers of region
// crossings and teleport outcomes read their own road's fields and then share these steps: the
// address check, the simulator switch, the per-region reset and the events. Everything runs
// under the session lock and only appends effects.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;

// Where a crossing or a teleport's arrival takes the circuit, as either road announced it.
struct RegionMove {
    std::string sim_ip;          // "" names no other simulator
    std::uint16_t sim_port = 0;  // the low 16 bits of what was announced
    std::string seed;            // the new region's seed capability ("" for none)
    std::string handle_text;     // the region handle as decimal text ("" when absent)
};

// CrossedRegion. An unusable announced address changes nothing; without a position the stored
// one stays.
void region_crossed(CircuitState& state, const RegionMove& move, std::optional<std::array<double, 3>> position,
                    Effects& out);
// TeleportFinish: the move, the arrival reset and "teleport-finish".
void teleport_finished(CircuitState& state, const RegionMove& move, Effects& out);
// TeleportFailed with its reason; `source` is "udp" or "eq".
void teleport_refused(CircuitState& state, std::string_view reason, std::string_view source, Effects& out);

// Every ending of a teleport or crossing: no target, and news of it, so a wait for news ends.
void end_teleport(CircuitState& state);

// An announced simulator port: the low 16 bits of a non-negative number, else 0.
std::uint16_t announced_port(const Json* value);

// The circuit's grid square of a region handle's decimal text, or none (a zero column or row).
std::optional<std::pair<std::uint64_t, std::uint64_t>> move_grid(const RegionMove& move);

}  // namespace zoph
