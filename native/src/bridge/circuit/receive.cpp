#include "bridge/circuit/receive.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/eventqueue/effects.hpp"
#include "codec/text.hpp"
#include "codec/view.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/state_registry.hpp"

namespace zoph {

namespace {

// The largest datagram a circuit takes (the largest UDP payload); a larger one is dropped.
constexpr std::size_t RECEIVE_BUFFER_BYTES = 65535;
// Datagrams taken from the socket per system call.
constexpr std::size_t RECEIVE_BATCH = 32;
// An empty socket is looked at this many times more before the receiver goes back to sleep: the
// rest of a burst still on its way is taken without another wake-up (a few tens of microseconds
// at most, once per burst).
constexpr int RECEIVE_RECHECKS = 64;
constexpr std::uint64_t RECEIVE_RETRY_DELAY_MS = 20;
constexpr std::uint64_t OFF_PATH_LOG_INTERVAL_MS = 5000;
constexpr std::uint64_t DUPLICATE_WINDOW_MS = 60000;
constexpr std::size_t DUPLICATE_WINDOW_ENTRIES = 8192;
// The receive loop acknowledges a burst of queued datagrams once it has taken them all, and at
// the latest after this many.
constexpr int ACK_FLUSH_DATAGRAMS = 64;

std::atomic<std::uint64_t> g_last_off_path_log_ms{0};
std::atomic<std::uint64_t> g_last_truncated_log_ms{0};
std::atomic<std::uint64_t> g_truncated_datagrams{0};

std::mutex g_observer_mutex;
std::shared_ptr<const DispatchObserver> g_observer;
std::atomic<bool> g_observing{false};

std::shared_ptr<const DispatchObserver> observer() {
    if (!g_observing.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_observer_mutex);
    return g_observer;
}

// Waits for a circuit's next datagram (the handshake's answer): few, short-lived entries.
std::mutex g_receive_waiters_mutex;
std::unordered_multimap<const Circuit*, std::function<void()>> g_receive_waiters;
std::atomic<bool> g_receive_waiting{false};

void wake_receive_waiters(const Circuit& circuit) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(g_receive_waiters_mutex);
        auto [first, last] = g_receive_waiters.equal_range(&circuit);
        for (auto it = first; it != last; ++it) due.push_back(std::move(it->second));
        g_receive_waiters.erase(first, last);
        g_receive_waiting.store(!g_receive_waiters.empty());
    }
    for (auto& wake : due) wake();
}

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

void on_next_receive(const Circuit& circuit, std::function<void()> wake) {
    std::lock_guard lock(g_receive_waiters_mutex);
    g_receive_waiters.emplace(&circuit, std::move(wake));
    g_receive_waiting.store(true);
}

void forget_receive_waiters(const Circuit& circuit) {
    std::lock_guard lock(g_receive_waiters_mutex);
    g_receive_waiters.erase(&circuit);
    g_receive_waiting.store(!g_receive_waiters.empty());
}

void set_dispatch_observer(DispatchObserver obs) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = obs ? std::make_shared<const DispatchObserver>(std::move(obs)) : nullptr;
    g_observing.store(g_observer != nullptr, std::memory_order_release);
}

bool dropped_before_decode(std::span<const std::uint8_t> d) {
    const std::size_t n = d.size();
    if (n < 7) return false;
    if (d[0] & (PACKET_FLAG_RELIABLE | PACKET_FLAG_ACKS)) return false;
    if (d[5] != 0) return false;
    const std::uint8_t b6 = d[6];
    if (b6 == 11 || b6 == 29 || b6 == 30) return true;
    if (b6 == 0xFF && n != 7) {
        const std::uint8_t b7 = d[7];
        return b7 == 13 || b7 == 14 || b7 == 15 || b7 == 17;
    }
    return false;
}

