#pragma once
// The chat-log records of the session's lines: the record text ("[YYYY-MM-DD HH:MM] speaker:
// text", local time) and the log names ("Nearby Chat", a group or conference by its session id
// with its title as a heading line, a person by the normalised user name, or by the agent id
// while no user name is known).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

struct ChatLogRecord {
    std::string kind;  // "avatars", "groups" or "local"
    std::string name;
    std::string line;
};

// The longest record a log takes (before line breaks are replaced): a longer message is written
// as several records, each with the message's time and speaker, every one after the first with
// its text starting with kChatLogContinued. The parts' texts, each continuation without that
// mark, joined are the message's text; no character is split.
inline constexpr std::size_t kMaxChatLogRecordBytes = 8192;
inline constexpr std::string_view kChatLogContinued = "\u2026 ";

// What the journal knows besides the line: the names heard ({id, name, userName?, displayName?}
// by lower-case id), the resident's groups (the "group-membership" payload), and the log names
// of people found on earlier lines (by lower-case id).
struct ChatLogNames {
    const std::map<std::string, Json>* names = nullptr;
    const Json* groups = nullptr;
    const std::map<std::string, std::string>* people = nullptr;
};

// "YYYY-MM-DD HH:MM" in the local time zone; the current time for 0.
std::string chat_log_stamp(std::uint64_t ms);
// A user name as a log name: trimmed, lower case, white space runs as ".", no final ".resident".
std::string chat_log_user_name(std::string_view name);

// The record lines of a message: "[stamp] speaker: text", in parts when it is long.
std::vector<std::string> chat_log_record_lines(const Json& message);

// A nearby-chat line's records; none for system lines, prompts and notices, and blank text.
std::vector<ChatLogRecord> chat_log_local_records(const Json& chat);

// An instant-message entry's records ({sessionId, message, participant?, session?}); none for
// blank text. A person's line whose user name is not known yet goes under the agent's id with
// `by_id`, and otherwise gives none with `unnamed` set. A group or conference record comes with
// its title in `title`.
std::vector<ChatLogRecord> chat_log_im_records(const Json& entry, const ChatLogNames& known, bool by_id,
                                               bool* unnamed, std::string* title);

}  // namespace zoph
