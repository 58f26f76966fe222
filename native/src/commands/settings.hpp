#pragma once
// Commands of the settings file: the front end's storage, read and written whole.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The settings area's rows of the command table.
std::span<const CommandEntry> settings_commands();
CommandResult settings_load(Args& args);
CommandResult settings_save(Args& args);
}  // namespace zoph::commands
