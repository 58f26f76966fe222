#pragma once
// Commands of objects in the region: selection, properties, touching and editing.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The objects area's rows of the command table.
std::span<const CommandEntry> objects_commands();
}  // namespace zoph::commands
