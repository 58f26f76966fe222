// Commands of group and conference chat sessions: joining, leaving, moderation. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/chat_sessions.hpp"

namespace zoph::commands {

std::span<const CommandEntry> chat_sessions_commands() { return {}; }

}  // namespace zoph::commands
