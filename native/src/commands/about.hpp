#pragma once
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The about area's rows of the command table.
std::span<const CommandEntry> about_commands();
boost::asio::awaitable<CommandResult> bridge_health(Args args);
boost::asio::awaitable<CommandResult> bridge_version(Args args);
CommandResult app_distribution(Args& args);
}  // namespace zoph::commands
