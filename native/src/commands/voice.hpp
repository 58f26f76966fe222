#pragma once
// Commands of voice chat.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The voice area's rows of the command table.
std::span<const CommandEntry> voice_commands();
}  // namespace zoph::commands
