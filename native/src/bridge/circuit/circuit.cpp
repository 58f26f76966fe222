/*
 * Holds one connection to a simulator: its UDP socket, acknowledgement records, session state and
 * background coroutines. Each group of data has its own mutex, so methods may be called from
 * different threads. Ending goes in stages: shutdown stops sending, refuses new tasks and requests
 * cancellation, wait_stopped waits for the tasks to finish, and the destructor closes the socket.
 * The free functions at the end turn an address given as JSON into a checked endpoint.
 */
#include "bridge/circuit/circuit.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "options.hpp"
#include "platform/address_ranges.hpp"
#include "core/runtime.hpp"

namespace zoph {

std::atomic<std::uint64_t> UDP_BYTES_IN{0};
std::atomic<std::uint64_t> UDP_BYTES_OUT{0};
std::atomic<std::uint64_t> HTTP_BYTES_IN{0};
std::atomic<std::uint64_t> HTTP_BYTES_OUT{0};

Circuit::Circuit(std::string key, std::shared_ptr<asio::ip::udp::socket> socket, std::shared_ptr<const MessageTemplate> tmpl,
                 std::optional<CircuitState> st, asio::ip::udp::endpoint sim_addr, std::shared_ptr<CircuitClock> clock)
    : state(std::move(st)),
      key_(std::move(key)),
      socket_(std::move(socket)),
      template_(std::move(tmpl)),
      clock_(clock ? std::move(clock) : system_circuit_clock()),
      sim_addr_(sim_addr) {
    boost::system::error_code ec;
    // A circuit may be built without a socket; its sends then return 0.
    if (socket_) {
        auto local = socket_->local_endpoint(ec);
        if (!ec) local_port_ = local.port();
    }
    // Starts the silence timer at construction, so a new circuit does not look as if it had been
    // quiet for a long time.
    last_receive_ms.store(clock_->now_ms());
}

Circuit::~Circuit() { close_socket(); }

// Returns the bytes sent, or 0 when the circuit is closed, has no open socket or the send fails.
// Only bytes really sent reach the counter.
std::size_t Circuit::send_raw_now(std::span<const std::uint8_t> datagram) {
    if (closed.load()) return 0;
    // The address is copied before the socket lock is taken, so the two mutexes are not held
    // together.
    auto target = sim_address();
    std::size_t n = 0;
    {
        std::lock_guard lock(socket_mutex_);
        if (!socket_ || !socket_->is_open()) return 0;
        boost::system::error_code ec;
        n = socket_->send_to(asio::buffer(datagram.data(), datagram.size()), target, 0, ec);
        if (ec) n = 0;
    }
    UDP_BYTES_OUT.fetch_add(n);
    return n;
}

// The vector is taken by value so that the coroutine owns the bytes, whenever it gets to run.
asio::awaitable<std::size_t> Circuit::send_raw(std::vector<std::uint8_t> datagram) { co_return send_raw_now(datagram); }

std::size_t Circuit::send_to_now(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& target) {
    if (closed.load()) return 0;
    std::lock_guard lock(socket_mutex_);
    if (!socket_ || !socket_->is_open()) return 0;
    boost::system::error_code ec;
    auto n = socket_->send_to(asio::buffer(datagram.data(), datagram.size()), target, 0, ec);
    return ec ? 0 : n;
}

// May be called again on a closed socket. The error code overload keeps a failing close from
// throwing out of the destructor.
void Circuit::close_socket() {
    std::lock_guard lock(socket_mutex_);
    if (socket_ && socket_->is_open()) {
        boost::system::error_code ec;
        socket_->close(ec);
    }
}

void Circuit::remove_acked(const std::vector<std::uint32_t>& seqs) {
    if (seqs.empty()) return;
    std::lock_guard lock(unacked_mutex);
    // Erasing an unknown number does nothing, so repeated acknowledgements are harmless.
    for (auto s : seqs) unacked.erase(s);
}

// The locks are taken one after another, so the three records are not cleared as a single step.
// dup_window and dup_seqs share a mutex and are emptied together to stay in agreement.
void Circuit::reset_reliability() {
    {
        std::lock_guard lock(pending_acks_mutex);
        pending_acks.clear();
    }
    {
        std::lock_guard lock(dup_window_mutex);
        dup_window.clear();
        dup_seqs.clear();
    }
    std::lock_guard lock(unacked_mutex);
    unacked.clear();
}

asio::ip::udp::endpoint Circuit::sim_address() const {
    std::lock_guard lock(sim_addr_mutex_);
    return sim_addr_;
}

void Circuit::set_sim_address(const asio::ip::udp::endpoint& addr) {
    std::lock_guard lock(sim_addr_mutex_);
    sim_addr_ = addr;
}

bool Circuit::has_state() const {
    std::lock_guard lock(state_mutex);
    return state.has_value();
}

// Both ids are read under one lock, so they belong to the same session.
std::optional<std::pair<std::string, std::string>> Circuit::session_ids() const {
    std::lock_guard lock(state_mutex);
    if (!state) return std::nullopt;
    return std::make_pair(state->agent_id, state->session_id);
}

std::optional<std::string> Circuit::cap_url(const std::string& name) const {
    std::lock_guard lock(state_mutex);
    if (!state) return std::nullopt;
    auto it = state->caps.find(name);
    if (it == state->caps.end()) return std::nullopt;
    return it->second;
}

std::optional<Vec3d> Circuit::known_agent_position() const {
    std::lock_guard lock(state_mutex);
    if (!state) return std::nullopt;
    return state->position;
}

std::string Circuit::region_name() const {
    std::lock_guard lock(state_mutex);
    return state ? state->region_name : std::string();
}

bool Circuit::is_seated() const {
    std::lock_guard lock(state_mutex);
    return state && state->seated;
}

void Circuit::set_seated(bool seated) {
    std::lock_guard lock(state_mutex);
    if (!state) return;
    state->seated = seated;
    // Standing up also forgets the object sat on, so no stale seat remains.
    if (!seated) state->sit_object.clear();
}

bool Circuit::is_flying() const {
    std::lock_guard lock(state_mutex);
    return state && state->flying;
}

void Circuit::set_flying(bool flying) {
    std::lock_guard lock(state_mutex);
    if (state) state->flying = flying;
}

void Circuit::set_sit_pending(bool pending) {
    std::lock_guard lock(state_mutex);
    if (state) state->sit_pending = pending;
}

std::uint64_t Circuit::persistent_controls() const {
    std::lock_guard lock(state_mutex);
    return state ? state->control_flags : 0;
}

// Replaces the whole mask; bits missing from the new value are released.
void Circuit::set_persistent_controls(std::uint64_t mask) {
    std::lock_guard lock(state_mutex);
    if (state) state->control_flags = mask;
}

void Circuit::set_teleport_target(std::optional<Json> target) {
    std::lock_guard lock(state_mutex);
    if (!state) return;
    state->teleport_target = std::move(target);
    // A new target lifts an earlier abandonment, which would otherwise carry over to this
    // teleport.
    state->teleport_abandoned = false;
}

// Everything changes under one lock, so no holder of the mutex sees the target gone while the
// teleport still counts as under way.
void Circuit::abandon_teleport() {
    std::lock_guard lock(state_mutex);
    if (!state) return;
    state->teleport_target.reset();
    state->teleport_abandoned = true;
    state->teleport_under_way = false;
    ++state->teleport_news;
}

void Circuit::spawn_task(std::function<asio::awaitable<void>()> body) { spawn_task(std::move(body), runtime()); }

void Circuit::spawn_task(std::function<asio::awaitable<void>()> body, asio::io_context& context) {
    // Held to the end, so shutdown cannot slip in between the test and the push: a task is either
    // refused or already listed when the cancellations are posted.
    std::lock_guard lock(tasks_mutex_);
    if (aborted_) return;
    // Each task gets its own strand, because a cancellation signal is not thread-safe and must be
    // emitted where its coroutine runs.
    Task task{std::make_shared<asio::cancellation_signal>(), asio::make_strand(context.get_executor())};
    auto running = running_;
    {
        std::lock_guard l(running->mutex);
        // Raised before the coroutine starts, so wait_stopped cannot see zero while a task is
        // about to run.
        ++running->count;
    }
    // The completion handler captures running instead of the circuit. It also runs when the body
    // throws, so the count drops either way.
    asio::co_spawn(task.strand, std::move(body),
                   asio::bind_cancellation_slot(task.signal->slot(), [running](std::exception_ptr) {
                       std::lock_guard l(running->mutex);
                       --running->count;
                       running->cv.notify_all();
                   }));
    tasks_.push_back(std::move(task));
}

void Circuit::shutdown() {
    // Set first, so sends return 0 while the tasks are still winding down.
    closed.store(true);
    {
        std::lock_guard lock(tasks_mutex_);
        aborted_ = true;
        for (auto& task : tasks_) {
            // Posted to the task's strand instead of emitted here. The captured signal keeps it
            // alive until then.
            asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::all); });
        }
    }
    std::optional<EventQueueHandle> eq;
    {
        std::lock_guard lock(event_queue_mutex);
        // Taken out under the lock but stopped after it is released, so stop does not run with the
        // mutex held. A second shutdown finds nothing to stop.
        eq.swap(event_queue);
    }
    if (eq && eq->stop) eq->stop();
}

