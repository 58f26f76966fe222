#pragma once
// The live session as a page needs it to come back: the connected record kept up to date (region,
// position, friends and their presence, the balance), the recent nearby-chat and instant-message
// lines, the events list with the prompts and offers still open, and the rosters of group and
// conference sessions, so that a reloaded page, a second tab or a page that crashed re-attaches to
// the session the core still holds instead of showing a login screen in front of an avatar that is
// online. It also writes the chat logs: every line it takes in goes to the chat-log keeper as it
// comes (a person's line whose user name is still unknown waits for it at most a second, then
// goes under the agent's id), so that each line is written once, whether pages are open or not,
// and a crash loses at most the last second.
//
// It follows the core's own events; the page adds only what it makes itself (its outgoing instant
// messages, and the answers given to prompts). Every list has a bound: the oldest lines go first,
// and the snapshot says so; of the events, answered or settled entries go before open prompts.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "bridge/session/chat_log_lines.hpp"
#include "core/json.hpp"

namespace zoph {

// Where the journal's records go: the resident's account and the records, in order. It is called
// with the journal's lock held, so that records keep the order of their lines: it only takes
// them (no file work, no call back into the journal).
using ChatLogKeeper = std::function<void(const std::string& account, const std::vector<ChatLogRecord>& records)>;

class SessionJournal {
public:
    static constexpr std::size_t kMaxChat = 500;
    static constexpr std::size_t kMaxIm = 500;
    static constexpr std::size_t kMaxNames = 2000;
    static constexpr std::size_t kMaxBuddies = 2000;
    static constexpr std::size_t kMaxNoteBytes = 16384;
    static constexpr std::size_t kMaxEvents = 300;
    static constexpr std::size_t kMaxSessions = 200;
    static constexpr std::size_t kMaxAsks = 20;
    static constexpr std::size_t kMaxAnswerBytes = 1024;
    static constexpr std::size_t kMaxHeadings = 4096;
    // How long a person's line waits for the user name its log is named by.
    static constexpr std::uint64_t kNameWaitMs = 1000;

    // One core event, by its short name ("chat", not "corvale-viewer://chat").
    void record(std::string_view name, const Json& payload);
    // A line the page made itself: {"sessionId", "message": {...}, "participant"?, "session"?}.
    // The error text when it is refused ("" when kept).
    std::string note_im(const Json& entry);
    // The answer the page gave to an entry of the events list: {"eventId", "changes": {"dialog" |
    // "permission" | "prompt" | "payment": {"resolved"?, "response"?, "seen"?}}}. "" when kept.
    std::string note_event(const Json& entry);
    // The voice call the page had as it went ({"voice": {"call": its title, "" for none}}), kept in
    // the record as "voice", since a call lives in the page and ends with it.
    std::string note_voice(const Json& entry);
    // What the page has read of its conversations and which one it shows ({"reading": {"shown"?:
    // a session id or "", "read"?: {"sessionId", "at": the time of the newest line read}}}), kept
    // in the record as "reading", so that a page that comes back counts as unread what arrived
    // after, the lines that came while no page ran included, and shows the conversation it showed.
    std::string note_reading(const Json& entry);
    // Writes the lines that waited long enough for a name (at `now_ms`), under the agent's id.
    void settle_chat_logs(std::uint64_t now_ms);
    // Writes every line still waiting for a name (the process is ending).
    void flush_chat_logs();
    void set_keeper(ChatLogKeeper keeper);
    // {"live": false} without a session; else {"live": true, "connected": the record,
    // "chat": [...], "im": [...], "names": [...], "events": [...], "sessions": [group and conference
    // rosters], "asks": [teleport offers and requests, voice-call invitations: {kind, fromName, at}],
    // "trimmed": whether older lines were dropped}. The record carries "balance" once it is known,
    // "groups" and "activeGroup" as the core last told them, and "connectedAt", the time of the
    // login in milliseconds.
    // A session lost and not yet back answers the same with "live": false, "lost": the reason and
    // "lostKind": how it ended, so that a page started meanwhile shows the loss with the lines kept
    // and reconnects only after a lost connection.
    Json snapshot() const;
    void clear();

    // The core events it follows (short names).
    static const std::vector<std::string>& followed();

private:
    // A person's line waiting for a name: the account it came in, the person, since when.
    struct Waiting {
        std::string account;
        std::string person;
        std::uint64_t since = 0;
        Json line;
    };
    void record_locked(std::string_view name, const Json& payload);
    void push_line(std::vector<Json>& list, Json line, std::size_t cap);
    void log_line(const Json& line);
    std::vector<ChatLogRecord> records_for(const Json& line, bool by_id, bool* unnamed, std::string* title);
    void log_im(const std::string& account, const Json& line, bool by_id, bool* unnamed);
    void settle_waiting(std::uint64_t now_ms, bool all);
    void set_online(const Json& ids, bool online);
    void push_event(Json entry);
    void forget_lines();
    bool first_heading(const std::string& key);

    mutable std::mutex mutex_;
    Json record_;  // null while no session is live
    std::string lost_;
    std::string lost_kind_;
    std::vector<Json> chat_;
    std::vector<Json> im_;
    std::map<std::string, Json> names_;
    std::vector<Json> events_;
    std::map<std::string, Json> sessions_;
    std::vector<Json> asks_;
    // Chat-log state: the lines waiting for a name, the log names of people found on lines, the
    // headings written this session.
    std::deque<Waiting> waiting_;
    std::map<std::string, std::string> people_;
    std::set<std::string> headings_;
    ChatLogKeeper keeper_;
    std::uint64_t payments_ = 0;
    bool trimmed_ = false;
};

// The process's journal, and the listeners that feed it from the core's events (once).
SessionJournal& session_journal();
void install_session_journal();

}  // namespace zoph
