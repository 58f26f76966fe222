#pragma once
// The test grid's capabilities on 127.0.0.1: a seed capability and an EventQueueGet long poll
// over LLSD, with a scripted queue of events and statuses on demand (404, 502, time-out). Each
// session's last event reply is sent again until a poll acknowledges its id. The seed lists,
// and the service answers, the capability routes of the grid's parts (parts/).
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace zoph::grid {

struct CapRequest;
class Simulator;

struct CapsOptions {
    std::uint16_t port = 0;            // 0: any free port
    std::uint64_t hold_ms = 30000;     // an empty poll is held this long, then answered 502
};

// One EventQueueGet request as the grid saw it.
struct QueuePoll {
    std::optional<std::int64_t> ack;  // none unless an LLSD integer (<undef /> at first)
    bool done = false;
    std::string session_header;
};

class CapsService {
public:
    explicit CapsService(CapsOptions options = {});
    ~CapsService();
    CapsService(const CapsService&) = delete;
    CapsService& operator=(const CapsService&) = delete;

    bool start(std::string& error);
    void stop();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::string seed_url() const { return url("/cap/seed"); }
    // A seed capability of one agent: the capabilities it lists carry a key of that agent, so
    // a request to them is known to come from it (CapRequest::agent_id).
    std::string seed_url_for(const std::string& agent_id);
    // Names of agent ids ("" when unknown), for capabilities that answer names.
    void set_agent_name(const std::string& agent_id, const std::string& name);
    std::string name_of(const std::string& agent_id) const;
    // A withheld capability is left out of every seed (its route still answers).
    void withhold(const std::string& cap, bool withheld);
    std::string event_queue_url() const { return url("/cap/eq"); }

    // Queues an event for the next poll.
    void push_event(const std::string& message, Json body);
    // The service started last in this process, or null: a simulator part sends the replies a
    // region sends over the event queue through it.
    static CapsService* running();
    // Queues an event for the next poll of one session (its X-SecondLife-Session-ID); the
    // queue's other pollers never see it.
    void push_event_for(const std::string& session_id, const std::string& message, Json body);
    // The simulator the grid runs beside (capability routes reach its residents through it), or null.
    void set_simulator(Simulator* sim) { sim_ = sim; }
    Simulator* simulator() const { return sim_; }
    // The next poll is answered with this status (and an empty body); 0 holds it without answer
    // until the client gives up.
    void push_status(int status);
    // Runs one control line of a part ("eq event <Name> <json body>", "eq status <code>|timeout");
    // false when unknown.
    bool control(const std::string& line);

    // The answer of a part's route for a request to another of the grid's origins (the login
    // service's web pages): none when no part has that path; empty: hold without an answer.
    std::optional<std::string> answer_route(const CapRequest& request);

    std::vector<QueuePoll> polls() const;
    bool wait_for_polls(std::size_t n, std::uint64_t limit_ms = 5000) const;

private:
    Simulator* sim_ = nullptr;
    void accept_loop();
    void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
    std::string answer_queue(const std::string& body, const std::string& session, bool& hold_forever);

    CapsOptions options_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Json> events_;
    std::deque<int> statuses_;
    std::vector<QueuePoll> polls_;
    std::int64_t next_id_ = 1;
    std::map<std::string, Json> unacked_;  // session header -> its last reply, until acknowledged
    std::map<std::string, std::string> agent_keys_;  // key -> agent id
    std::map<std::string, std::string> names_;       // agent id -> name
    std::set<std::string> withheld_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> workers_;
};

}  // namespace zoph::grid
