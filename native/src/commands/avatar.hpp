#pragma once
// Commands of the avatar: movement, sitting, animations, the radar and the outfit.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The avatar area's rows of the command table.
std::span<const CommandEntry> avatar_commands();
}  // namespace zoph::commands
