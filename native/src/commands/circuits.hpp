/*
 * Declares the coroutine bodies that open, use, retarget and close simulator circuits, and the row
 * list through which the command table reaches them; each takes its Args by value.
 */
#pragma once
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The circuits area's rows of the command table.
std::span<const CommandEntry> circuits_commands();
boost::asio::awaitable<CommandResult> sl_start_session(Args args);
boost::asio::awaitable<CommandResult> sl_open_circuit(Args args);
boost::asio::awaitable<CommandResult> sl_send(Args args);
boost::asio::awaitable<CommandResult> sl_send_raw(Args args);
boost::asio::awaitable<CommandResult> sl_retarget(Args args);
boost::asio::awaitable<CommandResult> sl_close_circuit(Args args);
}  // namespace zoph::commands
