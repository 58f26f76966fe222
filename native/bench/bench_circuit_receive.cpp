// The receive path of a session circuit on loopback: datagrams from the socket to decoded
// messages handed to the simulator dispatcher; and at the end the send path.
//
// What limits a loopback figure is easily the sender: on loopback the sending system call also
// delivers the datagram into the receiving socket, so one thread sending a batch per call, or a
// sender that waits for each batch to be taken before it sends the next, measures itself. The
// feed below streams from several threads (all on one socket, as the circuit takes datagrams
// only from the simulator's address and port) and keeps only a window of datagrams in flight,
// small enough for the receiving socket's default buffer: nothing is lost, and the receiver is
// never waiting for the sender while it could work.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/circuit/receive.hpp"
#include "bridge/session/state.hpp"
#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "codec/view.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

namespace {

namespace asio = boost::asio;
using namespace zoph;

// Datagrams the receiver has seen; the waiting benchmark thread is woken only once the target is
// reached, so the receiving thread pays one atomic add per datagram.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<std::uint64_t> n{0};
    std::atomic<std::uint64_t> target{~std::uint64_t{0}};

    void add(std::uint64_t k) {
        const std::uint64_t now = n.fetch_add(k) + k;
        if (now >= target.load() && now - k < target.load()) {
            std::lock_guard lock(mutex);
            cv.notify_all();
        }
    }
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

// Copies of one datagram streamed at `to` by `threads` sending threads sharing the socket `fd`,
// each sending batches of kBatch per system call, numbered afresh (header bytes 1 to 4,
// big-endian) from one sequence: the simulator's side does no encoding, so what is timed is the
// receiving. At most kWindow datagrams are sent and not yet counted by the receiver.
class Feed {
public:
    static constexpr int kBatch = 32;
    // Four batches: well inside a receiving socket's default buffer (208 KiB here) for datagrams
    // of this size, so the kernel drops none.
    static constexpr std::uint64_t kWindow = 4 * kBatch;
    // Datagrams per benchmark iteration.
    static constexpr std::uint64_t kRound = 64 * kBatch;

    Feed(int threads, int fd, const std::vector<std::uint8_t>& datagram, const asio::ip::udp::endpoint& to,
         Counter& counter)
        : fd_(fd), datagram_(datagram), to_(to), counter_(counter) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { send_loop(); });
    }
    ~Feed() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        go_.notify_all();
        for (auto& t : threads_) t.join();
    }

    static std::string describe(int threads) {
        return std::to_string(threads) + (threads == 1 ? " sending thread" : " sending threads") + ", " +
               std::to_string(kBatch) + " a call, " + std::to_string(kWindow) + " in flight";
    }

    // Sends one round and waits (at most a second after the last is sent) until the receiver has
    // counted it; the number of its datagrams that were counted.
    std::uint64_t round() {
        const std::uint64_t base = counter_.n.load();
        counter_.target.store(base + kRound);
        {
            std::lock_guard lock(mutex_);
            quota_ += kRound;
        }
        go_.notify_all();
        {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return claimed_ == quota_ && busy_ == 0; });
        }
        std::unique_lock lock(counter_.mutex);
        counter_.cv.wait_for(lock, std::chrono::seconds(1), [&] { return counter_.n.load() >= base + kRound; });
        return std::min(counter_.n.load() - base, kRound);
    }

private:
    void send_loop() {
        std::vector<std::vector<std::uint8_t>> copies(kBatch, datagram_);
        std::vector<iovec> iov(kBatch);
        std::vector<mmsghdr> batch(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {copies[i].data(), copies[i].size()};
            batch[i] = {};
            batch[i].msg_hdr.msg_iov = &iov[i];
            batch[i].msg_hdr.msg_iovlen = 1;
            batch[i].msg_hdr.msg_name = const_cast<sockaddr*>(to_.data());
            batch[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_.size());
        }
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                go_.wait(lock, [&] { return quit_ || claimed_ < quota_; });
                if (quit_) return;
                claimed_ += kBatch;
                ++busy_;
            }
            // Wait for room in the window (the receiver is behind: the sender yields to it).
            // A datagram the kernel lost would hold the window shut: a second without progress
            // opens it (the loss shows in the figure).
            const std::uint64_t ticket = sent_.fetch_add(kBatch) + kBatch;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (ticket > counter_.n.load() + kWindow && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            const std::uint32_t first = seq_.fetch_add(kBatch);
            for (int i = 0; i < kBatch; ++i)
                for (int k = 0; k < 4; ++k) copies[i][1 + k] = static_cast<std::uint8_t>((first + i) >> (24 - 8 * k));
            for (int sent = 0; sent < kBatch;) {
                const int n = ::sendmmsg(fd_, batch.data() + sent, static_cast<unsigned>(kBatch - sent), 0);
                if (n <= 0) break;
                sent += n;
            }
            std::lock_guard lock(mutex_);
            if (--busy_ == 0 && claimed_ == quota_) done_.notify_all();
        }
    }

    int fd_;
    std::vector<std::uint8_t> datagram_;
    asio::ip::udp::endpoint to_;
    Counter& counter_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint32_t> seq_{1};
    std::mutex mutex_;
    std::condition_variable go_, done_;
    std::uint64_t quota_ = 0, claimed_ = 0;
    int busy_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

