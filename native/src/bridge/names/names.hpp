#pragma once
// The circuit's name cache and the radar notices that wait for a name. Every function that takes
// the circuit state expects its caller to hold the circuit's session mutex.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/effect.hpp"
#include "bridge/names/display_names.hpp"
#include "bridge/names/profile_fetch.hpp"
#include "bridge/names/profile_requests.hpp"

namespace zoph {

struct CircuitState;

// The name stored for exactly that id text (no case folding), or null. Valid while the lock is held.
const std::string* cached_name(const CircuitState& state, std::string_view id);
// Stores the name (untrimmed) and answers true when it is new or changed; an empty id or a
// blank name changes nothing.
bool cache_name(CircuitState& state, std::string_view id, std::string_view name);
// Stores the name only when the id has none yet (and the id is not empty, the name not blank).
void cache_name_if_absent(CircuitState& state, std::string_view id, std::string_view name);

// Emit "chat" of kind "radar": "entered radar range (N m)." or "left radar range.".
Effect build_radar_chat_line(std::string_view id, std::string_view name, bool left, std::optional<double> distance,
                             std::uint64_t timestamp_ms);
// With alerts on: the "entered" lines of the pending notices whose names are now cached (the
// others stay queued, in order). With alerts off: empties the queue.
Effects take_ready_radar_notices(CircuitState& state, bool alerts_on);

}  // namespace zoph
