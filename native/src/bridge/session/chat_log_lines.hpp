#pragma once
// The chat-log records of the session's lines: the record text ("[YYYY-MM-DD HH:MM] speaker:
// text", local time) and the log names ("Nearby Chat", a group or conference by its session id
// with its title as a heading line, a person by the normalised user name, or by the agent id
// while no user name is known); and the bound on what one speaker writes to one log.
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
    std::string from;  // who said it: the speaker's id, else the name ("" for a heading or a note)
};

// A record holds no control character but tab and no mark or override of writing direction, so
// that printing a log cannot drive a terminal or turn a line around: CR and LF become U+00A6 (as
// they always did), every other such character its code as "<U+XXXX>" (ESC is "<U+001B>"),
// which the history reader turns back in a message's text. Bytes that are no UTF-8 become U+FFFD.
std::string chat_log_safe_text(std::string_view text);
// The marks, embeddings, overrides and isolates of writing direction.
bool is_direction_control(char32_t cp);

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
// A user name as a log name: lower case, the single blanks between its words as "." and no final
// ".resident". A name of another form (blanks at its ends or in runs, blanks that are not plain
// spaces, or blanks beside a dot) stays as it came but for the letter case, so that the file name
// (which carries a digest for a name it trims) keeps it apart from the name it resembles.
std::string chat_log_user_name(std::string_view name);

// The record lines of a message: "[stamp] speaker: text", in parts when it is long, in their
// record form; the colon of a ": " inside the speaker's name is written "<U+003A>", so that the
// name cannot end early and pass the rest of it off as another speaker's line.
std::vector<std::string> chat_log_record_lines(const Json& message);

// A nearby-chat line's records; none for system lines, prompts and notices, and blank text.
std::vector<ChatLogRecord> chat_log_local_records(const Json& chat);

// An instant-message entry's records ({sessionId, message, participant?, session?}); none for
// blank text. A person's line whose user name is not known yet goes under the agent's id with
// `by_id`, and otherwise gives none with `unnamed` set. A group or conference record comes with
// its title in `title`.
std::vector<ChatLogRecord> chat_log_im_records(const Json& entry, const ChatLogNames& known, bool by_id,
                                               bool* unnamed, std::string* title);

// What one speaker may write to one log within a minute (from its first line in that minute).
// Past it the speaker's lines are left out, whole, and a record of the log says how many and how
// many bytes, once the speaker has been quiet for a second (or the session ends); other speakers'
// lines are kept.
inline constexpr std::size_t kMaxSpeakerBytesPerMinute = 512 * 1024;

class ChatLogBound {
public:
    struct Note {
        std::string account;
        ChatLogRecord record;
    };
    static constexpr std::uint64_t kWindowMs = 60000;
    static constexpr std::uint64_t kQuietMs = 1000;
    static constexpr std::size_t kMaxSpeakers = 1000;

    // The records of one message (and a heading before them) that go to the log, in order, each
    // note of what was left out of that log before them first; only the heading when the
    // speaker is past the bound.
    std::vector<ChatLogRecord> admit(const std::string& account, const std::vector<ChatLogRecord>& records,
                                     std::uint64_t now_ms);
    // The notes due at now_ms: of speakers quiet for a second since a line was left out (every
    // note with `all`).
    std::vector<Note> due(std::uint64_t now_ms, bool all);

private:
    struct Speaker {
        std::string account;
        std::string kind;
        std::string log;
        std::string name;  // as its records write it
        std::uint64_t window = 0;  // when its minute began
        std::size_t bytes = 0;
        std::size_t left_lines = 0;
        std::size_t left_bytes = 0;
        std::uint64_t last_left = 0;
    };
    static ChatLogRecord note_of(Speaker& s, std::uint64_t now_ms);
    std::map<std::string, Speaker> speakers_;
};

}  // namespace zoph
