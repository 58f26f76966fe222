#pragma once
// Commands of the world map, teleports and landmarks.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The map area's rows of the command table.
std::span<const CommandEntry> map_commands();
}  // namespace zoph::commands
