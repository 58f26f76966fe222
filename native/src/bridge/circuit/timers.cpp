/*
 * Runs the periodic work of a session circuit: resending, detecting silence, sending agent updates
 * and reporting traffic rates. Each task is a loop that sleeps on a ticker of the circuit's clock
 * and then does one step. The resend loop works on the unacked table filled by the sending side,
 * and the watchdog reads the receive time stored by the receiver. The rate reporter compares
 * process-wide byte counters between cycles, so its figures are not limited to one circuit.
 */
#include "bridge/circuit/timers.hpp"

#include <cmath>
#include <cstdio>

#include "bridge/circuit/agent_update.hpp"
#include "bridge/circuit/circuit.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "bridge/session/state.hpp"

namespace zoph {

// Each resend restarts the entry's timeout. If passes fall exactly when due, a packet sent at 0 s
// is repeated at 2, 4, 6, 8 and 10 s and dropped from the table at 12 s, with nothing reported.
std::vector<std::vector<std::uint8_t>> resend_pass(Circuit& circuit, std::uint64_t now) {
    std::vector<std::vector<std::uint8_t>> copies;
    std::lock_guard lock(circuit.unacked_mutex);
    for (auto it = circuit.unacked.begin(); it != circuit.unacked.end();) {
        auto& entry = it->second;
        // A packet sent after `now` was read has a later time; it counts as age 0 instead of
        // wrapping to a huge unsigned value.
        const std::uint64_t age = now > entry.last_sent_ms ? now - entry.last_sent_ms : 0;
        if (age < RESEND_TIMEOUT_MS) {
            ++it;
        } else if (entry.resends < MAX_RESENDS) {
            ++entry.resends;
            entry.last_sent_ms = now;
            auto copy = entry.datagram;
            // The flag is set in the copy only; the stored datagram stays as first encoded.
            if (!copy.empty()) copy[0] |= PACKET_FLAG_RESENT;
            copies.push_back(std::move(copy));
            ++it;
        } else {
            it = circuit.unacked.erase(it);
        }
    }
    return copies;
}

asio::awaitable<void> resend_task(std::shared_ptr<Circuit> circuit) {
    ClockTicker ticker(circuit->clock_handle());
    for (;;) {
        co_await ticker.sleep(RESEND_TICK_MS);
        // The table's lock is already released when the copies are sent.
        for (const auto& copy : resend_pass(*circuit, ticker.now_ms())) circuit->send_raw_now(copy);
    }
}

asio::awaitable<void> silence_watchdog_task(std::shared_ptr<Circuit> circuit) {
    ClockTicker ticker(circuit->clock_handle());
    for (;;) {
        co_await ticker.sleep(WATCHDOG_TICK_MS);
        const std::uint64_t now = ticker.now_ms();
        const std::uint64_t last = circuit->last_receive_ms.load();
        const std::uint64_t silence = now > last ? now - last : 0;
        // With the last datagram at 0 and ticks every 15 s, the check at 90 s passes and the one
        // at 105 s reports the loss. The task then ends, so it reports at most once.
        if (silence > SILENCE_LIMIT_MS) {
            emit_if_live(circuit.get(), "session-lost", Json{{"reason", "Lost connection to the region (no response)."}, {"kind", kSessionConnectionLost}});
            co_return;
        }
    }
}

asio::awaitable<void> agent_update_task(std::shared_ptr<Circuit> circuit) {
    ClockTicker ticker(circuit->clock_handle());
    for (;;) {
        co_await ticker.sleep(AGENT_UPDATE_TICK_MS);
        if (auto update = build_agent_update(*circuit, 0)) circuit->send_message_now(*update, false);
    }
}

// Units are powers of 1024 and chosen before rounding, so 1048575 bytes read "1024.0 KB".
std::string format_byte_total(std::uint64_t n) {
    char buf[48];
    if (n >= (1ull << 30))
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / static_cast<double>(1ull << 30));
    else if (n >= (1ull << 20))
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / static_cast<double>(1ull << 20));
    else if (n >= 1024)
        std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    return buf;
}

