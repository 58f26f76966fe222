#pragma once
// A command's answer of what a room's operation came to: its value, or its error text.
#include <utility>

#include "commands/dispatch.hpp"
#include "core/outcome.hpp"

namespace zoph::commands {

inline CommandResult answer(Outcome<Json> outcome) {
    if (!outcome) return CommandResult::fail(std::move(outcome.error));
    return CommandResult(std::move(*outcome));
}

}  // namespace zoph::commands
