/*
 * Plays a region's simulator on a loopback UDP socket. One coroutine receives datagrams, which are
 * logged, used to settle acknowledgements and passed to the grid part whose row carries the
 * message's name; a second one resends reliable messages that stay unacknowledged. Both run on one
 * strand, while the agents, the log and the settings are shared with calling threads under mutex_.
 * Part handlers run with that lock held and therefore work through SimTurn, not through the
 * locking public methods. Nothing is transmitted before start, and stop waits for both coroutines.
 */
#include "simulator.hpp"

#include "parts/fields.hpp"
#include "parts/parts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "codec/mod.hpp"
#include "codec/text.hpp"
#include "core/events.hpp"
#include "core/listen_error.hpp"

namespace zoph::grid {

namespace {

// One count for every simulator of the grid, so that their heard_from() stamps compare.
std::atomic<std::uint64_t> heard_stamps{0};

// The tick only sets how often ages are checked, so a resend comes up to one tick late: sent at
// 500 with ticks at 1000, 2000 and 3000, a message is 1500 old at the second and goes out again at
// the third.
constexpr std::uint64_t kResendTickMs = 1000;
constexpr std::uint64_t kResendAfterMs = 2000;


}  // namespace

// Shared with the coroutines and their completion handlers, so the socket and the counters outlive
// the Simulator if stop gives up waiting.
struct Simulator::Impl {
    explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)), socket(io) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::udp::socket socket;
    // Emitted on the strand, because a cancellation signal must not be used from two threads at
    // once.
    asio::cancellation_signal resend_signal;
    // Set by the thread that calls stop and read by the coroutines and transmit, hence atomic.
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable cv;
    // Coroutines still running; guarded by the mutex above, not by the simulator's own.
    int running = 0;
};

// The initialisers after options_ read the member, since the parameter has been moved from by
// then.
Simulator::Simulator(asio::io_context& io, SimulatorOptions options)
    : io_(io),
      options_(std::move(options)),
      template_(embedded_message_template()),
      clock_(options_.clock ? options_.clock : system_circuit_clock()),
      rng_(options_.seed),
      drop_share_(options_.drop_share) {}

Simulator::~Simulator() { stop(); }

// Each socket step runs only if the ones before it succeeded, so ec holds the first failure.
bool Simulator::start(std::string& error) {
    impl_ = std::make_shared<Impl>(io_);
    boost::system::error_code ec;
    impl_->socket.open(asio::ip::udp::v4(), ec);
    if (!ec) impl_->socket.bind({asio::ip::make_address_v4("127.0.0.1"), options_.port}, ec);
    // transmit sends while holding mutex_; a non-blocking socket returns an error there instead of
    // stalling every caller.
    if (!ec) impl_->socket.non_blocking(true, ec);
    if (ec) {
        error = listen_failure_text(options_.port, ec, "--sim-port");
        return false;
    }
    // With port 0 the system picks a free port, so the real one is read back.
    port_ = impl_->socket.local_endpoint().port();
    auto impl = impl_;
    // Set before either spawn, so that an early finish cannot take the count below zero.
    impl->running = 2;
    // Runs however a coroutine ends, by return or by exception, so stop does not wait for one that
    // threw.
    auto done = [impl](std::exception_ptr) {
        std::lock_guard lock(impl->mutex);
        --impl->running;
        impl->cv.notify_all();
    };
    asio::co_spawn(
        impl->strand,
        [this, impl]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(65535);
            for (;;) {
                asio::ip::udp::endpoint from;
                // as_tuple returns an error as a value instead of throwing, so one failed receive
                // does not end the loop.
                auto [ec, n] = co_await impl->socket.async_receive_from(asio::buffer(buffer), from,
                                                                        asio::as_tuple(asio::use_awaitable));
                // Checked before anything reaches through this, since the Simulator may be going
                // away once stop has begun.
                if (impl->stopped.load()) co_return;
                if (ec) continue;
                on_datagram(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), from);
            }
        },
        done);
    asio::co_spawn(
        impl->strand,
        [this, impl]() -> asio::awaitable<void> {
            ClockTicker ticker(clock_);
            for (;;) {
                co_await ticker.sleep(kResendTickMs);
                if (impl->stopped.load()) co_return;
                resend_tick();
            }
        },
        asio::bind_cancellation_slot(impl->resend_signal.slot(), done));
    return true;
}

