// Commands of profiles, picks, classifieds and notes. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/profiles.hpp"

namespace zoph::commands {

std::span<const CommandEntry> profiles_commands() { return {}; }

}  // namespace zoph::commands
