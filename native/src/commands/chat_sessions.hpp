#pragma once
// Commands of group and conference chat sessions: joining, leaving, moderation.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The chat_sessions area's rows of the command table.
std::span<const CommandEntry> chat_sessions_commands();
}  // namespace zoph::commands
