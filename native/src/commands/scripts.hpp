#pragma once
// Commands of scripts, animations and the animation overrider.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The scripts area's rows of the command table.
std::span<const CommandEntry> scripts_commands();
}  // namespace zoph::commands
