#pragma once
// The live session as a page needs it to come back: the connected record kept up to date (region,
// position, friends and their presence, the balance), the recent nearby-chat and instant-message
// lines, the events list with the prompts and offers still open, and the rosters of group and
// conference sessions, so that a reloaded page, a second tab or a page that crashed re-attaches to
// the session the core still holds instead of showing a login screen in front of an avatar that is
// online. It also keeps the chat log whole: it knows which of its lines a page has written, and
// writes itself, through the chat-log keeper, every line no page wrote, when the line leaves the
// journal, when the session ends and when the process does; so every line is written once,
// whichever page writes it, whenever it attaches, and also when no page is open at all.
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
#include <unordered_map>

#include "bridge/session/chat_log_lines.hpp"
#include "core/json.hpp"

namespace zoph {

// A record a page asks to write: `id` and `at` (milliseconds) of the line it comes from, or a
// heading (a conversation's title line), written once per log and title in a session.
struct ChatLogWrite {
    std::string id;
    std::uint64_t at = 0;
    bool heading = false;
    ChatLogRecord record;
};

// Where the journal's own records go: the resident's account and the records, in order.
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
    static constexpr std::size_t kMaxEarly = 1024;
    static constexpr std::size_t kMaxHeadings = 4096;
    static constexpr std::size_t kMaxWriteBatch = 1000;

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
    // For each record a page would write, whether this call is the one that writes it: a line the
    // journal holds is written once; a line that has left it (the journal wrote it if no page had)
    // is never written again, however many lines came since; a line it does not hold yet (a
    // page's own, before its note) is remembered until it comes.
    std::vector<bool> admit(const std::vector<ChatLogWrite>& writes);
    // Hands every held line that no page wrote to the keeper (the process is ending).
    void keep_unwritten();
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
    struct Kept {
        std::string account;
        std::vector<ChatLogRecord> records;
    };
    void record_locked(std::string_view name, const Json& payload);
    void push_line(std::vector<Json>& list, Json line, std::size_t cap);
    void hold_line(const Json& line);
    void release_line(const Json& line);
    void set_online(const Json& ids, bool online);
    void push_event(Json entry);
    void forget_lines();
    bool first_heading(const std::string& key);
    void hand_over(std::vector<Kept>& kept);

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
    // Chat-log state: whether each held line (by id) is written; ids written before the journal
    // held them; the newest time of a line that left the journal (all settled up to there); the
    // headings written this session; the records to hand over once the lock is let go.
    std::unordered_map<std::string, bool> written_;
    std::set<std::string> early_;
    std::deque<std::string> early_order_;
    std::uint64_t settled_ms_ = 0;
    std::set<std::string> headings_;
    std::vector<Kept> to_keep_;
    ChatLogKeeper keeper_;
    std::uint64_t payments_ = 0;
    bool trimmed_ = false;
};

// The process's journal, and the listeners that feed it from the core's events (once).
SessionJournal& session_journal();
void install_session_journal();

}  // namespace zoph
