#pragma once
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The links area's rows of the command table.
std::span<const CommandEntry> links_commands();
boost::asio::awaitable<CommandResult> bridge_linkify(Args args);
CommandResult bridge_classify_url(Args& args);
}  // namespace zoph::commands