namespace {

// One datagram into `msg`, whose storage the receive loop reuses from one datagram to the next.
// The acknowledgements it owes are left pending for the caller's flush.
asio::awaitable<void> handle_datagram_in(std::shared_ptr<Circuit> circuit, std::span<const std::uint8_t> datagram,
                                         const asio::ip::udp::endpoint& from, MessageView& msg,
                                         const DispatchObserver* obs) {
    const std::size_t n = datagram.size();
    // Pinning: only the simulator's own address and port.
    const auto pinned = circuit->sim_address();
    if (from != pinned) {
        const std::uint64_t now = circuit_clock_ms();
        std::uint64_t last = g_last_off_path_log_ms.load();
        if (now > last + OFF_PATH_LOG_INTERVAL_MS && g_last_off_path_log_ms.compare_exchange_strong(last, now) &&
            diaglog_enabled()) {
            diaglog_write(kCoreLogTag, "circuit: dropped " + std::to_string(n) + " bytes from " + endpoint_text(from) +
                                           " - pinned to " + endpoint_text(pinned) +
                                           " (off-path, or the region we just left)");
        }
        co_return;
    }
    circuit->last_receive_ms.store(circuit->now_ms());
    circuit->receive_count.fetch_add(1);
    if (g_receive_waiting.load(std::memory_order_acquire)) wake_receive_waiters(*circuit);
    UDP_BYTES_IN.fetch_add(n);

    if (dropped_before_decode(datagram)) co_return;

    if (!circuit->has_state()) {
        emit_event(std::string(kEventPrefix) + "packet-raw", Json{{"sessionId", circuit->key()}, {"packet", codec_text::base64(datagram.data(), datagram.size())}});
        co_return;
    }

    if (!circuit->message_template() || !decode_view(*circuit->message_template(), datagram, msg)) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "recv: undecodable datagram (" + std::to_string(n) + " bytes)");
        co_return;
    }
    // A message that zero-decodes past the bound would be read cut short: it is dropped whole.
    if (msg.bytes().size() >= ZEROCODE_MAX_OUTPUT) {
        if (const std::size_t whole = zero_decoded_size(datagram); whole > ZEROCODE_MAX_OUTPUT) {
            if (diaglog_enabled())
                diaglog_write(kCoreLogTag, "recv: dropped a datagram of " + std::to_string(n) + " bytes that zero-decodes to " +
                                               std::to_string(whole) + " bytes, more than " +
                                               std::to_string(ZEROCODE_MAX_OUTPUT));
            co_return;
        }
    }
    const std::string_view name = msg.name();
    if (!name.empty() && name != "StartPingCheck" && name != "CompletePingCheck" && name != "PacketAck" &&
        diaglog_enabled()) {
        diaglog_write(kCoreLogTag, "recv " + std::string(name));
    }

    // Acknowledgements this datagram carries.
    if (!msg.acks().empty()) circuit->remove_acked(msg.acks());
    if (name == "PacketAck") {
        std::vector<std::uint32_t> acked;
        for (InstanceView inst : msg.block("Packets"))
            if (auto id = inst.integer("ID"); id && *id >= 0) acked.push_back(static_cast<std::uint32_t>(*id));
        circuit->remove_acked(acked);
    }

    const bool reliable = msg.reliable();
    const std::uint32_t seq = msg.seq();
    const std::uint8_t flags = msg.flags();
    bool dispatch = true;
    if (reliable) {
        {
            std::lock_guard lock(circuit->pending_acks_mutex);
            circuit->pending_acks.push_back(seq);
        }
        std::lock_guard lock(circuit->dup_window_mutex);
        auto& window = circuit->dup_window;
        const std::uint64_t now = circuit->now_ms();
        auto& seqs = circuit->dup_seqs;
        auto forget_oldest = [&] {
            seqs.erase(window.front().first);
            window.pop_front();
        };
        while (!window.empty() && (now > window.front().second ? now - window.front().second : 0) > DUPLICATE_WINDOW_MS)
            forget_oldest();
        if (seqs.contains(seq)) {
            if (flags & PACKET_FLAG_RESENT) dispatch = false;
        } else {
            window.emplace_back(seq, now);
            seqs.insert(seq);
            while (window.size() > DUPLICATE_WINDOW_ENTRIES) forget_oldest();
        }
    }

    if (dispatch) {
        std::vector<Effect> effects;
        {
            std::lock_guard lock(circuit->state_mutex);
            if (!circuit->state) co_return;
            circuit->state->dispatch_ms = unix_clock_ms();
            effects = dispatch_udp_message(*circuit->state, msg);
        }
        // The view refers to the receive buffer: it is not used past the first wait below.
        if (obs) (*obs)(*circuit, msg);
        for (auto& effect : effects) co_await apply_effect(std::move(effect), circuit, managed<AppState>());
    }
}

}  // namespace

asio::awaitable<void> handle_datagram(std::shared_ptr<Circuit> circuit, std::span<const std::uint8_t> datagram,
                                      const asio::ip::udp::endpoint& from) {
    MessageView msg;
    const auto obs = observer();
    co_await handle_datagram_in(circuit, datagram, from, msg, obs.get());
    circuit->flush_acks_now();
}

