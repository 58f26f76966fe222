// Commands of news feeds and the destination guide. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/feeds.hpp"

namespace zoph::commands {

std::span<const CommandEntry> feeds_commands() { return {}; }

}  // namespace zoph::commands
