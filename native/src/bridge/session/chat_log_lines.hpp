#pragma once
// The chat-log records of the session's own lines, as the page's chat-log writer makes them: the
// same record text ("[YYYY-MM-DD HH:MM] speaker: text", local time), the same log names
// ("Nearby Chat", a group or conference by its session id with its title as a heading line, a
// person by the normalised user name, or by the agent id while no user name is known), so that a
// line the core writes because no page did lands where the page would have put it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

struct ChatLogRecord {
    std::string kind;  // "avatars", "groups" or "local"
    std::string name;
    std::string line;
};

// What the journal knows besides the line: the names heard ({id, name, userName?, displayName?}
// by lower-case id) and the resident's groups (the "group-membership" payload).
struct ChatLogNames {
    const std::map<std::string, Json>* names = nullptr;
    const Json* groups = nullptr;
};

// "YYYY-MM-DD HH:MM" in the local time zone; the current time for 0.
std::string chat_log_stamp(std::uint64_t ms);
// A user name as a log name: trimmed, lower case, white space runs as ".", no final ".resident".
std::string chat_log_user_name(std::string_view name);

// A nearby-chat line's record; none for system lines, prompts and notices, and blank text.
std::optional<ChatLogRecord> chat_log_local_record(const Json& chat);

// An instant-message entry's record ({sessionId, message, participant?, session?}); none for
// blank text. A group or conference record comes with its title in `title`.
std::optional<ChatLogRecord> chat_log_im_record(const Json& entry, const ChatLogNames& known, std::string* title);

}  // namespace zoph
