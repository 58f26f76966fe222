// Commands of the world map, teleports and landmarks. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/map.hpp"

namespace zoph::commands {

std::span<const CommandEntry> map_commands() { return {}; }

}  // namespace zoph::commands
