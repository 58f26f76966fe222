#pragma once
// The chat room's slice of a circuit's session state, held by value in CircuitState as
// `state.chat`: nearby chat, instant messages, chat sessions and conferences.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "core/json.hpp"

namespace zoph {

// A group or conference chat session: participants (agent id -> moderator, muted).
struct ImSession {
    struct Participant {
        bool is_moderator = false;
        bool muted = false;
    };
    std::map<std::string, Participant> participants;
    bool own_moderator = false;
    std::uint64_t roster_hash = 0;  // fingerprint of the roster last sent to the page
};

struct ChatState {
    std::unordered_map<std::string, std::uint64_t> im_seen;
    std::unordered_map<std::string, Json> chat_sessions;
    // Group and conference sessions: session id -> participants and moderation.
    std::map<std::string, ImSession> im_sessions;
};

}  // namespace zoph
