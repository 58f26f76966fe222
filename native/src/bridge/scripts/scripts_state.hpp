#pragma once
// The scripts room's slice of a circuit's session state, held by value in CircuitState as
// `state.scripts`: scripts, LSL syntax and formatting, animation playback and overrider import.
// Plain data (core/ and codec/ only), guarded by the session mutex.

namespace zoph {

struct ScriptsState {
};

}  // namespace zoph
