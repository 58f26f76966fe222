#pragma once
// What the client asked of a simulator and has not yet had answered. A reply that tells what it
// answers only by what was asked (a group, an avatar, a map area, a request id) is acted on only
// while such an ask waits: for kAskWaitMs after it was sent, and once. A reply that comes in one
// datagram takes its ask away; an answer that comes in several takes each of its rows (a notice,
// a map square) once. The table keeps at most kAsksKept asks (the oldest goes first) and each ask
// at most kAnsweredRowsKept rows, so that nothing here grows with what a simulator sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

namespace zoph {

inline constexpr std::uint64_t kAskWaitMs = 30000;
inline constexpr std::size_t kAsksKept = 512;
inline constexpr std::size_t kAnsweredRowsKept = 1024;

template <class What>
class AskedTable {
public:
    struct Ask {
        What what;
        std::uint64_t asked_ms = 0;
        bool answered = false;                 // the first datagram of the answer came
        std::unordered_set<std::string> rows;  // the rows of the answer taken so far

        // True the first time a row comes under this ask, while there is room for it.
        bool take_row(std::string row) {
            if (rows.size() >= kAnsweredRowsKept) return false;
            return rows.insert(std::move(row)).second;
        }
    };

    // Asking again for the same thing starts its wait, and its answer, afresh.
    void ask(What what, std::uint64_t now_ms) {
        std::erase_if(asks_, [&](const Ask& a) { return a.what == what; });
        if (asks_.size() >= kAsksKept) asks_.pop_front();
        asks_.push_back(Ask{std::move(what), now_ms, false, {}});
    }

    // For a reply that comes in one datagram: true, and the ask is gone, when one for `what` waits.
    bool take(const What& what, std::uint64_t now_ms) {
        sweep(now_ms);
        auto it = locate(what);
        if (it == asks_.end()) return false;
        asks_.erase(it);
        return true;
    }

    // For an answer that comes in several datagrams: the asks still waiting, oldest first.
    std::deque<Ask>& waiting(std::uint64_t now_ms) {
        sweep(now_ms);
        return asks_;
    }
    Ask* find(const What& what, std::uint64_t now_ms) {
        sweep(now_ms);
        auto it = locate(what);
        return it == asks_.end() ? nullptr : &*it;
    }

    std::size_t size() const { return asks_.size(); }

private:
    typename std::deque<Ask>::iterator locate(const What& what) {
        return std::find_if(asks_.begin(), asks_.end(), [&](const Ask& a) { return a.what == what; });
    }

    // An ask stamped later than now (a clock that stepped back) counts as just sent.
    void sweep(std::uint64_t now_ms) {
        std::erase_if(asks_, [&](const Ask& a) { return a.asked_ms <= now_ms && now_ms - a.asked_ms >= kAskWaitMs; });
    }

    std::deque<Ask> asks_;
};

}  // namespace zoph
