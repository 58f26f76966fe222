#pragma once
// The circuits' time base and the sleeps of their timer tasks. Every circuit time is in
// milliseconds of a monotonic clock that starts at the first reading in the process. The clock is
// injectable: tests run the circuit timers on a manual clock instead of sleeping.
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace zoph {

namespace asio = boost::asio;

// Marks one task that sleeps repeatedly on a clock, so a manual clock knows when a woken task
// has finished its cycle (slept again or ended).
struct TickToken {
    bool busy = false;
};

class CircuitClock {
public:
    virtual ~CircuitClock() = default;
    // Milliseconds since the clock's start instant.
    virtual std::uint64_t now_ms() = 0;
    // Sleeps `ms` milliseconds of this clock on the calling task. Cancellable like any wait.
    virtual asio::awaitable<void> sleep_ms(std::uint64_t ms, TickToken* token = nullptr) = 0;
    // The task owning `token` ends.
    virtual void release(TickToken&) {}
};

// The sleeps of one timer task: `co_await ticker.sleep(ms)` in its loop.
class ClockTicker {
public:
    explicit ClockTicker(std::shared_ptr<CircuitClock> clock) : clock_(std::move(clock)) {}
    ~ClockTicker() { clock_->release(token_); }
    ClockTicker(const ClockTicker&) = delete;
    ClockTicker& operator=(const ClockTicker&) = delete;
    asio::awaitable<void> sleep(std::uint64_t ms) { return clock_->sleep_ms(ms, &token_); }
    std::uint64_t now_ms() { return clock_->now_ms(); }

private:
    std::shared_ptr<CircuitClock> clock_;
    TickToken token_;
};

// The process-wide monotonic clock (steady clock, start instant taken at the first reading).
std::shared_ptr<CircuitClock> system_circuit_clock();

// Milliseconds of the process-wide monotonic clock.
std::uint64_t circuit_clock_ms();

// Wall-clock milliseconds since 1970 (0 before 1970).
std::uint64_t unix_clock_ms();

// A clock that only moves when told to. Sleeps wait until advance() passes their deadline.
// advance() wakes the due sleepers one deadline at a time and waits, after each, until every
// woken sleeper has finished its cycle (slept again or ended), so a test sees the effect of each
// tick before the next one.
class ManualClock : public CircuitClock, public std::enable_shared_from_this<ManualClock> {
public:
    explicit ManualClock(std::uint64_t start_ms = 1000) : now_(start_ms) {}

    std::uint64_t now_ms() override;
    asio::awaitable<void> sleep_ms(std::uint64_t ms, TickToken* token = nullptr) override;
    void release(TickToken& token) override;

    // Moves time forward by `ms`, waking due sleepers in deadline order.
    void advance(std::uint64_t ms);
    // Number of sleepers waiting now.
    std::size_t sleepers();
    // Waits (real time, bounded by `limit_ms`) until at least `n` sleepers wait; false on timeout.
    bool wait_for_sleepers(std::size_t n, std::uint64_t limit_ms = 5000);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t now_;
    std::size_t busy_ = 0;  // woken tasks that have not yet slept again or ended
    std::multimap<std::uint64_t, TickToken*> sleepers_;
};

}  // namespace zoph
