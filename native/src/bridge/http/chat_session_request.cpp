/*
 * Builds an LLSD request for a chat session and posts it to the ChatSessionRequest capability of
 * the live circuit. The coroutine first collects what depends on the session (circuit, capability
 * address, session id), then resolves and pins the target address, and only then runs the request.
 * Each failure on the way returns as a failed Outcome with a readable message.
 */
#include "bridge/http/chat_session_request.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/session/state.hpp"
#include "codec/llsd.hpp"

namespace zoph {

// Every caller-supplied string passes through llsd_escape, so characters such as < or & cannot
// break the markup.
std::string chat_session_request_body(std::string_view method, std::string_view session_id,
                                      const std::vector<std::string>& agent_ids,
                                      const std::optional<ChatSessionMute>& mute) {
    std::string body = "<?xml version=\"1.0\"?><llsd><map><key>method</key><string>";
    body += llsd_escape(method);
    body += "</string>";
    if (!session_id.empty()) {
        body += "<key>session-id</key><uuid>";
        body += llsd_escape(session_id);
        body += "</uuid>";
    }
    // The agent list takes precedence: when both are given, the mute pair is left out, as there is
    // only one `params` entry.
    if (!agent_ids.empty()) {
        body += "<key>params</key><array>";
        for (const auto& id : agent_ids) {
            // Blank ids are skipped one by one, so a list holding only empty strings still writes
            // an empty array.
            if (id.empty()) continue;
            body += "<uuid>";
            body += llsd_escape(id);
            body += "</uuid>";
        }
        body += "</array>";
    } else if (mute) {
        body += "<key>params</key><map><key>agent_id</key><uuid>";
        body += llsd_escape(mute->first);
        body += "</uuid><key>mute_info</key><map><key>text</key><boolean>";
        body += mute->second ? "1" : "0";
        body += "</boolean></map></map>";
    }
    body += "</map></llsd>";
    return body;
}

// Parameters are taken by value because the coroutine outlives the call expression; references
// could dangle at the first suspension.
boost::asio::awaitable<Outcome<Json>> chat_session_request(std::shared_ptr<AppState> app, std::string method,
                                                           std::string session_id, std::vector<std::string> agent_ids,
                                                           std::optional<ChatSessionMute> mute) {
    using R = Outcome<Json>;
    auto circuit = app ? app->current_session() : nullptr;
    if (!circuit) co_return R::fail("No active session");
    auto url = circuit->cap_url("ChatSessionRequest");
    if (!url) co_return R::fail("ChatSessionRequest capability unavailable");
    HttpRequest req;
    req.method = "POST";
    req.url = *url;
    req.body = chat_session_request_body(method, session_id, agent_ids, mute);
    req.content_type = "application/llsd+xml";
    if (auto ids = circuit->session_ids(); ids && !ids->second.empty())
        req.headers.emplace_back("X-SecondLife-Session-ID", ids->second);
    req.timeout = std::chrono::seconds(30);
    req.user_agent = app->user_agent;
    std::string no_sim_ip;
    // Resolved before the request is run, so that the connection goes to the address obtained here
    // and not to a second lookup.
    auto pinned = co_await resolve_pinned_address(*url, no_sim_ip);
    req.pin = pinned.first;
    req.block_private_targets = true;
    auto outcome = co_await execute_http_request(std::move(req));
    if (!outcome) co_return R::fail(outcome.error);
    // The grid refuses (a caller who is no moderator, an unknown session) with an error status
    // and an LLSD body: that is a failure, not an answer.
    if (outcome->status < 200 || outcome->status > 299)
        co_return R::fail("ChatSessionRequest failed (HTTP " + std::to_string(outcome->status) + ")");
    auto decoded = decode_response_body(outcome->body, outcome->content_type);
    co_return R::ok(decoded.ok ? std::move(decoded.value) : Json());
}

}  // namespace zoph
