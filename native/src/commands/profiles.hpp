#pragma once
// Commands of profiles, picks, classifieds and notes.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The profiles area's rows of the command table.
std::span<const CommandEntry> profiles_commands();
}  // namespace zoph::commands
