// Commands of the balance, payments, currency purchase and abuse reports. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/money.hpp"

namespace zoph::commands {

std::span<const CommandEntry> money_commands() { return {}; }

}  // namespace zoph::commands
