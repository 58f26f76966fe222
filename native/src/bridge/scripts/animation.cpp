/*
 * Checks the session and then the animation id before anything is sent, so a failure of either
 * check returns an error with no message sent. Both coroutines then await AgentAnimation messages
 * on the session's circuit and answer with the normalised id rather than the caller's text.
 */
#include "bridge/scripts/animation.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/avatar/avatar.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace asio = boost::asio;

// The reason for a refusal is dropped here; the callers put their own error text in its place.
std::optional<std::string> normalize_animation_id(std::string_view text) {
    auto id = parse_required_id(text, "animation");
    if (!id) return std::nullopt;
    return std::move(*id);
}

asio::awaitable<Outcome<Json>> send_agent_animation(std::shared_ptr<AppState> app, std::string asset_id, bool start) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    auto id = normalize_animation_id(asset_id);
    if (!id) co_return Outcome<Json>::fail("Invalid animation asset");
    co_await s.session->circuit->send_message(
        "AgentAnimation", agent_animation_blocks(s.session->agent_id, s.session->session_id, *id, start), true);
    co_return Outcome<Json>::ok(Json{{"assetId", *id}, {"ok", true}, {"started", start}});
}

asio::awaitable<Outcome<Json>> apply_stand_animation(std::shared_ptr<AppState> app, std::string asset_id) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<Json>::fail(s.error);
    auto id = normalize_animation_id(asset_id);
    if (!id) co_return Outcome<Json>::fail("Invalid animation asset");
    const auto& who = *s.session;
    // The stop is awaited before the start is issued. This order also matters when the given id is
    // the stock stand itself: the start then comes last.
    co_await who.circuit->send_message(
        "AgentAnimation", agent_animation_blocks(who.agent_id, who.session_id, STAND_ANIMATION_ID, false), true);
    co_await who.circuit->send_message("AgentAnimation",
                                       agent_animation_blocks(who.agent_id, who.session_id, *id, true), true);
    co_return Outcome<Json>::ok(Json{{"assetId", *id}, {"ok", true}});
}

}  // namespace zoph
