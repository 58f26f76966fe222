#pragma once
#include "commands/dispatch.hpp"

namespace zoph::commands {
boost::asio::awaitable<CommandResult> bridge_linkify(Args args);
CommandResult bridge_classify_url(Args& args);
}  // namespace zoph::commands
