#include "commands/chat.hpp"

#include <limits>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/text.hpp"
#include "core/outcome.hpp"
#include "core/events.hpp"

namespace zoph {

namespace {

constexpr std::string_view kChannelOutOfRange = "Channel out of range";

// The longest text one chat line or instant message carries: a simulator keeps the first 1,023
// bytes of a message's text and drops the rest without a word. A longer line or message goes in
// parts of at most this many bytes, each ending on a character boundary (after a blank where one
// is near), in order, up to kMaxTextBytes in all; a longer one still is refused in words, never cut.
constexpr std::size_t kPartBytes = 1023;
constexpr std::size_t kMaxTextBytes = 16368;

std::string grouped_digits(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The parts a text is sent in (at most `limit` bytes in all), or the refusal.
Outcome<std::vector<std::string_view>> text_parts(std::string_view text, std::size_t limit) {
    if (text.size() > limit)
        return Outcome<std::vector<std::string_view>>::fail("Message too long: " + grouped_digits(text.size()) +
                                                            " bytes, and at most " + grouped_digits(limit) +
                                                            " can be sent at once.");
    return Outcome<std::vector<std::string_view>>::ok(split_text(text, kPartBytes));
}

bool fits_s32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// The text without leading Unicode white space.
std::string_view trim_leading_ws(std::string_view text) {
    const std::string_view inner = trim_ws(text);
    return inner.empty() ? std::string_view() : text.substr(static_cast<std::size_t>(inner.data() - text.data()));
}

// An outgoing instant message from the session's agent; the sender's name is never filled in.
outgoing::ImprovedInstantMessage instant_message(const SessionIdentity& s, bool from_group, std::string_view to,
                                                 std::int64_t dialog, std::string_view id, std::string_view text) {
    outgoing::ImprovedInstantMessage m;
    m.agent = outgoing::AgentData::of(s.agent_id, s.session_id);
    m.from_group = from_group;
    m.to_agent_id = uuid_bytes(to);
    m.dialog = static_cast<std::uint8_t>(dialog);
    m.id = uuid_bytes(id);
    m.message = std::string(text);
    return m;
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
    const std::string_view im_id = id ? std::string_view(*id) : kNilId;
    // A message to a resident or into a session goes whole, in parts when it is long; an offer,
    // a request or an answer carries its text in one message.
    const std::int64_t kind = dialog.value_or(0);
    auto parts = text_parts(text, kind == 0 || kind == 17 ? kMaxTextBytes : kPartBytes);
    if (!parts) co_return CommandResult::fail(parts.error);
    for (std::string_view part : *parts) {
        const outgoing::Message message = instant_message(*s.session, from_group, to, kind, im_id, part);
        s.session->circuit->send_message_now(message, true);
    }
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
    auto parts = text_parts(line.text, kMaxTextBytes);
    if (!parts) co_return CommandResult::fail(parts.error);
    for (std::string_view part : *parts) {
        outgoing::ChatFromViewer chat;
        chat.agent = outgoing::AgentData::of(s.session->agent_id, s.session->session_id);
        chat.message = std::string(part);
        chat.type = static_cast<std::uint8_t>(chat_type);
        chat.channel = static_cast<std::int32_t>(line.channel);
        const outgoing::Message said = std::move(chat);
        s.session->circuit->send_message_now(said, true);
    }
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
    // A typing notice is never resent.
    const outgoing::Message notice = instant_message(*s.session, false, to, typing ? 41 : 42, kNilId, "typing");
    s.session->circuit->send_message_now(notice, false);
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
