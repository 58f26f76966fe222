#pragma once
// Commands of parcels, access lists, the covenant and the environment.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The land area's rows of the command table.
std::span<const CommandEntry> land_commands();
}  // namespace zoph::commands
