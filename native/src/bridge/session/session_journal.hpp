#pragma once
// The live session as a page needs it to come back: the connected record kept up to date (region,
// position, friends and their presence) and the recent nearby-chat and instant-message lines, so
// that a reloaded page, a second tab or a page that crashed re-attaches to the session the core
// still holds instead of showing a login screen in front of an avatar that is online.
//
// It follows the core's own events; the page adds only the lines it makes itself (its outgoing
// instant messages). Every list has a bound: the oldest lines go first, and the snapshot says so.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

class SessionJournal {
public:
    static constexpr std::size_t kMaxChat = 500;
    static constexpr std::size_t kMaxIm = 500;
    static constexpr std::size_t kMaxNames = 2000;
    static constexpr std::size_t kMaxBuddies = 2000;
    static constexpr std::size_t kMaxNoteBytes = 16384;

    // One core event, by its short name ("chat", not "corvale-viewer://chat").
    void record(std::string_view name, const Json& payload);
    // A line the page made itself: {"sessionId", "message": {...}, "participant"?, "session"?}.
    // The error text when it is refused ("" when kept).
    std::string note_im(const Json& entry);
    // {"live": false} without a session; else {"live": true, "connected": the record,
    // "chat": [...], "im": [...], "names": [...], "trimmed": whether older lines were dropped}.
    // A session lost and not yet back answers the same with "live": false and "lost": the reason,
    // so that a page started meanwhile shows the loss and reconnects with the lines kept.
    Json snapshot() const;
    void clear();

    // The core events it follows (short names).
    static const std::vector<std::string>& followed();

private:
    void push_line(std::vector<Json>& list, Json line, std::size_t cap);
    void set_online(const Json& ids, bool online);

    mutable std::mutex mutex_;
    Json record_;  // null while no session is live
    std::string lost_;
    std::vector<Json> chat_;
    std::vector<Json> im_;
    std::map<std::string, Json> names_;
    bool trimmed_ = false;
};

// The process's journal, and the listeners that feed it from the core's events (once).
SessionJournal& session_journal();
void install_session_journal();

}  // namespace zoph
