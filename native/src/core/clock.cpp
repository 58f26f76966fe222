/*
 * Measures process time on the steady clock, and offers a manual clock that steps timer tasks one
 * deadline at a time. A manual sleep files its deadline in sleepers_; advance() removes due
 * entries and marks their tokens busy, which the polling sleeper sees and returns. The task's next
 * sleep or release() clears the mark, and advance() moves on once busy_ is zero. mutex_ guards all
 * of this, the token flags included.
 */
#include "core/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace zoph {

namespace {

std::chrono::steady_clock::time_point process_start() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}

class SystemClock final : public CircuitClock {
public:
    std::uint64_t now_ms() override { return circuit_clock_ms(); }
    asio::awaitable<void> sleep_ms(std::uint64_t ms, TickToken*) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::uint64_t circuit_clock_ms() {
    // The start is read first; on the first call the other order could put now before it. The
    // check below keeps a negative difference from wrapping to a huge unsigned value.
    auto start = process_start();
    auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::uint64_t unix_clock_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::shared_ptr<CircuitClock> system_circuit_clock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

// ---- manual clock ----

std::uint64_t ManualClock::now_ms() {
    std::lock_guard lock(mutex_);
    return now_;
}

asio::awaitable<void> ManualClock::sleep_ms(std::uint64_t ms, TickToken* token) {
    TickToken local;
    // `local` is declared before `leave` and so outlives it, which keeps the pointer in sleepers_
    // valid until the entry is gone.
    TickToken* t = token ? token : &local;
    std::multimap<std::uint64_t, TickToken*>::iterator entry;
    {
        std::lock_guard lock(mutex_);
        // Ending the old cycle and filing the new deadline share one lock, so advance() cannot see
        // the task as finished before its next deadline is in the map.
        if (t->busy) {
            t->busy = false;
            --busy_;
        }
        entry = sleepers_.emplace(now_ + ms, t);
        changed_.notify_all();
    }
    // Leaving the wait, fired or aborted: an entry that advance() has not fired is removed; a
    // one-off sleep (no token) counts as finished at once.
    struct Leave {
        ManualClock* clock;
        TickToken* token;
        bool own;
        std::multimap<std::uint64_t, TickToken*>::iterator entry;
        ~Leave() {
            std::lock_guard lock(clock->mutex_);
            // The iterator is valid only while the token is not busy: advance() erases the entry
            // as it sets the mark.
            if (!token->busy) {
                clock->sleepers_.erase(entry);
            } else if (own) {
                token->busy = false;
                --clock->busy_;
            }
            clock->changed_.notify_all();
        }
    } leave{this, t, token == nullptr, entry};
    // The wait polls the manual time on a short real timer, so it stays cancellable like any wait.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (t->busy) co_return;
        }
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void ManualClock::release(TickToken& token) {
    std::lock_guard lock(mutex_);
    if (token.busy) {
        token.busy = false;
        --busy_;
        changed_.notify_all();
    }
}

// From 1000, advance(250) wakes a task that sleeps 100 at a time at 1100 and 1200, then stops at
// 1250 with 1300 still waiting. Call it from a thread the sleepers do not need, since it blocks
// while they run.
void ManualClock::advance(std::uint64_t ms) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = now_ + ms;
    for (;;) {
        auto first = sleepers_.begin();
        if (first == sleepers_.end() || first->first > target) break;
        const std::uint64_t deadline = first->first;
        // Time stands at the deadline while its sleepers run, so now_ms() gives them their own
        // tick and their next sleep counts from it.
        now_ = deadline;
        while (!sleepers_.empty() && sleepers_.begin()->first == deadline) {
            sleepers_.begin()->second->busy = true;
            ++busy_;
            sleepers_.erase(sleepers_.begin());
        }
        // Every woken task finishes its cycle before time moves on (bounded, in case a task blocks).
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return busy_ == 0; });
    }
    now_ = target;
}

std::size_t ManualClock::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::uint64_t limit_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return sleepers_.size() >= n; });
}

}  // namespace zoph
