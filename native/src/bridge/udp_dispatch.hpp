#pragma once
// The seam between a circuit's receive loop and the simulator message dispatcher: the receiver
// calls dispatch_udp_message under the session mutex and runs the returned effects, one after
// another, after the mutex is released.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "json.hpp"

namespace zoph {

struct CircuitState;
class Circuit;

// Placeholder until the effect executor lands: one follow-up action of a dispatched message.
struct Effect {
    Json value;
};

// Updates the state from one decoded message and returns its effects in order. No waits.
std::vector<Effect> dispatch_udp_message(CircuitState& state, const Json& message);

// Carries out one effect for the circuit; no lock is held by the caller.
boost::asio::awaitable<void> apply_effect(const Effect& effect, std::shared_ptr<Circuit> circuit);

}  // namespace zoph
