#pragma once
// Commands of friends, calling cards, the mute list, people search and blocks.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The people area's rows of the command table.
std::span<const CommandEntry> people_commands();
}  // namespace zoph::commands
