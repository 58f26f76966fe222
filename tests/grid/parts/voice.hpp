#pragma once
// The test grid's voice calls, as the chat sessions (parts/conferences.cpp) hand them out.
#include <string>

#include "core/json.hpp"

namespace zoph::grid {

// The voice channel of a chat session's call, {channel_uri, channel_credentials}: the same each
// time it is asked for that session. Its voice sessions provision with these credentials.
Json voice_call_channel(const std::string& session_id);

}  // namespace zoph::grid
