#pragma once
// The event-queue message handler: one message of a region's event queue becomes changes of the
// session state and effects. Runs under the session lock; never waits, never fails.
#include <string_view>

#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;

void dispatch_event_queue_message(Effects& effects, CircuitState& state, std::string_view name, const Json& body);

}  // namespace zoph
