#pragma once
// The region's ChatSessionRequest capability: starting, joining, leaving, inviting to and
// moderating group and conference chat sessions. What the other participants see comes back
// later through the event queue; this is only the request and its direct answer.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;

// One participant's text moderation: agent id, mute (true) or allow (false).
using ChatSessionMute = std::pair<std::string, bool>;

// The LLSD XML body: method, session-id (unless empty), then the agent ids as a list when there
// are any, else the mute pair as a map when given, else nothing.
std::string chat_session_request_body(std::string_view method, std::string_view session_id,
                                      const std::vector<std::string>& agent_ids,
                                      const std::optional<ChatSessionMute>& mute);

// Posts the request to the live session's capability and answers the decoded reply (null when
// the body is neither JSON nor LLSD), or an error: no session, no capability, the executor's
// error, or a status outside 200-299.
boost::asio::awaitable<Outcome<Json>> chat_session_request(std::shared_ptr<AppState> app, std::string method,
                                                           std::string session_id, std::vector<std::string> agent_ids,
                                                           std::optional<ChatSessionMute> mute);

}  // namespace zoph
