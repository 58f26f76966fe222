/*
 * Runs a small blocking HTTP server on the loopback address. One thread accepts connections and
 * gives each its own worker, which reads a single request, answers it and ends. A request goes to
 * the seed, to the event queue or to a route handler of a grid part. Test code pushes events and
 * statuses from other threads; these and the poll records sit behind one mutex, and a condition
 * variable wakes held polls and waiting tests. Stopping wakes the accept thread first and only
 * then ends the workers.
 */
#include "caps_service.hpp"

#include <algorithm>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <limits>
#include <random>
#include <sstream>

#include "codec/llsd.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The reason phrase is a fixed "X" for every status. "Connection: close" matches the one request
// that serve reads from a connection.
std::string http_response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/llsd+xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

// The ack and done of an EventQueueGet body, read as the LLSD it is (however it is laid out):
// an ack that is no integer (undef, a string, a real) is none. None when the body is no LLSD map.
std::optional<QueuePoll> read_poll(const std::string& body) {
    const LlsdResult read = decode_response_body(body, "application/llsd+xml");
    if (!read.ok || !read.value.is_object()) return std::nullopt;
    QueuePoll p;
    const auto ack = read.value.find("ack");
    // An unsigned value above the signed 64-bit maximum is left as no ack, since converting it
    // would wrap to a negative number.
    if (ack != read.value.end() && ack->is_number_integer() &&
        (!ack->is_number_unsigned() || ack->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()))
        p.ack = ack->get<std::int64_t>();
    const auto done = read.value.find("done");
    p.done = done != read.value.end() && done->is_boolean() && done->get<bool>();
    return p;
}

// The first part's route of a request target, or null: its path, or its path followed by "/"
// or "?" and more (an id in the path, a query).
const CapRoute* find_route(const std::string& target) {
    // The first match in part order wins, so a short path listed early hides a longer one below
    // it. A path "/cap/x" matches "/cap/x", "/cap/x/1" and "/cap/x?n=1", but not "/cap/xy".
    for (const GridPart& part : grid_parts())
        for (const CapRoute& route : part.caps) {
            const std::string_view path = route.path;
            if (target.size() < path.size() || target.compare(0, path.size(), path) != 0) continue;
            // A path ending in "/" serves every target below it (item ids, upload tickets).
            if (target.size() == path.size() || path.ends_with('/') || target[path.size()] == '/' ||
                target[path.size()] == '?')
                return &route;
        }
    return nullptr;
}

constexpr std::string_view kAgentPrefix = "/cap/a/";

std::atomic<CapsService*>& running_service() {
    static std::atomic<CapsService*> service{nullptr};
    return service;
}

}  // namespace

CapsService::CapsService(CapsOptions options) : options_(options) {}

CapsService::~CapsService() { stop(); }

// Each step runs only if the one before it succeeded, so ec keeps the first error for the message.
bool CapsService::start(std::string& error) {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "capabilities: " + ec.message();
        return false;
    }
    // With port 0 the system picks the port, so the real one is read back here. It must be set
    // before the service is published, because the URLs and stop use it.
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
    running_service().store(this);
    return true;
}

// Safe to repeat: the exchange lets only the first call go on, and a service whose start failed
// has no thread to join. The destructor relies on this.
void CapsService::stop() {
    CapsService* self = this;
    // Clears the process-wide pointer only if it still names this service, so one started later
    // stays registered.
    running_service().compare_exchange_strong(self, nullptr);
    if (stopping_.exchange(true) || !accept_thread_.joinable()) return;
    boost::system::error_code ec;
    {
        // The accept thread blocks in accept. This connection wakes it, and it then sees stopping_
        // and returns.
        asio::ip::tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    // Once this thread has ended, no further socket or worker can be added, so the lists taken
    // below are complete.
    accept_thread_.join();
    acceptor_.close(ec);
    changed_.notify_all();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        for (auto& s : sockets_) s->close(ec);
        // The workers are moved out so that they can be joined without holding mutex_, which a
        // held poll needs in order to wake and finish.
        workers.swap(workers_);
    }
    changed_.notify_all();
    for (auto& t : workers) t.join();
}

