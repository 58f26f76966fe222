// Commands of the avatar: movement, sitting, animations, the radar and the outfit. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/avatar.hpp"

namespace zoph::commands {

std::span<const CommandEntry> avatar_commands() { return {}; }

}  // namespace zoph::commands