// MB/s is the largest unit here: 2 GB/s reads "2048.0 MB/s".
std::string format_rate(std::uint64_t r) {
    char buf[48];
    if (r < 1024)
        std::snprintf(buf, sizeof buf, "%llu B/s", static_cast<unsigned long long>(r));
    else if (r < 1048576)
        std::snprintf(buf, sizeof buf, "%.1f KB/s", static_cast<double>(r) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB/s", static_cast<double>(r) / 1048576.0);
    return buf;
}

Json NetRateMeter::cycle(std::uint64_t udp_in, std::uint64_t udp_out, std::uint64_t http_in, std::uint64_t http_out) {
    const std::uint64_t in_total = udp_in + http_in;
    const std::uint64_t out_total = udp_out + http_out;
    // The difference is scaled by 1000 and later divided by 2000, the tick in milliseconds: 3000
    // new bytes give 1500 B/s. The elapsed time is not measured, so these constants must change
    // together with NET_RATE_TICK_MS.
    const std::uint64_t din = (in_total > prev_in ? in_total - prev_in : 0) * 1000;
    const std::uint64_t dout = (out_total > prev_out ? out_total - prev_out : 0) * 1000;
    prev_in = in_total;
    prev_out = out_total;
    // Quiet means at most one new byte in each direction. The first quiet cycle is still reported,
    // so the display can fall to zero; the following ones return null.
    const bool quiet = din < 2000 && dout < 2000;
    if (quiet && idle) return nullptr;
    idle = quiet;
    const std::uint64_t in_bps = din / 2000;
    const std::uint64_t out_bps = dout / 2000;
    const std::uint64_t sum = in_bps + out_bps;
    // Logarithmic scale capped at 1: a sum of 99 KB/s gives about 0.67, and 999 KB/s reaches 1.
    const double level = sum == 0 ? 0.0 : std::min(1.0, std::log10(1.0 + static_cast<double>(sum) / 1024.0) / 3.0);
    return Json{{"inBps", in_bps},
                {"outBps", out_bps},
                {"label", "\u2193 " + format_rate(in_bps) + "  \u2191 " + format_rate(out_bps)},
                {"level", level},
                {"inTotal", in_total},
                {"outTotal", out_total}};
}

asio::awaitable<void> net_rate_task(std::shared_ptr<Circuit> circuit) {
    ClockTicker ticker(circuit->clock_handle());
    NetRateMeter meter;
    // Starting from the current totals keeps traffic from before this task out of the first
    // cycle's rate.
    meter.prev_in = UDP_BYTES_IN.load() + HTTP_BYTES_IN.load();
    meter.prev_out = UDP_BYTES_OUT.load() + HTTP_BYTES_OUT.load();
    for (;;) {
        co_await ticker.sleep(NET_RATE_TICK_MS);
        Json payload = meter.cycle(UDP_BYTES_IN.load(), UDP_BYTES_OUT.load(), HTTP_BYTES_IN.load(), HTTP_BYTES_OUT.load());
        if (payload.is_null()) continue;
        const std::uint64_t ui = UDP_BYTES_IN.load(), uo = UDP_BYTES_OUT.load();
        const std::uint64_t hi = HTTP_BYTES_IN.load(), ho = HTTP_BYTES_OUT.load();
        payload["totalsLabel"] = "Since launch: \u2193 " + format_byte_total(ui + hi) + "  \u2191 " +
                                 format_byte_total(uo + ho) + " (circuit \u2193 " + format_byte_total(ui) + " \u2191 " +
                                 format_byte_total(uo) + ", HTTP \u2193 " + format_byte_total(hi) + " \u2191 " +
                                 format_byte_total(ho) + ")";
        emit_if_live(circuit.get(), "net-rate", payload);
    }
}

}  // namespace zoph
