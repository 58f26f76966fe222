// Commands of the inventory: folders, items, notecards, giving and offers. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/inventory.hpp"

namespace zoph::commands {

std::span<const CommandEntry> inventory_commands() { return {}; }

}  // namespace zoph::commands