// Does nothing if start never ran, and the exchange lets only the first caller through. Must not
// be called with mutex_ held: the receive coroutine may need that lock to finish.
void Simulator::stop() {
    auto impl = impl_;
    if (!impl || impl->stopped.exchange(true)) return;
    asio::post(impl->strand, [impl] {
        boost::system::error_code ec;
        impl->socket.close(ec);
        impl->resend_signal.emit(asio::cancellation_type::all);
    });
    std::unique_lock lock(impl->mutex);
    // Needs the io_context to be running on another thread; otherwise the posted close cannot run
    // and the full five seconds pass.
    impl->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl->running == 0; });
}

asio::ip::udp::endpoint Simulator::endpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }

void Simulator::set_drop_share(double share) {
    std::lock_guard lock(mutex_);
    drop_share_ = share;
}

void Simulator::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

// The first matching row wins. The handler gets the whole line, first word included, and no lock
// is held, so it may call the public methods.
bool Simulator::control(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    for (const GridPart& part : grid_parts())
        for (const SimControl& row : part.sim_controls)
            if (row.word == word) return row.handler(*this, line);
    return false;
}

void Simulator::set_agent_name(const std::string& agent_id, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[agent_id] = name;
}

void Simulator::set_agent_position(const std::string& agent_id, double x, double y, double z) {
    std::lock_guard lock(mutex_);
    // Remembered by id even when no such agent is connected; the loop below moves those that
    // already are.
    placed_[agent_id] = {x, y, z};
    for (auto& [ep, agent] : agents_)
        if (agent.agent_id == agent_id) agent.position = {x, y, z};
}

// Takes no lock, because SimTurn calls it with mutex_ already held.
std::string Simulator::name_of(const std::string& agent_id) const {
    auto it = names_.find(agent_id);
    return it != names_.end() ? it->second : std::string("Resident");
}

// The caller must hold mutex_, and the pointer refers into agents_. An empty id is refused, as it
// would match an agent that has not given its id yet. where is written only on success.
Simulator::Agent* Simulator::find_agent(const std::string& agent_id, asio::ip::udp::endpoint* where) {
    if (agent_id.empty()) return nullptr;
    for (auto& [ep, agent] : agents_) {
        if (agent.logged_out || agent.agent_id != agent_id) continue;
        if (where) *where = ep;
        return &agent;
    }
    return nullptr;
}

std::vector<Arrival> Simulator::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::size_t Simulator::count(const std::string& name, bool include_dropped) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& a : arrivals_)
        if ((include_dropped || !a.dropped) && a.message.is_object() && a.message.value("name", Json()) == name) ++n;
    return n;
}

// The predicate runs with mutex_ held, first at once and then after arrivals, so it must not call
// a locking method. The limit is real time, not clock_ time.
bool Simulator::wait_until(const std::function<bool(const std::vector<Arrival>&)>& pred, std::uint64_t limit_ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return pred(arrivals_); });
}

// Counts dropped arrivals too, unlike count without include_dropped.
bool Simulator::wait_for_count(const std::string& name, std::size_t n, std::uint64_t limit_ms) const {
    return wait_until(
        [&](const std::vector<Arrival>& all) {
            std::size_t c = 0;
            for (const auto& a : all)
                if (a.message.is_object() && a.message.value("name", Json()) == name) ++c;
            return c >= n;
        },
        limit_ms);
}

