#pragma once
// The timer tasks of a session circuit: resend loop, silence watchdog, agent-update loop and
// network-rate reporter. All sleep on the circuit's clock.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace zoph {

class Circuit;

inline constexpr std::uint64_t RESEND_TICK_MS = 1000;
inline constexpr std::uint64_t RESEND_TIMEOUT_MS = 2000;
inline constexpr std::uint8_t MAX_RESENDS = 5;
inline constexpr std::uint64_t WATCHDOG_TICK_MS = 15000;
inline constexpr std::uint64_t SILENCE_LIMIT_MS = 100000;
inline constexpr std::uint64_t AGENT_UPDATE_TICK_MS = 1000;
inline constexpr std::uint64_t NET_RATE_TICK_MS = 2000;

boost::asio::awaitable<void> resend_task(std::shared_ptr<Circuit> circuit);
boost::asio::awaitable<void> silence_watchdog_task(std::shared_ptr<Circuit> circuit);
boost::asio::awaitable<void> agent_update_task(std::shared_ptr<Circuit> circuit);
boost::asio::awaitable<void> net_rate_task(std::shared_ptr<Circuit> circuit);

// One pass of the resend loop at `now`: ages the table, returns the copies to send.
std::vector<std::vector<std::uint8_t>> resend_pass(Circuit& circuit, std::uint64_t now);

// "1023 B", "1.0 KB", "1.0 MB", "1.00 GB".
std::string format_byte_total(std::uint64_t n);
// "1023 B/s", "1.5 KB/s", "2.0 MB/s".
std::string format_rate(std::uint64_t bytes_per_second);

// The reporter's state between cycles.
struct NetRateMeter {
    std::uint64_t prev_in = 0;
    std::uint64_t prev_out = 0;
    bool idle = false;
    // One cycle with the current totals; the "net-rate" payload, or null when nothing is reported.
    Json cycle(std::uint64_t udp_in, std::uint64_t udp_out, std::uint64_t http_in, std::uint64_t http_out);
};

}  // namespace zoph
