// Commands of groups, group chat membership, invitations, group notices and presence. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/groups.hpp"

namespace zoph::commands {

std::span<const CommandEntry> groups_commands() { return {}; }

}  // namespace zoph::commands
