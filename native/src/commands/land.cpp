// Commands of parcels, access lists, the covenant and the environment. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/land.hpp"

namespace zoph::commands {

std::span<const CommandEntry> land_commands() { return {}; }

}  // namespace zoph::commands
