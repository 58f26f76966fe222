// Commands of friends, calling cards, the mute list, people search and blocks. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/people.hpp"

namespace zoph::commands {

std::span<const CommandEntry> people_commands() { return {}; }

}  // namespace zoph::commands
