#pragma once
// Commands of groups, group invitations and notices, friendship and teleport offers, and the
// answers to script prompts. Each sends one message (or a few) on the live circuit reliably and
// answers as soon as it is handed over; what the grid answers arrives later as events.
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "commands/dispatch.hpp"

namespace zoph::commands {

// At most this many invitees go into one InviteGroupRequest (the codec's variable-block limit).
inline constexpr std::size_t kInviteesPerMessage = 255;

// The groups area's rows of the command table.
std::span<const CommandEntry> groups_commands();

// Friendship and teleport offers: {"ok": true}.
boost::asio::awaitable<CommandResult> sl_offer_friendship(Args args);        // toId, message: IM dialog 38
boost::asio::awaitable<CommandResult> sl_send_teleport_request(Args args);   // toId, message: IM dialog 26
boost::asio::awaitable<CommandResult> sl_decline_teleport_offer(Args args);  // toId, lureId: IM dialog 24
boost::asio::awaitable<CommandResult> sl_send_teleport_offer(Args args);     // toId, message: StartLure

// Script prompts: {"ok": true}.
boost::asio::awaitable<CommandResult> sl_reply_script_dialog(Args args);      // objectId, chatChannel, buttonIndex, buttonLabel
boost::asio::awaitable<CommandResult> sl_reply_script_permission(Args args);  // taskId, itemId, questions

// Groups.
boost::asio::awaitable<CommandResult> sl_group_invite(Args args);               // {"ok", "invited"}
boost::asio::awaitable<CommandResult> sl_group_invitation_respond(Args args);   // {"ok", "sent"}
boost::asio::awaitable<CommandResult> sl_group_join(Args args);
boost::asio::awaitable<CommandResult> sl_group_leave(Args args);
boost::asio::awaitable<CommandResult> sl_group_activate(Args args);
boost::asio::awaitable<CommandResult> sl_group_save_title(Args args);
boost::asio::awaitable<CommandResult> sl_group_request_titles(Args args);
boost::asio::awaitable<CommandResult> sl_group_notices_request(Args args);
boost::asio::awaitable<CommandResult> sl_group_notice_request(Args args);

}  // namespace zoph::commands