// Includes finished tasks, since completion does not take them off the list; running_tasks counts
// those still going.
std::size_t Circuit::task_count() const {
    std::lock_guard lock(tasks_mutex_);
    return tasks_.size();
}

std::size_t Circuit::running_tasks() const {
    std::lock_guard lock(running_->mutex);
    return running_->count;
}

// Blocks the calling thread and returns false if tasks remain at the limit. It must not hold up
// the thread those tasks need to finish.
bool Circuit::wait_stopped(std::uint64_t limit_ms) const {
    std::unique_lock lock(running_->mutex);
    return running_->cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return running_->count == 0; });
}

void shutdown_circuit(const std::shared_ptr<Circuit>& circuit) {
    if (circuit) circuit->shutdown();
}

namespace {

// The highest byte comes first: 0x7F000001 gives 127.0.0.1.
std::string dotted(std::uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
           "." + std::to_string(v & 0xFF);
}

}  // namespace

std::string json_to_ip_string(const Json& value) {
    // Tested before the signed case, because is_number_integer is true for unsigned numbers too. A
    // negative value wraps to 32 bits, so -1062731519 gives 192.168.1.1.
    if (value.is_number_unsigned()) return dotted(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    if (value.is_number_integer()) return dotted(static_cast<std::uint32_t>(value.get<std::int64_t>()));
    if (!value.is_string()) return {};
    const auto& raw = value.get_ref<const std::string&>();
    auto strip = [](char c) { return c == '\t' || c == ' ' || c == '"' || c == '\''; };
    std::size_t b = 0, e = raw.size();
    while (b < e && strip(raw[b])) ++b;
    while (e > b && strip(raw[e - 1])) --e;
    std::string s = raw.substr(b, e - b);
    if (s.empty()) return {};
    boost::system::error_code ec;
    asio::ip::make_address(s, ec);
    // Text that already is an address, IPv4 or IPv6, is returned as it stands.
    if (!ec) return s;
    if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t n = 0;
        auto [ptr, err] = std::from_chars(s.data(), s.data() + s.size(), n);
        // A number written as text is converted too: "2130706433" gives 127.0.0.1. Digits that
        // overflow 64 bits fail here and are returned unchanged.
        if (err == std::errc() && ptr == s.data() + s.size()) return dotted(static_cast<std::uint32_t>(n));
    }
    // Other text, such as a host name, passes through and is refused later by
    // parse_socket_address.
    return s;
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(const std::string& ip, std::uint16_t port) {
    // Circuits are IPv4 sockets: an IPv6 address cannot be reached from them and is refused here.
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(addr, port);
}

bool sim_target_allowed(const asio::ip::udp::endpoint& target) {
    auto addr = target.address();
    if (!addr.is_v4() || target.port() == 0) return false;
    auto v = addr.to_v4().to_uint();
    if (v == 0 || v == 0xFFFFFFFFu || addr.is_multicast()) return false;
    return allow_private_hosts() || !is_private_address(addr);
}

}  // namespace zoph
