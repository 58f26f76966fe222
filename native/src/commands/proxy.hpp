#pragma once
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The proxy area's rows of the command table.
std::span<const CommandEntry> proxy_commands();
// One HTTP request on the page's behalf through the core's executor and guard.
boost::asio::awaitable<CommandResult> bridge_proxy(Args args);
}  // namespace zoph::commands
