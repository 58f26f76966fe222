#pragma once
// The inventory area's commands: notecard, script and animation lists, notecard download, save
// and creation, script items, giving an item and answering an offer.
#include <span>

#include "commands/dispatch.hpp"

namespace zoph::commands {

std::span<const CommandEntry> inventory_commands();

}  // namespace zoph::commands
