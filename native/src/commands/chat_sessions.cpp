// Commands of group and conference chat sessions: starting a conference, inviting, answering an
// invitation or leaving, moderating text. Each is one ChatSessionRequest; the session's own
// events come back through the event queue.
#include "commands/chat_sessions.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/http/chat_session_request.hpp"

namespace zoph::commands {

namespace {

// The shared path of the handlers below: it forwards one request and turns its outcome into a
// value or an error text. `args` is a reference, which holds because each handler awaits this call
// at once and keeps its own Args in its coroutine frame. Started without awaiting, it could
// outlive them. The strings and the list are taken by value and moved onward.
boost::asio::awaitable<CommandResult> request(Args& args, std::string method, std::string session_id,
                                              std::vector<std::string> agent_ids,
                                              std::optional<ChatSessionMute> mute = std::nullopt) {
    auto answer = co_await chat_session_request(args.app(), std::move(method), std::move(session_id),
                                                std::move(agent_ids), std::move(mute));
    if (!answer) co_return CommandResult::fail(answer.error);
    // Reached only when the request succeeded, so the value is present and can be moved out.
    co_return std::move(*answer);
}

// Accepting and declining differ only in the method text; neither names any agents, so the list is
// empty.
boost::asio::awaitable<CommandResult> sl_chat_session_accept(Args args) {
    std::string session_id = args.text("sessionId");
    co_return co_await request(args, "accept invitation", std::move(session_id), {});
}

boost::asio::awaitable<CommandResult> sl_chat_session_decline(Args args) {
    std::string session_id = args.text("sessionId");
    co_return co_await request(args, "decline invitation", std::move(session_id), {});
}

// The caller supplies a temporary id, which travels in the place where the other commands put the
// id of an existing session.
boost::asio::awaitable<CommandResult> sl_chat_session_start_conference(Args args) {
    std::string temp_id = args.text("tempSessionId");
    std::vector<std::string> agent_ids = args.text_list("agentIds");
    co_return co_await request(args, "start conference", std::move(temp_id), std::move(agent_ids));
}

// Same shape as starting a conference, but the id names the session the agents are invited to.
boost::asio::awaitable<CommandResult> sl_chat_session_invite(Args args) {
    std::string session_id = args.text("sessionId");
    std::vector<std::string> agent_ids = args.text_list("agentIds");
    co_return co_await request(args, "invite", std::move(session_id), std::move(agent_ids));
}

// The agent concerned goes into the mute record, not the agent list, which stays empty. The flag
// is passed as given, so false travels as an explicit value and is different from the absent
// record the other commands send.
boost::asio::awaitable<CommandResult> sl_chat_session_moderate(Args args) {
    std::string session_id = args.text("sessionId");
    std::string agent_id = args.text("agentId");
    const bool mute = args.flag("muteText");
    co_return co_await request(args, "mute update", std::move(session_id), {},
                               ChatSessionMute{std::move(agent_id), mute});
}

}  // namespace

// The handlers are local to this source, so this table is how the dispatcher reaches them. Its
// static storage keeps the returned span valid.
std::span<const CommandEntry> chat_sessions_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("sl_chat_session_accept", sl_chat_session_accept),
        async_command("sl_chat_session_decline", sl_chat_session_decline),
        async_command("sl_chat_session_start_conference", sl_chat_session_start_conference),
        async_command("sl_chat_session_invite", sl_chat_session_invite),
        async_command("sl_chat_session_moderate", sl_chat_session_moderate),
    };
    return kRows;
}

}  // namespace zoph::commands
