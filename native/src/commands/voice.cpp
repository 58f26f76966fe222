// Commands of voice chat. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/voice.hpp"

namespace zoph::commands {

std::span<const CommandEntry> voice_commands() { return {}; }

}  // namespace zoph::commands
