#include "commands/chat.hpp"

#include <limits>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "core/events.hpp"

namespace zoph {

namespace {

constexpr std::string_view kChannelOutOfRange = "Channel out of range";

bool fits_s32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// The text without leading Unicode white space.
std::string_view trim_leading_ws(std::string_view text) {
    const std::string_view inner = trim_ws(text);
    return inner.empty() ? std::string_view() : text.substr(static_cast<std::size_t>(inner.data() - text.data()));
}

Json agent_data(const SessionIdentity& s) {
    return Json::array({{{"AgentID", s.agent_id}, {"SessionID", s.session_id}}});
}

// The MessageBlock of an outgoing instant message; the sender's name is never filled in.
Json message_block(bool from_group, std::string to, std::int64_t dialog, std::string id, std::string_view text) {
    return Json::array({{{"FromGroup", from_group},
                         {"ToAgentID", std::move(to)},
                         {"ParentEstateID", 0},
                         {"RegionID", kNilId},
                         {"Position", Json::array({0.0, 0.0, 0.0})},
                         {"Offline", 0},
                         {"Dialog", dialog},
                         {"ID", std::move(id)},
                         {"Timestamp", 0},
                         {"FromAgentName", nul_terminated_base64("")},
                         {"Message", variable_text_field(text, 2)},
                         {"BinaryBucket", nul_terminated_base64("")}}});
}

}  // namespace

ChatLine apply_channel_rule(std::string_view message, std::int64_t channel) {
    ChatLine line{channel, std::string(message), {}};
    if (!message.empty() && message[0] == '/') {
        std::size_t end = 1;
        if (end < message.size() && message[end] == '-') ++end;  // the number's sign; "+" is not one
        const std::size_t digits_start = end;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
        if (end > digits_start) {
            // A number too large for the field is refused, never sent on another channel.
            auto number = parse_i64_text(message.substr(1, end - 1));
            line.channel = number ? *number : std::numeric_limits<std::int64_t>::max();
            line.text = std::string(trim_leading_ws(message.substr(end)));
        }
    }
    if (!fits_s32(line.channel)) line.error = kChannelOutOfRange;
    return line;
}

boost::asio::awaitable<CommandResult> send_instant_message(std::shared_ptr<AppState> app,
                                                           std::optional<std::int64_t> dialog, std::string to,
                                                           std::string text, std::optional<std::string> id,
                                                           bool from_group) {
    auto s = require_session(*app);
    if (!s) co_return CommandResult::fail(s.error);
    if (to.empty()) to = std::string(kNilId);
    Json blocks{{"AgentData", agent_data(*s.session)},
                {"MessageBlock", message_block(from_group, std::move(to), dialog.value_or(0),
                                               id ? std::move(*id) : std::string(kNilId), text)}};
    co_await s.session->circuit->send_message("ImprovedInstantMessage", std::move(blocks), true);
    co_return Json{{"ok", true}};
}

namespace commands {

boost::asio::awaitable<CommandResult> sl_chat_send(Args args) {
    const std::string message = args.text("message");
    const std::int64_t channel = args.opt_integer("channel").value_or(0);
    const std::int64_t chat_type = args.opt_integer("chatType").value_or(1);
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // A channel the field cannot hold would reach the grid as another channel, public chat
    // included: the line is refused rather than said where it was not meant to be.
    ChatLine line = apply_channel_rule(message, channel);
    if (!line.error.empty()) co_return CommandResult::fail(line.error);
    Json blocks{{"AgentData", agent_data(*s.session)},
                {"ChatData", Json::array({{{"Message", variable_text_field(line.text, 2)},
                                           {"Type", chat_type},
                                           {"Channel", line.channel}}})}};
    co_await s.session->circuit->send_message("ChatFromViewer", std::move(blocks), true);
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_im_send(Args args) {
    std::string to = args.text("toId");
    std::optional<std::string> id = args.opt_text("imId");
    std::optional<std::int64_t> dialog = args.opt_integer("dialog");
    std::string text = args.text("text");
    const bool from_group = args.opt_flag("fromGroup").value_or(false);
    co_return co_await send_instant_message(args.app(), dialog, std::move(to), std::move(text), std::move(id), from_group);
}

boost::asio::awaitable<CommandResult> sl_send_typing(Args args) {
    std::string to = args.text("toId");
    const bool typing = args.flag("typing");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    Json blocks{{"AgentData", agent_data(*s.session)},
                {"MessageBlock", message_block(false, std::move(to), typing ? 41 : 42, std::string(kNilId), "typing")}};
    // A typing notice is never resent.
    co_await s.session->circuit->send_message("ImprovedInstantMessage", std::move(blocks), false);
    co_return Json{{"ok", true}};
}

}  // namespace commands

namespace commands {

std::span<const CommandEntry> chat_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("sl_chat_send", sl_chat_send),
        async_command("sl_im_send", sl_im_send),
        async_command("sl_send_typing", sl_send_typing),
    };
    return kRows;
}

}  // namespace commands

}  // namespace zoph