constexpr const char* kAgent = "11111111-2222-4333-8444-555555555555";
constexpr const char* kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::shared_ptr<AppState> bench_app() {
    StateRegistry::instance().manage(std::make_shared<AppState>());
    auto app = managed<AppState>();
    app->message_template = embedded_message_template();
    return app;
}

// A session circuit on loopback to the simulator's socket at sim_port, or none (the benchmark
// then ends with the reason).
std::shared_ptr<Circuit> open_loopback_circuit(benchmark::State& state, const std::shared_ptr<AppState>& app,
                                               std::uint16_t sim_port) {
    SessionParams params{kAgent, kSession, "127.0.0.1", {}, 1, sim_port};
    auto opened = asio::co_spawn(runtime(), open_circuit(app, params, app->message_template, "127.0.0.1", sim_port),
                                 asio::use_future)
                      .get();
    if (!opened.opened) {
        state.SkipWithError(opened.error.c_str());
        return nullptr;
    }
    return opened.opened->circuit;
}

// The datagrams of the feed's rounds counted by the circuit's dispatcher, or (with `page`) as
// "chat" events at a page sink, the circuit being the live session: the whole road a chat line
// takes to the page, its event text included.
void BM_CircuitReceive(benchmark::State& state) {
    start_runtime();
    const bool reliable = state.range(0) != 0;
    const bool page = state.range(1) != 0;
    constexpr int senders = 3;
    asio::io_context io;
    asio::ip::udp::socket sim(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto sim_port = sim.local_endpoint().port();

    auto app = bench_app();
    auto circuit = open_loopback_circuit(state, app, sim_port);
    if (!circuit) return;
    auto counter = std::make_shared<Counter>();
    int sink = 0;
    if (page) {
        app->insert_circuit(circuit->key(), circuit);
        app->set_current_session(circuit->key());
        sink = add_event_sink([counter](const std::string& name, const std::string&) {
            if (name.ends_with("chat")) counter->add(1);
        });
    } else {
        set_dispatch_observer([counter](const Circuit&, const MessageView&) { counter->add(1); });
    }
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), circuit->local_port());
    std::uint64_t handed = 0, sent = 0;
    std::vector<std::uint8_t> drain(65535);
    sim.non_blocking(true);
    {
        Feed feed(senders, sim.native_handle(), chat_datagram(reliable), to, *counter);
        for (auto _ : state) {
            handed += feed.round();
            sent += Feed::kRound;
            // The acknowledgements the circuit sent back.
            boost::system::error_code ec;
            asio::ip::udp::endpoint from;
            while (sim.receive_from(asio::buffer(drain), from, 0, ec) > 0 && !ec) {
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(handed));
    state.SetLabel(Feed::describe(senders) + (page ? "; socket to page sink" : "; socket to dispatcher") + "; lost " +
                   std::to_string(sent - handed));
    set_dispatch_observer(nullptr);
    if (page) {
        remove_event_sink(sink);
        app->clear_current_session_if(circuit->key());
        std::lock_guard lock(app->circuits_mutex);
        remove_circuit_entry(app->circuits, circuit->key());
    }
    shutdown_circuit(circuit);
    circuit->wait_stopped();
}
BENCHMARK(BM_CircuitReceive)->Args({0, 0})->Args({1, 0})->Args({1, 1})->ArgNames({"reliable", "page"})->UseRealTime();

// The ceiling beside it: the same feed, taken by a bare thread that only waits for the socket and
// takes a batch per system call (looking again at an empty socket as often as the circuit's
// receiver does), without decoding or dispatching anything: what the kernel's loopback and the
// wake-ups cost alone. With one sending thread the figure is the sender's, not the receiver's.
void BM_LoopbackReceiveCeiling(benchmark::State& state) {
    const int senders = static_cast<int>(state.range(0));
    asio::io_context io;
    asio::ip::udp::socket sim(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    client.non_blocking(true);
    const asio::ip::udp::endpoint to = client.local_endpoint();
    constexpr int kBatch = Feed::kBatch;
    constexpr std::size_t kBuffer = 65535;
    Counter counter;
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
                counter.add(static_cast<std::uint64_t>(n));
            }
        }
    });
    std::uint64_t handed = 0, sent = 0;
    {
        Feed feed(senders, sim.native_handle(), chat_datagram(false), to, counter);
        for (auto _ : state) {
            handed += feed.round();
            sent += Feed::kRound;
        }
    }
    stop.store(true);
    reader.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(handed));
    state.SetLabel(Feed::describe(senders) + "; socket only; lost " + std::to_string(sent - handed));
}
BENCHMARK(BM_LoopbackReceiveCeiling)->Arg(1)->Arg(3)->ArgName("senders")->UseRealTime();