std::string CapsService::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Each call draws a new key of 32 hex digits from two 64-bit numbers; the buffer's 33rd character
// is the terminator. Earlier keys of the same agent stay valid.
std::string CapsService::seed_url_for(const std::string& agent_id) {
    // The generator is shared by all instances, so it has its own lock instead of the per-instance
    // mutex_.
    static std::mutex random_mutex;
    static std::mt19937_64 random{std::random_device{}()};
    char key[33];
    {
        std::lock_guard lock(random_mutex);
        std::snprintf(key, sizeof key, "%016llx%016llx", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()));
    }
    std::lock_guard lock(mutex_);
    agent_keys_[key] = agent_id;
    return url("/cap/seed/" + std::string(key));
}

void CapsService::set_agent_name(const std::string& agent_id, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[agent_id] = name;
}

std::string CapsService::name_of(const std::string& agent_id) const {
    std::lock_guard lock(mutex_);
    auto it = names_.find(agent_id);
    return it == names_.end() ? std::string() : it->second;
}

void CapsService::withhold(const std::string& cap, bool withheld) {
    std::lock_guard lock(mutex_);
    if (withheld) withheld_.insert(cap);
    else withheld_.erase(cap);
}

CapsService* CapsService::running() { return running_service().load(); }

// An event without "to" goes to whichever session's poll takes it first.
void CapsService::push_event(const std::string& message, Json body) {
    std::lock_guard lock(mutex_);
    events_.push_back(Json{{"message", message}, {"body", std::move(body)}});
    changed_.notify_all();
}

void CapsService::push_event_for(const std::string& session_id, const std::string& message, Json body) {
    std::lock_guard lock(mutex_);
    events_.push_back(Json{{"message", message}, {"body", std::move(body)}, {"to", session_id}});
    // Every waiter is woken, because a single wake-up could land on another session's poll, which
    // would just go back to sleep.
    changed_.notify_all();
}

void CapsService::push_status(int status) {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
}

// The first word selects the row, but the handler receives the whole line, that word included. Its
// own result is passed on.
bool CapsService::control(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    for (const GridPart& part : grid_parts())
        for (const CapsControl& row : part.caps_controls)
            if (row.word == word) return row.handler(*this, line);
    return false;
}

std::optional<std::string> CapsService::answer_route(const CapRequest& request) {
    const CapRoute* route = find_route(request.target);
    if (!route || !route->handler) return std::nullopt;
    return route->handler(*this, request);
}

std::vector<QueuePoll> CapsService::polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
}

// Counts all polls since the service was created, as polls_ never shrinks: after 3 polls, waiting
// for the next one means asking for 4.
bool CapsService::wait_for_polls(std::size_t n, std::uint64_t limit_ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return polls_.size() >= n; });
}

// Socket and worker are added under one lock. Both are kept until stop, even after the request is
// finished.
void CapsService::accept_loop() {
    while (!stopping_) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        workers_.emplace_back([this, socket] { serve(socket); });
    }
}

std::string CapsService::answer_queue(const std::string& body, const std::string& session, bool& hold_forever) {
    const std::optional<QueuePoll> read = read_poll(body);
    // A malformed body is recorded too, as a poll without an ack, before it gets its 400, so tests
    // can count it.
    QueuePoll poll = read.value_or(QueuePoll{});
    poll.session_header = session;
    std::unique_lock lock(mutex_);
    polls_.push_back(poll);
    changed_.notify_all();
    if (!read) return http_response(400, "");
    // A session's last reply is kept until a poll acknowledges its id. Any other ack (none, an
    // older or an unknown id) means that reply never arrived: it is sent again as it was.
    if (auto sent = unacked_.find(session); sent != unacked_.end()) {
        // If the last reply had id 3, an ack of 3 drops it and the poll goes on to new events. An
        // ack of 2, or none, gets reply 3 again at once. A poll with done drops it whatever its
        // ack.
        if (poll.done || poll.ack == sent->second["id"].get<std::int64_t>()) unacked_.erase(sent);
        else return http_response(200, json_to_llsd_xml(sent->second));
    }
    if (poll.done) return http_response(200, "<llsd><undef /></llsd>");
    // A held poll is answered by the first event or status pushed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.hold_ms);
    // Events queued for one session wait for that session's poll.
    auto for_this_poll = [&](const Json& e) { return !e.contains("to") || e["to"] == session; };
    // The wait releases mutex_ so that events can be pushed. The deadline is fixed beforehand, so
    // wake-ups for other sessions do not prolong the hold.
    changed_.wait_until(lock, until, [&] {
        return std::any_of(events_.begin(), events_.end(), for_this_poll) || !statuses_.empty() || stopping_;
    });
    // Statuses go ahead of events and are not tied to a session. Events already queued stay for a
    // later poll.
    if (!statuses_.empty()) {
        const int status = statuses_.front();
        statuses_.pop_front();
        if (status == 0) {
            hold_forever = true;
            return {};
        }
        return http_response(status, "");
    }
    Json events = Json::array();
    std::deque<Json> kept;
    // Everything meant for this poll goes into one reply in queue order; the rest keeps its order
    // in the queue.
    for (Json& e : events_) {
        if (!for_this_poll(e)) {
            kept.push_back(std::move(e));
            continue;
        }
        // "to" is only for routing here and is not sent to the client.
        e.erase("to");
        events.push_back(std::move(e));
    }
    events_ = std::move(kept);
    // Reached when the hold ran out or the service is stopping. No id is used up and nothing is
    // stored for resending.
    if (events.empty()) return http_response(502, "");
    // Stored before it is sent, so a reply lost with its connection can be repeated. Ids come from
    // one counter for all sessions, so a single session may see gaps.
    const Json& reply = unacked_[session] = Json{{"id", next_id_++}, {"events", std::move(events)}};
    return http_response(200, json_to_llsd_xml(reply));
}

