#pragma once
// The voice room's slice of a circuit's session state, held by value in CircuitState as
// `state.voice`: voice provisioning, signalling and neighbour regions.
// Plain data (core/ and codec/ only), guarded by the session mutex.

namespace zoph {

struct VoiceState {
};

}  // namespace zoph