// Includes messages still held back and not yet transmitted.
std::size_t Simulator::unacked_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [ep, agent] : agents_) n += agent.unacked.size();
    return n;
}

std::optional<asio::ip::udp::endpoint> Simulator::last_agent() const {
    std::lock_guard lock(mutex_);
    return last_agent_;
}

// Returns 0 for an unknown or logged-out agent. An agent known under two endpoints gets the newer
// stamp.
std::uint64_t Simulator::heard_from(const std::string& agent_id) const {
    std::lock_guard lock(mutex_);
    std::uint64_t latest = 0;
    for (const auto& [ep, agent] : agents_)
        if (!agent.logged_out && ascii_iequals(agent.agent_id, agent_id)) latest = std::max(latest, agent.heard);
    return latest;
}

// Shares of 0 and 1 are settled without a draw, so they leave the random sequence untouched. The
// caller holds mutex_, which guards rng_.
bool Simulator::draw_drop() {
    if (drop_share_ <= 0) return false;
    if (drop_share_ >= 1) return true;
    return std::uniform_real_distribution<double>(0, 1)(rng_) < drop_share_;
}

// Loss and send errors go unreported; a reliable message is recovered by resend_tick, an
// unreliable one is gone.
void Simulator::transmit(const std::vector<std::uint8_t>& datagram, const asio::ip::udp::endpoint& to) {
    if (silent_ || draw_drop() || !impl_ || impl_->stopped.load()) return;
    boost::system::error_code ec;
    impl_->socket.send_to(asio::buffer(datagram), to, 0, ec);
}

void Simulator::send_locked(Agent& agent, const asio::ip::udp::endpoint& to, const std::string& name, const Json& blocks,
                            bool reliable) {
    // The sequence number is used up even when encoding fails, so a failed message leaves a gap in
    // the numbering.
    auto datagram = encode_message(*template_, name, blocks, agent.next_seq++, reliable ? PACKET_FLAG_RELIABLE : 0);
    if (!datagram) return;
    if (!reliable) {
        transmit(*datagram, to);
        return;
    }
    const std::uint32_t seq = agent.next_seq - 1;
    // Recorded before the window check, so every held number also has its datagram in unacked;
    // send_held_locked relies on that.
    agent.unacked[seq] = {*datagram, clock_->now_ms()};
    // A non-empty held set also forces waiting, or a new message could overtake older ones when a
    // slot has just come free.
    if (agent.in_flight >= kReliableInFlight || !agent.held.empty()) {
        agent.held.insert(seq);
        return;
    }
    ++agent.in_flight;
    transmit(*datagram, to);
}

// An unknown or repeated acknowledgement returns early, so it cannot free a second slot.
void Simulator::acknowledged_locked(Agent& agent, std::uint32_t seq) {
    auto it = agent.unacked.find(seq);
    if (it == agent.unacked.end()) return;
    // A number erased from held was waiting and had no slot; only one that was in flight gives its
    // slot back.
    if (!agent.held.erase(seq) && agent.in_flight > 0) --agent.in_flight;
    agent.unacked.erase(it);
}

void Simulator::send_held_locked(Agent& agent, const asio::ip::udp::endpoint& to) {
    while (agent.in_flight < kReliableInFlight && !agent.held.empty()) {
        const std::uint32_t seq = *agent.held.begin();
        agent.held.erase(agent.held.begin());
        auto& entry = agent.unacked.at(seq);
        // The age restarts here, or the time spent waiting would make the message due for a resend
        // at once.
        entry.second = clock_->now_ms();
        ++agent.in_flight;
        transmit(entry.first, to);
    }
}

void Simulator::send(const std::string& name, const Json& blocks, bool reliable, std::optional<asio::ip::udp::endpoint> to) {
    std::lock_guard lock(mutex_);
    auto target = to ? to : last_agent_;
    if (!target) return;
    // Indexing creates the agent's record when the address has not been heard from yet.
    send_locked(agents_[*target], *target, name, blocks, reliable);
}

