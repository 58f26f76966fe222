#pragma once
// Names, profiles, picks, classifieds and private notes: display-name lookups, the
// AgentProfile fetch, the legacy profile and info requests, and saving notes.
#include <span>

#include "commands/dispatch.hpp"

namespace zoph::commands {

std::span<const CommandEntry> profiles_commands();

}  // namespace zoph::commands
