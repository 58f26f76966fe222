#pragma once
// Nearby chat, instant messages and typing notices.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"

namespace zoph {

// The line a nearby-chat text becomes: a leading "/" and a number pick the channel and are cut
// from the text. `error` is set (and nothing may be sent) for a channel outside the signed
// 32-bit range, which the grid's field cannot carry.
struct ChatLine {
    std::int64_t channel = 0;
    std::string text;
    std::string error;
};
ChatLine apply_channel_rule(std::string_view message, std::int64_t channel);

// Sends one ImprovedInstantMessage on the live session (reliably) and answers {"ok": true}, or
// fails with the session lookup's error text. An empty `to` and a missing `id` send the nil id.
boost::asio::awaitable<CommandResult> send_instant_message(std::shared_ptr<AppState> app,
                                                           std::optional<std::int64_t> dialog, std::string to,
                                                           std::string text, std::optional<std::string> id,
                                                           bool from_group);

namespace commands {
// The chat area's rows of the command table.
std::span<const CommandEntry> chat_commands();
boost::asio::awaitable<CommandResult> sl_chat_send(Args args);
boost::asio::awaitable<CommandResult> sl_im_send(Args args);
boost::asio::awaitable<CommandResult> sl_send_typing(Args args);
}  // namespace commands

}  // namespace zoph