// Sends the bytes as they are, with no sequence number or resend, though silence and the drop
// share still apply.
void Simulator::send_bytes(const std::vector<std::uint8_t>& datagram, std::optional<asio::ip::udp::endpoint> to) {
    std::lock_guard lock(mutex_);
    auto target = to ? to : last_agent_;
    if (target) transmit(datagram, *target);
}

void Simulator::on_datagram(const std::vector<std::uint8_t>& bytes, const asio::ip::udp::endpoint& from) {
    std::lock_guard lock(mutex_);
    Arrival arrival;
    arrival.from = from;
    arrival.flags = bytes.empty() ? 0 : bytes[0];
    if (auto decoded = decode_message(*template_, bytes)) arrival.message = std::move(*decoded);
    // Decided once per datagram and kept in the log, so a test can tell lost arrivals from handled
    // ones.
    arrival.dropped = silent_ || draw_drop();
    // Logged as a copy, because the code below keeps reading the local arrival.
    arrivals_.push_back(arrival);
    changed_.notify_all();
    // A dropped or undecodable datagram leaves no trace beyond the log: its sender does not become
    // the last agent and gets no acknowledgement.
    if (arrival.dropped || !arrival.message.is_object()) return;
    const Json& msg = arrival.message;
    Agent& agent = agents_[from];
    last_agent_ = from;
    agent.heard = ++heard_stamps;
    // Acknowledgements carried by the datagram or by a PacketAck.
    if (auto acks = msg.find("acks"); acks != msg.end() && acks->is_array())
        for (const auto& a : *acks)
            if (a.is_number_unsigned()) acknowledged_locked(agent, a.get<std::uint32_t>());
    if (msg.value("name", Json()) == "PacketAck") {
        if (auto b = msg["blocks"].find("Packets"); b != msg["blocks"].end() && b->is_array())
            for (const auto& inst : *b) acknowledged_locked(agent, static_cast<std::uint32_t>(number_field(&inst, "ID")));
    }
    // Runs after the acknowledgements have freed slots and before the handler, so waiting messages
    // leave ahead of new replies.
    send_held_locked(agent, from);
    bool duplicate = false;
    if (msg.value("reliable", false)) {
        const auto seq = msg.value("seq", std::uint32_t{0});
        // A repeat is acknowledged again, since the earlier acknowledgement may have been lost,
        // but the seen set keeps it from being handled twice.
        agent.owed.push_back(seq);
        duplicate = !agent.seen_reliable.insert(seq).second;
    }
    if (!duplicate) handle(agent, msg, from);
    // Owed acknowledgements go out together after the datagram has been handled.
    if (!agent.owed.empty()) {
        Json packets = Json::array();
        for (auto s : agent.owed) packets.push_back({{"ID", s}});
        agent.owed.clear();
        // Sent unreliably, so an acknowledgement does not itself call for one.
        send_locked(agent, from, "PacketAck", Json{{"Packets", packets}}, false);
    }
}

// The first row with the message's name handles it. A name without a row is ignored, yet a
// reliable message is still acknowledged by on_datagram.
void Simulator::handle(Agent& agent, const Json& msg, const asio::ip::udp::endpoint& from) {
    const std::string name = msg.value("name", Json()).is_string() ? msg["name"].get<std::string>() : std::string();
    for (const GridPart& part : grid_parts()) {
        for (const UdpEntry& row : part.udp) {
            if (row.name != name) continue;
            SimTurn turn(*this, agent, from);
            row.handler(turn, msg);
            return;
        }
    }
}

// ---- what a part's handler may do (under the simulator's lock) ----

void SimTurn::reply(const std::string& name, const Json& blocks, bool reliable) {
    sim_.send_locked(agent, from, name, blocks, reliable);
}

