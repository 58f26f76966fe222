// Commands of objects in the region: selection, properties, touching and editing. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/objects.hpp"

namespace zoph::commands {

std::span<const CommandEntry> objects_commands() { return {}; }

}  // namespace zoph::commands
