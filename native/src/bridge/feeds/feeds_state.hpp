#pragma once
// The feeds room's slice of a circuit's session state, held by value in CircuitState as
// `state.feeds`: news feeds and the destination guide.
// Plain data (core/ and codec/ only), guarded by the session mutex.

namespace zoph {

struct FeedsState {
};

}  // namespace zoph
