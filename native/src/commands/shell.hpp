#pragma once
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The shell area's rows of the command table.
std::span<const CommandEntry> shell_commands();
CommandResult set_close_guard(Args& args);
CommandResult confirm_close(Args& args);
CommandResult cancel_close(Args& args);
boost::asio::awaitable<CommandResult> bridge_log(Args args);
boost::asio::awaitable<CommandResult> bridge_log_path(Args args);
}  // namespace zoph::commands