// ---- the send path ----
//
// The whole send: a nearby chat line built from the session's id texts as the chat command builds
// it, sent through the circuit (sequence number, encode, the reliable datagram kept for
// resending, the system call) and taken by the simulator's socket. The codec's part alone is
// BM_BuildEncodeTyped in bench_codec.cpp.

constexpr std::string_view kLine = "Hello there, this is an ordinary line of nearby chat.";

std::uint32_t sequence_of(const std::vector<std::uint8_t>& d, std::size_t n) {
    if (n < 6) return 0;
    return std::uint32_t{d[1]} << 24 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 8 | d[4];
}

// Every iteration sends one line and waits until the simulator's socket has it. With `reliable`
// the simulator acknowledges what it took, in one PacketAck per 255 lines (sent within the timing,
// and taken by the circuit's receiver meanwhile), so the table of unacknowledged datagrams stays
// as small as in a session.
void BM_SendThroughCircuit(benchmark::State& state) {
    start_runtime();
    const bool reliable = state.range(0) != 0;
    asio::io_context io;
    asio::ip::udp::socket sim(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto sim_port = sim.local_endpoint().port();
    auto app = bench_app();
    auto circuit = open_loopback_circuit(state, app, sim_port);
    if (!circuit) return;
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), circuit->local_port());
    std::vector<std::uint8_t> got(65535);
    std::vector<std::uint32_t> taken;
    std::uint64_t strays = 0;
    auto ack = [&] {
        Json ids = Json::array();
        for (std::uint32_t seq : taken) ids.push_back({{"ID", seq}});
        if (auto d = encode_message(*app->message_template, "PacketAck", Json{{"Packets", ids}}, 0, 0)) sim.send_to(asio::buffer(*d), to);
        taken.clear();
    };
    for (auto _ : state) {
        outgoing::ChatFromViewer chat;
        chat.agent = outgoing::AgentData::of(kAgent, kSession);
        chat.message = std::string(kLine);
        chat.type = 1;
        const outgoing::Message said = std::move(chat);
        const SendOutcome out = circuit->send_message_now(said, reliable);
        if (out.status != SendOutcome::Status::Sent) {
            state.SkipWithError("the circuit did not send");
            break;
        }
        // What else the circuit sends meanwhile (its handshake, acknowledgements) is passed over.
        for (;;) {
            asio::ip::udp::endpoint from;
            const std::size_t n = sim.receive_from(asio::buffer(got), from);
            if (sequence_of(got, n) == out.seq) break;
            ++strays;
        }
        if (reliable) {
            taken.push_back(out.seq);
            if (taken.size() == MAX_VARIABLE_INSTANCES) ack();
        }
    }
    if (!taken.empty()) ack();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(reliable ? "reliable, acknowledged in PacketAcks of 255" : "unreliable") +
                   "; builds the message, sends it, the simulator's socket takes it; " + std::to_string(strays) +
                   " other datagrams passed over");
    shutdown_circuit(circuit);
    circuit->wait_stopped();
}
BENCHMARK(BM_SendThroughCircuit)->Arg(0)->Arg(1)->ArgName("reliable")->UseRealTime();

}  // namespace
