#pragma once
// Ending the resident's session: logout, the wait for the simulator's LogoutReply, and the
// clean-up when the simulator ends the session on its own.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace zoph {

struct AppState;
class Circuit;

inline constexpr std::uint64_t LOGOUT_REPLY_WAIT_MS = 3000;
inline constexpr std::uint64_t LOGOUT_REPLY_POLL_MS = 100;

// Forgets the login (vault, currency session; the logout generation grows by one).
void forget_login(AppState& app);

// The logout: answers an empty text on success or the session error ("No active session",
// "Session not ready"). Emits "disconnected" and leaves the live circuit to
// close_after_logout_reply.
boost::asio::awaitable<std::string> logout_session(std::shared_ptr<AppState> app);

// Waits for the LogoutReply (at most LOGOUT_REPLY_WAIT_MS on the circuit's clock), then shuts
// the circuit down.
boost::asio::awaitable<void> close_after_logout_reply(std::shared_ptr<Circuit> circuit);

// A LogoutReply on the live circuit without a logout in progress: the simulator has ended the
// session, so the core ends it too (tells the page with a "session-lost" of the logged-out kind,
// forgets the login, takes the circuit out and shuts it down). A circuit that is no longer the
// live one (a logout is running) is left to its wait.
// Returns whether it ended the session.
bool end_session_after_logout_reply(AppState& app, const std::shared_ptr<Circuit>& circuit);

inline constexpr std::uint64_t EXIT_LOGOUT_WAIT_MS = 3000;

// The process is ending however it ends (the window closed, forced or not; a signal): a live
// session is logged out, waiting at most EXIT_LOGOUT_WAIT_MS for the request to go and its reply,
// and the session's lines no page wrote are written. Blocks; called off the runtime's threads.
void end_session_before_exit(std::shared_ptr<AppState> app);

}  // namespace zoph
