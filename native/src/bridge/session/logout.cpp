/*
 * Ends the resident's session along three paths: a requested logout, a logout the region reports
 * by itself, and the end of the process. The requested path forgets the login, shuts the side
 * circuits, sends LogoutRequest on the live one and leaves that circuit to a detached wait. The
 * exit path runs the same coroutine from a blocking thread and then watches the circuit's
 * logout_seen flag. When the region ends the session there is no reply to wait for, so the circuit
 * is closed at once. In each case the login is forgotten before the live circuit is shut down.
 */
#include "bridge/session/logout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/stream_relay.hpp"
#include "core/clock.hpp"
#include "bridge/session/session_journal.hpp"
#include "bridge/session/state.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"

namespace zoph {

void forget_login(AppState& app) {
    // The generation grows inside the vault's lock, so a relogin in flight either stored before
    // this point (and is wiped now) or sees the new generation and stores nothing.
    app.credential_vault.clear_for_logout(app.logout_generation);
    {
        // The lock covers the reset alone and is released before the relay streams are dropped.
        std::lock_guard lock(app.currency_mutex);
        app.currency_session.reset();
    }
    // The session's parcel streams end with it: their loopback addresses answer nothing more.
    forget_relay_streams();
}

boost::asio::awaitable<std::string> logout_session(std::shared_ptr<AppState> app) {
    // This comes before the session check, so a call that answers with a session error has still
    // wiped the stored login and raised the logout generation.
    forget_login(*app);
    auto session = require_session(*app);
    if (!session) co_return session.error;
    auto live = session.session->circuit;
    // The live circuit is spared here because it must still carry the LogoutRequest and receive
    // the reply.
    for (auto& c : app->take_all_circuits()) {
        if (c != live) shutdown_circuit(c);
    }
    Json blocks{{"AgentData", Json::array({Json{{"AgentID", session.session->agent_id},
                                                 {"SessionID", session.session->session_id}}})}};
    co_await live->send_message("LogoutRequest", std::move(blocks), true);
    emit_event(std::string(kEventPrefix) + "disconnected", Json::object());
    // Detached, so the caller gets its answer without waiting for the reply. The coroutine's own
    // shared pointer keeps the circuit alive until the wait ends.
    boost::asio::co_spawn(runtime(), close_after_logout_reply(live), boost::asio::detached);
    co_return std::string();
}

boost::asio::awaitable<void> close_after_logout_reply(std::shared_ptr<Circuit> circuit) {
    auto clock = circuit->clock_handle();
    // With the clock at 10000 the wait ends at 13000 at the latest, after polls 100 ms apart.
    std::uint64_t deadline = clock->now_ms() + LOGOUT_REPLY_WAIT_MS;
    {
        ClockTicker ticker(clock);
        while (!circuit->logout_seen.load() && clock->now_ms() < deadline) co_await ticker.sleep(LOGOUT_REPLY_POLL_MS);
    }
    if (diaglog_enabled()) {
        diaglog_write(kCoreLogTag, std::string("logout: closing circuit (LogoutReply ") +
                                       (circuit->logout_seen.load() ? "received" : "not received") + ")");
    }
    // Reached with or without a reply, so a silent region delays the shutdown but cannot prevent
    // it.
    shutdown_circuit(circuit);
}

bool end_session_after_logout_reply(AppState& app, const std::shared_ptr<Circuit>& circuit) {
    if (!circuit || app.current_session() != circuit) return false;
    emit_if_live(circuit.get(), "session-lost", Json{{"reason", "The region logged you out."}, {"kind", kSessionLoggedOut}});
    forget_login(app);
    {
        std::lock_guard lock(app.circuits_mutex);
        remove_circuit_entry(app.circuits, circuit->key());
    }
    app.clear_current_session_if(circuit->key());
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "logout: the region ended the session; closing circuit");
    shutdown_circuit(circuit);
    return true;
}

void end_session_before_exit(std::shared_ptr<AppState> app) {
    auto live = app ? app->current_session() : nullptr;
    if (live) {
        // One deadline serves both waits below: if the request needs 1200 ms to go out, 1800 ms
        // remain for the reply.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_LOGOUT_WAIT_MS);
        // Whether the request went out (an error text of the logout: it did not).
        auto sent = std::make_shared<std::promise<bool>>();
        auto done = sent->get_future();
        // The coroutine may outlive this function when the deadline passes first, so it shares
        // ownership of the app and the promise.
        boost::asio::co_spawn(
            runtime(),
            [app, sent]() -> boost::asio::awaitable<void> {
                bool ok = false;
                // An exception leaves ok false and still reaches set_value, so the waiting thread
                // is released instead of sitting out the deadline.
                try {
                    ok = (co_await logout_session(app)).empty();
                } catch (...) {
                }
                sent->set_value(ok);
            },
            boost::asio::detached);
        // get() runs only once the future is ready; called earlier it could block past the
        // deadline.
        const bool went = done.wait_until(deadline) == std::future_status::ready && done.get();
        while (went && !live->logout_seen.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(LOGOUT_REPLY_POLL_MS));
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, std::string("logout at exit: ") +
                                           (!went                       ? "the request did not go out"
                                            : live->logout_seen.load() ? "LogoutReply received"
                                                                        : "LogoutReply not received"));
    }
    // Outside the branch above, so the chat logs are flushed even with no live session or a null
    // app.
    session_journal().flush_chat_logs();
}

}  // namespace zoph
