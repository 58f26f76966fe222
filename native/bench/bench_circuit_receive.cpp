// The receive path of a session circuit on loopback: datagrams from the socket to decoded
// messages handed to the simulator dispatcher.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/circuit/circuit.hpp"
#include "bridge/circuit/receive.hpp"
#include "bridge/session/state.hpp"
#include "codec/mod.hpp"
#include "codec/view.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace zoph;

// Messages handed to the dispatcher; the sender is woken only once a batch is through, so the
// receiving thread pays one atomic add per message.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<std::uint64_t> n{0};
    std::atomic<std::uint64_t> target{0};
};

// A chat line of usual length as the simulator sends it.
std::vector<std::uint8_t> chat_datagram(bool reliable) {
    const Json blocks{{"ChatData",
                       {{"FromName", nul_terminated_base64("Resident Test")},
                        {"SourceID", "11111111-2222-4333-8444-555555555555"},
                        {"OwnerID", "11111111-2222-4333-8444-555555555555"},
                        {"SourceType", 1},
                        {"ChatType", 1},
                        {"Audible", 1},
                        {"Position", Json::array({128.0, 128.0, 25.0})},
                        {"Message", nul_terminated_base64("Hello from the benchmark, a chat line of usual length.")}}}};
    return *encode_message(*embedded_message_template(), "ChatFromSimulator", blocks, 0, reliable ? PACKET_FLAG_RELIABLE : 0);
}

// A batch of copies of one datagram, numbered afresh (header bytes 1 to 4, big-endian) and sent
// in one call: the simulator's side does no encoding, so what is timed is the receiving.
class Burst {
public:
    static constexpr int kSize = 32;

    Burst(const std::vector<std::uint8_t>& datagram, const asio::ip::udp::endpoint& to)
        : copies_(kSize, datagram), iov_(kSize), batch_(kSize) {
        for (int i = 0; i < kSize; ++i) {
            iov_[i] = {copies_[i].data(), copies_[i].size()};
            batch_[i] = {};
            batch_[i].msg_hdr.msg_iov = &iov_[i];
            batch_[i].msg_hdr.msg_iovlen = 1;
            batch_[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            batch_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        }
    }

    // Sends the batch and waits (at most a second) until the counter has seen it all; the number
    // of its datagrams that were seen.
    std::uint64_t send_and_wait(int fd, Counter& counter) {
        const std::uint64_t target = counter.n.load() + kSize;
        counter.target.store(target);
        for (auto& copy : copies_) {
            for (int k = 0; k < 4; ++k) copy[1 + k] = static_cast<std::uint8_t>(seq_ >> (24 - 8 * k));
            ++seq_;
        }
        for (int sent = 0; sent < kSize;) {
            const int n = ::sendmmsg(fd, batch_.data() + sent, static_cast<unsigned>(kSize - sent), 0);
            if (n <= 0) break;
            sent += n;
        }
        std::unique_lock lock(counter.mutex);
        counter.cv.wait_for(lock, std::chrono::seconds(1), [&] { return counter.n.load() >= target; });
        const std::uint64_t got = counter.n.load();
        return kSize - (target > got ? target - got : 0);
    }

private:
    std::vector<std::vector<std::uint8_t>> copies_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> batch_;
    std::uint32_t seq_ = 1;
};

void BM_CircuitReceive(benchmark::State& state) {
    start_runtime();
    const bool reliable = state.range(0) != 0;
    asio::io_context io;
    asio::ip::udp::socket sim(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto sim_port = sim.local_endpoint().port();

    auto app = std::make_shared<AppState>();
    app->message_template = embedded_message_template();
    SessionParams params{"11111111-2222-4333-8444-555555555555", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "127.0.0.1", {}, 1, sim_port};
    auto opened = asio::co_spawn(runtime(), open_circuit(app, params, app->message_template, "127.0.0.1", sim_port),
                                 asio::use_future)
                      .get();
    if (!opened.opened) {
        state.SkipWithError(opened.error.c_str());
        return;
    }
    auto circuit = opened.opened->circuit;
    auto counter = std::make_shared<Counter>();
    set_dispatch_observer([counter](const Circuit&, const MessageView&) {
        if (counter->n.fetch_add(1) + 1 == counter->target.load()) {
            std::lock_guard lock(counter->mutex);
            counter->cv.notify_all();
        }
    });
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), circuit->local_port());
    std::uint64_t handed = 0;
    std::vector<std::uint8_t> drain(65535);
    sim.non_blocking(true);
    Burst burst(chat_datagram(reliable), to);
    for (auto _ : state) {
        handed += burst.send_and_wait(sim.native_handle(), *counter);
        boost::system::error_code ec;
        asio::ip::udp::endpoint from;
        while (sim.receive_from(asio::buffer(drain), from, 0, ec) > 0 && !ec) {
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(handed));
    set_dispatch_observer(nullptr);
    shutdown_circuit(circuit);
    circuit->wait_stopped();
}
BENCHMARK(BM_CircuitReceive)->Arg(0)->Arg(1)->ArgName("reliable")->UseRealTime();

// The ceiling beside it: the same datagrams, sent the same way, taken by a bare thread that only
// waits for the socket and takes a batch per system call (looking again at an empty socket as
// often as the circuit's receiver does), without decoding or dispatching anything. What the
// kernel's loopback and the wake-ups cost alone.
void BM_LoopbackReceiveCeiling(benchmark::State& state) {
    asio::io_context io;
    asio::ip::udp::socket sim(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    client.non_blocking(true);
    const asio::ip::udp::endpoint to = client.local_endpoint();
    constexpr int kBatch = Burst::kSize;
    constexpr std::size_t kBuffer = 65535;
    auto counter = std::make_shared<Counter>();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<std::uint8_t> storage(kBatch * kBuffer);
        std::vector<iovec> iov(kBatch);
        std::vector<mmsghdr> got(kBatch);
        std::vector<sockaddr_storage> from(kBatch);
        pollfd fd{client.native_handle(), POLLIN, 0};
        while (!stop.load()) {
            if (::poll(&fd, 1, 100) <= 0) continue;
            for (int rechecks = 0; rechecks <= 64;) {
                for (int i = 0; i < kBatch; ++i) {
                    iov[i] = {storage.data() + i * kBuffer, kBuffer};
                    got[i] = {};
                    got[i].msg_hdr.msg_iov = &iov[i];
                    got[i].msg_hdr.msg_iovlen = 1;
                    got[i].msg_hdr.msg_name = &from[i];
                    got[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                }
                const int n = ::recvmmsg(client.native_handle(), got.data(), kBatch, MSG_DONTWAIT, nullptr);
                if (n <= 0) {
                    ++rechecks;
                    continue;
                }
                rechecks = 0;
                const std::uint64_t now = counter->n.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n);
                if (now >= counter->target.load()) {
                    std::lock_guard lock(counter->mutex);
                    counter->cv.notify_all();
                }
            }
        }
    });
    std::uint64_t handed = 0;
    Burst burst(chat_datagram(false), to);
    for (auto _ : state) handed += burst.send_and_wait(sim.native_handle(), *counter);
    stop.store(true);
    reader.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(handed));
}
BENCHMARK(BM_LoopbackReceiveCeiling)->UseRealTime();

}  // namespace
