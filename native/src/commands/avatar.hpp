#pragma once
// The avatar's commands: posture and location queries, walking, the direction keys, flying,
// sitting on the ground or on an object, and standing up.
#include <boost/asio/awaitable.hpp>
#include <span>

#include "commands/dispatch.hpp"

namespace zoph::commands {

std::span<const CommandEntry> avatar_commands();

CommandResult sl_avatar_state(Args& args);
CommandResult sl_current_slurl(Args& args);
boost::asio::awaitable<CommandResult> sl_walk_to(Args args);
boost::asio::awaitable<CommandResult> sl_stop_movement(Args args);
boost::asio::awaitable<CommandResult> sl_move_control(Args args);
boost::asio::awaitable<CommandResult> sl_set_flying(Args args);
boost::asio::awaitable<CommandResult> sl_sit_ground(Args args);
boost::asio::awaitable<CommandResult> sl_stand_up(Args args);
boost::asio::awaitable<CommandResult> sl_object_sit(Args args);

}  // namespace zoph::commands
