#pragma once
// The simulator message dispatcher's frame. dispatch_udp_message (bridge/dispatch/udp_dispatch.hpp)
// selects an arm by the message name from the rows every room answers (bridge/arm.hpp).
#include <string_view>

#include "bridge/arm.hpp"

namespace zoph {

// The JSON arm of a message name (exact, case-sensitive), or null for a name without one (or
// whose arm reads the message as received).
DispatchArm find_dispatch_arm(std::string_view name);

}  // namespace zoph
