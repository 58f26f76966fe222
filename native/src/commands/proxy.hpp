#pragma once
#include "commands/dispatch.hpp"

namespace zoph::commands {
// One HTTP request on the page's behalf through the core's executor and guard.
boost::asio::awaitable<CommandResult> bridge_proxy(Args args);
}  // namespace zoph::commands