void SimTurn::send_to(SimAgent& to_agent, const asio::ip::udp::endpoint& to, const std::string& name,
                      const Json& blocks, bool reliable) {
    sim_.send_locked(to_agent, to, name, blocks, reliable);
}

// Includes logged-out agents and those without an id, which residents() leaves out. The pointers
// refer into agents_, so they should not be kept past the turn.
std::vector<std::pair<asio::ip::udp::endpoint, SimAgent*>> SimTurn::agents() {
    std::vector<std::pair<asio::ip::udp::endpoint, SimAgent*>> all;
    for (auto& [ep, a] : sim_.agents_) all.emplace_back(ep, &a);
    return all;
}

SimAgent* SimTurn::find_agent(const std::string& agent_id, asio::ip::udp::endpoint* where) {
    return sim_.find_agent(agent_id, where);
}

std::string SimTurn::name_of(const std::string& agent_id) const { return sim_.name_of(agent_id); }

const std::string& SimTurn::region_name() const { return sim_.options_.region_name; }

std::uint64_t SimTurn::now_ms() const { return sim_.clock_->now_ms(); }

std::pair<std::uint32_t, std::uint32_t> SimTurn::region_grid() const { return {sim_.options_.grid_x, sim_.options_.grid_y}; }

const std::string& SimTurn::region_id() const { return sim_.options_.region_id; }

std::vector<std::pair<std::string, std::array<double, 3>>> Simulator::residents() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::array<double, 3>>> out;
    for (const auto& [ep, agent] : agents_)
        if (!agent.logged_out && !agent.agent_id.empty()) out.emplace_back(agent.agent_id, agent.position);
    return out;
}

// Returns false when no sink is set. The sink is called with mutex_ held, so it must not call back
// into a locking method.
bool SimTurn::queue_event(const SimAgent& to, const std::string& message, Json body) {
    if (!sim_.event_sink_) return false;
    sim_.event_sink_(to.session_id, message, std::move(body));
    return true;
}

void Simulator::set_event_sink(EventSink sink) {
    std::lock_guard lock(mutex_);
    event_sink_ = std::move(sink);
}

// An empty id means the last agent heard, even a logged-out one, while a given id finds only
// agents still logged in. fn runs under the lock.
bool Simulator::with_agent(const std::string& agent_id, const std::function<void(SimTurn&)>& fn) {
    std::lock_guard lock(mutex_);
    asio::ip::udp::endpoint where;
    Agent* agent = nullptr;
    if (agent_id.empty()) {
        if (last_agent_) {
            where = *last_agent_;
            agent = &agents_[where];
        }
    } else {
        agent = find_agent(agent_id, &where);
    }
    if (!agent) return false;
    SimTurn turn(*this, *agent, where);
    fn(turn);
    return true;
}

// Answers only for ids given to set_agent_position, so a handler can tell a placed agent from one
// with no set place.
std::optional<std::array<double, 3>> SimTurn::placed_position(const std::string& agent_id) const {
    auto it = sim_.placed_.find(agent_id);
    if (it == sim_.placed_.end()) return std::nullopt;
    return it->second;
}

// Repeats each overdue message until it is acknowledged, with no limit on attempts. A resend keeps
// the slot it already has.
void Simulator::resend_tick() {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = clock_->now_ms();
    for (auto& [ep, agent] : agents_) {
        for (auto& [seq, entry] : agent.unacked) {
            // Held messages were never sent, so they cannot be overdue. At 5000, one stamped 3100
            // is 1900 old and waits, while one stamped 2900 is 2100 old and goes out.
            if (agent.held.count(seq) || now - entry.second < kResendAfterMs) continue;
            entry.second = now;
            // The flag is set on a copy, in the first byte where the packet flags sit; the stored
            // datagram stays as first encoded.
            auto copy = entry.first;
            copy[0] |= PACKET_FLAG_RESENT;
            transmit(copy, ep);
        }
    }
}

}  // namespace zoph::grid
