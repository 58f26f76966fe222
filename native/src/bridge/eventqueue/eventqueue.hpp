#pragma once
// The long poll of each circuit's EventQueueGet capability, its sign-off, region entry and the
// capability status report. start_event_queue, report_caps_status and interest_list_task are
// declared in bridge/session_hooks.hpp.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "bridge/session/session_hooks.hpp"
#include "core/json.hpp"

namespace zoph {

class CircuitClock;

// Shared by one poller and the sign-off record of its circuit.
struct EventQueueAck {
    std::mutex mutex;
    std::optional<std::int64_t> last_id;
    std::atomic<bool> sign_off_pending{true};
};

// What a circuit keeps of its running poller for the closing request.
struct EventQueueSignOff {
    std::string user_agent;
    std::string url;
    std::string session_id;
    std::shared_ptr<EventQueueAck> ack;
};

// "<llsd><map><key>ack</key>...<key>done</key><boolean>...</boolean></map></llsd>"
std::string event_queue_body(std::optional<std::int64_t> ack, bool done);

// One back-off step: false means give up (after fifteen steps), otherwise sleeps 3n + 1 s.
boost::asio::awaitable<bool> event_queue_backoff(std::uint32_t& attempts, CircuitClock& clock);

// Signs the queue off (done = true, 5 s) unless it already ended or was signed off.
void spawn_eventqueue_sign_off(std::shared_ptr<EventQueueSignOff> record);

// The task body of one poller.
boost::asio::awaitable<void> poll_event_queue(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                              std::string user_agent, std::string url, std::string session_id,
                                              std::shared_ptr<EventQueueAck> ack);

// The "caps-status" payload for a capability map (none: the grant failed).
Json caps_status_payload(const std::unordered_map<std::string, std::string>* caps, const std::string& source);

// Fetches the region's capabilities again, stores them, asks for the interest list and restarts
// the event queue.
boost::asio::awaitable<void> enter_region(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                          std::string seed_capability, std::string sim_ip);
boost::asio::awaitable<void> region_cross_task(std::shared_ptr<AppState> app, std::string seed_capability,
                                               std::string sim_ip, std::shared_ptr<Circuit> circuit);

// Capability URLs are bearer secrets: an event body for the diagnostic log with the values of
// capability, credential and message members left out.
Json redact_event_body_for_log(const Json& body);

}  // namespace zoph
