#pragma once
// Commands of news feeds and the destination guide.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The feeds area's rows of the command table.
std::span<const CommandEntry> feeds_commands();

boost::asio::awaitable<CommandResult> bridge_feed(Args args);
boost::asio::awaitable<CommandResult> bridge_destinations(Args args);
}  // namespace zoph::commands
