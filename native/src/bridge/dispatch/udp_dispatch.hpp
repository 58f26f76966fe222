#pragma once
// The seam between a circuit's receive loop and the simulator message dispatcher: the receiver
// calls dispatch_udp_message under the session mutex and runs the returned effects, one after
// another, with apply_effect (bridge/effects.hpp) after the mutex is released.
#include "bridge/effect.hpp"
#include "codec/view.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;

// Updates the state from one decoded message and returns its effects in order. No waits.
Effects dispatch_udp_message(CircuitState& state, const Json& message);
// The same for a message as received: the JSON form is made only for an arm that reads it.
Effects dispatch_udp_message(CircuitState& state, const MessageView& message);

}  // namespace zoph
