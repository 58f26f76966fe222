#pragma once
// Commands of the login and the session's lifecycle.
#include "commands/dispatch.hpp"

namespace zoph::commands {
// The login area's rows of the command table.
std::span<const CommandEntry> login_commands();
boost::asio::awaitable<CommandResult> bridge_login(Args args);
boost::asio::awaitable<CommandResult> bridge_relogin(Args args);
boost::asio::awaitable<CommandResult> sl_logout(Args args);
boost::asio::awaitable<CommandResult> sl_network_changed(Args args);
boost::asio::awaitable<CommandResult> sl_session_snapshot(Args args);
boost::asio::awaitable<CommandResult> sl_session_note(Args args);
boost::asio::awaitable<CommandResult> sl_set_max_maturity(Args args);
boost::asio::awaitable<CommandResult> sl_set_radar_alerts(Args args);
boost::asio::awaitable<CommandResult> sl_set_data_saver(Args args);
}  // namespace zoph::commands
