#pragma once
// The map room's slice of a circuit's session state, held by value in CircuitState as
// `state.map`: teleports, region crossing, the world map and landmarks.
// Plain data (core/ and codec/ only), guarded by the session mutex.

namespace zoph {

struct MapState {
};

}  // namespace zoph
