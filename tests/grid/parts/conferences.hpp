#pragma once
// The test grid's group and conference chat sessions (the chat part's rows call these).
#include <cstdint>
#include <string>

#include "parts/parts.hpp"

namespace zoph::grid {

// An ImprovedInstantMessage from one resident (named as the grid knows it) to another; the
// bucket is raw bytes.
Json instant_message(SimTurn& turn, const std::string& from, const std::string& to, std::int64_t dialog,
                     const std::string& id, const std::string& text, const std::string& bucket, bool from_group);
// A session line (dialog 15, 16 or 17) of the turn's agent: true when it was handled here.
bool relay_session_line(SimTurn& turn, const Json& message);
// The control line "chatsession close|voice ...".
bool chat_session_control(Simulator& sim, const std::string& line);
// The ChatSessionRequest capability (the session header names the caller).
std::string on_chat_session_request(CapsService& caps, const CapRequest& request);

}  // namespace zoph::grid
