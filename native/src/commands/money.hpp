#pragma once
// Commands of the balance, payments, currency purchase and abuse reports.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The money area's rows of the command table.
std::span<const CommandEntry> money_commands();
}  // namespace zoph::commands
