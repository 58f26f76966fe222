#pragma once
// Commands of groups, group chat membership, invitations, group notices and presence.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The groups area's rows of the command table.
std::span<const CommandEntry> groups_commands();
}  // namespace zoph::commands