void CapsService::serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*socket, buffer, req, ec);
    if (ec) return;
    std::string target(req.target());
    std::string out;
    bool hold_forever = false;
    // "/cap/a/<key>/..." is a capability of the agent the key was drawn for.
    std::string agent_id;
    std::string key;
    if (target.rfind(kAgentPrefix, 0) == 0) {
        const std::size_t end = target.find('/', kAgentPrefix.size());
        // "/cap/a/K/cap/x/1" splits into key "K" and target "/cap/x/1". The target keeps its
        // leading slash, so it matches routes just like a request without a key.
        key = target.substr(kAgentPrefix.size(), end == std::string::npos ? std::string::npos : end - kAgentPrefix.size());
        target = end == std::string::npos ? std::string() : target.substr(end);
    } else if (target.rfind("/cap/seed/", 0) == 0) {
        key = target.substr(10);
        target = "/cap/seed";
    }
    if (!key.empty()) {
        // Held only for the lookup: handlers run later and may call methods that take this same
        // non-recursive mutex.
        std::lock_guard lock(mutex_);
        auto it = agent_keys_.find(key);
        if (it == agent_keys_.end()) target.clear();  // an unknown key answers 404
        else agent_id = it->second;
    }
    if (target == "/cap/seed") {
        // The event queue, then every capability a part lists (those of an agent's seed under
        // its key), less the withheld ones.
        Json seed{{"EventQueueGet", event_queue_url()}};
        std::set<std::string> withheld;
        {
            std::lock_guard lock(mutex_);
            withheld = withheld_;
        }
        const std::string prefix = key.empty() ? std::string() : std::string(kAgentPrefix) + key;
        // With key "K" a route path "/cap/x" is listed as "/cap/a/K/cap/x", without a key as it
        // stands. A route with an empty cap is not listed, and for a repeated name the first route
        // counts.
        for (const GridPart& part : grid_parts())
            for (const CapRoute& route : part.caps)
                if (!route.cap.empty() && !seed.contains(route.cap) && !withheld.count(std::string(route.cap)))
                    seed[std::string(route.cap)] = url(prefix + std::string(route.path));
        out = http_response(200, json_to_llsd_xml(seed));
    } else if (target == "/cap/eq") {
        // Polls without the header share the empty session name, and so one unacknowledged reply.
        auto it = req.find("X-SecondLife-Session-ID");
        out = answer_queue(req.body(), it == req.end() ? std::string() : std::string(it->value()), hold_forever);
    } else {
        out = http_response(404, "");
        if (const CapRoute* route = find_route(target); route && route->handler) {
            CapRequest request{std::string(req.method_string()), target, req.body(), {}, agent_id};
            for (const auto& field : req) request.headers[std::string(field.name_string())] = std::string(field.value());
            // Runs on this connection's thread without mutex_, so handlers for different
            // connections can run at the same time. An empty result means hold.
            out = route->handler(*this, request);
            hold_forever = out.empty();
        }
    }
    if (hold_forever) {
        // Discards whatever arrives until the read fails, as when the client disconnects. ec is
        // still clear here, which the loop needs in order to start.
        char c;
        while (!ec) socket->read_some(asio::buffer(&c, 1), ec);
        return;
    }
    asio::write(*socket, asio::buffer(out), ec);
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace zoph::grid