namespace {

// The datagrams queued on a circuit's socket, taken several per system call into a ring of
// buffers, each as large as the largest datagram the circuit accepts. The pages of a buffer are
// touched only by the datagrams the kernel writes into it.
class ReceiveRing {
public:
    ReceiveRing() : storage_(new std::uint8_t[RECEIVE_BATCH * RECEIVE_BUFFER_BYTES]) {
        for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
            iov_[i] = {storage_.get() + i * RECEIVE_BUFFER_BYTES, RECEIVE_BUFFER_BYTES};
            headers_[i] = {};
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // Takes up to a batch of queued datagrams without waiting: their number, 0 when none is
    // queued, or -1 with errno set.
    int take(int fd) {
        for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
            headers_[i].msg_hdr.msg_name = from_[i].data();
            headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
            headers_[i].msg_hdr.msg_flags = 0;
        }
        int n;
        do {
            n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(RECEIVE_BATCH), MSG_DONTWAIT, nullptr);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        for (int i = 0; i < n; ++i) from_[i].resize(headers_[i].msg_hdr.msg_namelen);
        return n;
    }

    // The datagram's bytes: never more than its buffer holds.
    std::span<const std::uint8_t> datagram(int i) const {
        return {storage_.get() + static_cast<std::size_t>(i) * RECEIVE_BUFFER_BYTES,
                std::min<std::size_t>(headers_[i].msg_len, RECEIVE_BUFFER_BYTES)};
    }
    // Whether the datagram was larger than its buffer (the kernel cut it).
    bool truncated(int i) const { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    const asio::ip::udp::endpoint& from(int i) const { return from_[i]; }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::array<iovec, RECEIVE_BATCH> iov_{};
    std::array<mmsghdr, RECEIVE_BATCH> headers_{};
    std::array<asio::ip::udp::endpoint, RECEIVE_BATCH> from_{};
};

// A datagram larger than the receive buffer is dropped whole: its cut bytes are never decoded.
void drop_truncated(const asio::ip::udp::endpoint& from) {
    const std::uint64_t count = g_truncated_datagrams.fetch_add(1) + 1;
    const std::uint64_t now = circuit_clock_ms();
    std::uint64_t last = g_last_truncated_log_ms.load();
    if (now > last + OFF_PATH_LOG_INTERVAL_MS && g_last_truncated_log_ms.compare_exchange_strong(last, now) &&
        diaglog_enabled()) {
        diaglog_write(kCoreLogTag, "circuit: dropped a datagram from " + endpoint_text(from) + " larger than " +
                                       std::to_string(RECEIVE_BUFFER_BYTES) + " bytes (" +
                                       std::to_string(count) + " so far)");
    }
}

}  // namespace

asio::awaitable<void> circuit_receiver_task(std::shared_ptr<Circuit> circuit) {
    struct CloseOnExit {
        Circuit* c;
        ~CloseOnExit() { c->close_socket(); }
    } close_on_exit{circuit.get()};
    auto socket = circuit->socket();
    if (!socket) co_return;
    auto ring = std::make_unique<ReceiveRing>();
    MessageView msg;
    asio::steady_timer retry(co_await asio::this_coro::executor);
    for (;;) {
        // Wait until the socket is readable, then take every queued datagram, a batch per system
        // call, without going back through the reactor: one wake-up serves a burst.
        auto [wec] = co_await socket->async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec == asio::error::operation_aborted || !socket->is_open() || circuit->closed.load()) co_return;
        for (int unflushed = 0, rechecks = 0;;) {
            if (!socket->is_open()) co_return;
            const int n = ring->take(socket->native_handle());
            if (n == 0) {
                if (++rechecks > RECEIVE_RECHECKS) break;
                continue;
            }
            rechecks = 0;
            if (n < 0) {
                circuit->flush_acks_now();
                if (!socket->is_open()) co_return;
                retry.expires_after(std::chrono::milliseconds(RECEIVE_RETRY_DELAY_MS));
                co_await retry.async_wait(asio::use_awaitable);
                break;
            }
            const auto obs = observer();
            for (int i = 0; i < n; ++i) {
                if (ring->truncated(i)) {
                    drop_truncated(ring->from(i));
                    continue;
                }
                co_await handle_datagram_in(circuit, ring->datagram(i), ring->from(i), msg, obs.get());
            }
            unflushed += n;
            if (unflushed >= ACK_FLUSH_DATAGRAMS) {
                circuit->flush_acks_now();
                unflushed = 0;
            }
        }
        circuit->flush_acks_now();
    }
}

}  // namespace zoph
