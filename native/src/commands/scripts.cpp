// Commands of scripts, animations and the animation overrider. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/scripts.hpp"

namespace zoph::commands {

std::span<const CommandEntry> scripts_commands() { return {}; }

}  // namespace zoph::commands
