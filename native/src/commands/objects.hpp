#pragma once
// The objects around the agent: the nearby-object list and the object scan, selecting,
// returning, deleting, touching and paying objects, their details, costs and media.
#include <span>

#include "commands/dispatch.hpp"

namespace zoph::commands {
// The objects area's rows of the command table.
std::span<const CommandEntry> objects_commands();
}  // namespace zoph::commands
