#pragma once
// Commands of the inventory: folders, items, notecards, giving and offers.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The inventory area's rows of the command table.
std::span<const CommandEntry> inventory_commands();
}  // namespace zoph::commands
