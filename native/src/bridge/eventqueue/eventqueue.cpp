/*
 * Long-polls a region's event queue over HTTP and feeds each named event to the dispatcher under
 * the state lock, then applies the resulting effects once that lock is released. Starting a poller
 * puts its stop handle on the circuit and stops the one it replaces. The poller and its handle
 * share one ack record, so a sign-off can acknowledge the last reply and goes out at most once. A
 * 404 refetches the region's capabilities through the region entry path, which ends by starting a
 * fresh poller. A poller that runs out of retries ends the session only when the circuit has gone
 * silent too.
 */
#include "bridge/eventqueue/eventqueue.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "bridge/circuit/circuit.hpp"
#include "core/clock.hpp"
#include "bridge/eventqueue/effects.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "bridge/http/http.hpp"
#include "bridge/session/seed_caps.hpp"
#include "bridge/session/state.hpp"
#include "codec/llsd.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

// A failed or empty answer that took at least this long counts as an ordinary expired long poll:
// the retry count returns to zero and the next poll starts at once. At 9999 ms the same answer
// goes through the backoff.
constexpr std::uint64_t kLongPollExpiryMs = 10000;
// Failures in a row before giving up. The waits run 1, 4, 7 and so on up to 43 seconds, 330
// seconds in all, and the sixteenth failure ends the poller.
constexpr std::uint32_t kMaxBackoffSteps = 15;
// The count is kept on the circuit, not in the poller, because each recovery hands over to a new
// poller. A good event reply resets it.
constexpr std::uint32_t kMaxRecoveries = 6;
constexpr std::uint64_t kSilenceLimitMs = 60000;
// A queue answering at once again and again (a grid flooding us) is polled at most four times a
// second once a run of quick answers is longer than a burst: its events wait on the server.
constexpr std::uint64_t kQuickAnswerMs = 100;
constexpr std::uint32_t kQuickBurst = 8;
constexpr std::uint64_t kPacedPollMs = 250;

void log_line(const std::string& text) {
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, text);
}

// An empty string is blank as well, since the search then finds no character at all.
bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// A capability listed with a blank address counts as absent.
bool present(const std::unordered_map<std::string, std::string>& caps, const std::string& name) {
    auto it = caps.find(name);
    return it != caps.end() && !blank(it->second);
}

// The second spelling is looked up when the first gives null. The result is null when neither is
// found, so callers test it before use.
const Json* member(const Json& obj, const char* a, const char* b) {
    const Json* v = json_member(obj, a);
    return v ? v : json_member(obj, b);
}

// The limit counts UTF-8 characters, not bytes, so a cut never splits a well-formed one. With
// limit 2, "aéb" yields three bytes: one for the a and two for the é.
std::string cut_chars(const std::string& s, std::size_t limit) {
    std::size_t cut = 0, chars = 0;
    while (cut < s.size() && chars < limit) {
        ++cut;
        while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
        ++chars;
    }
    return s.substr(0, cut);
}

}  // namespace

// Without an ack the element is undef, which is what the first poll sends. Setting done to true
// asks the server to end the queue. The values are a number and a boolean, so nothing needs
// escaping.
std::string event_queue_body(std::optional<std::int64_t> ack, bool done) {
    std::string body = "<llsd><map><key>ack</key>";
    body += ack ? "<integer>" + std::to_string(*ack) + "</integer>" : std::string("<undef />");
    body += "<key>done</key><boolean>";
    body += done ? "true" : "false";
    body += "</boolean></map></llsd>";
    return body;
}

// Returns false without waiting once the steps are used up; otherwise counts the step and sleeps
// 3n+1 seconds, so n = 3 waits 10 seconds. Both references are used across the suspension and must
// outlive it.
asio::awaitable<bool> event_queue_backoff(std::uint32_t& attempts, CircuitClock& clock) {
    if (attempts >= kMaxBackoffSteps) co_return false;
    const std::uint32_t n = attempts;
    attempts = n + 1;
    co_await clock.sleep_ms((3ull * n + 1) * 1000);
    co_return true;
}

// Rebuilds the body recursively with sensitive text replaced. A listed key is masked only when its
// value is a string; an object or array beneath it is walked instead, so its own keys are still
// checked. {"message":"hi","n":1} becomes {"message":"(hidden)","n":1}.
Json redact_event_body_for_log(const Json& body) {
    static const char* const kHidden[] = {"SeedCapability", "seed-capability", "channel_credentials", "viewer_session",
                                          "message"};
    if (body.is_array()) {
        Json out = Json::array();
        for (const auto& v : body) out.push_back(redact_event_body_for_log(v));
        return out;
    }
    if (!body.is_object()) return body;
    Json out = Json::object();
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool hidden = false;
        for (const char* k : kHidden) hidden = hidden || it.key() == k;
        out[it.key()] = hidden && it->is_string() ? Json("(hidden)") : redact_event_body_for_log(*it);
    }
    return out;
}

void spawn_eventqueue_sign_off(std::shared_ptr<EventQueueSignOff> record) {
    if (!record || !record->ack) return;
    // The exchange lets one caller through however often stop is called. It also turns the call
    // into a no-op once the poller has cleared the flag itself.
    if (!record->ack->sign_off_pending.exchange(false)) return;
    std::optional<std::int64_t> last;
    {
        // The poller may be writing the id at this moment, so it is copied under the mutex before
        // the request is built.
        std::lock_guard lock(record->ack->mutex);
        last = record->ack->last_id;
    }
    // Runs apart from the poller's strand and cancellation slot, so stopping the poller cannot
    // cancel the sign-off. The captured record keeps the address and session id alive until the
    // request is done, and its outcome is ignored.
    asio::co_spawn(
        runtime(),
        [record, last]() -> asio::awaitable<void> {
            log_line("eventqueue: signing off (done) on " + url_origin_for_log(record->url));
            HttpRequest req;
            req.method = "POST";
            req.url = record->url;
            req.body = event_queue_body(last, true);
            req.content_type = "application/llsd+xml";
            if (!record->session_id.empty()) req.headers.emplace_back("X-SecondLife-Session-ID", record->session_id);
            req.user_agent = record->user_agent;
            req.timeout = std::chrono::seconds(5);
            std::string no_sim_ip;
            auto pinned = co_await resolve_pinned_address(record->url, no_sim_ip);
            req.pin = pinned.first;
            co_await execute_http_request(std::move(req));
        },
        asio::detached);
}

void start_event_queue(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit, std::string user_agent,
                       std::string url, std::string session_id) {
    if (!circuit) return;
    auto ack = std::make_shared<EventQueueAck>();
    // The record holds the same ack object as the poller, so a later sign-off reads the id as it
    // stands then, not as it stood at the start.
    auto record = std::make_shared<EventQueueSignOff>(EventQueueSignOff{user_agent, url, session_id, ack});
    auto signal = std::make_shared<asio::cancellation_signal>();
    // A cancellation signal is not thread-safe. Running the poller on this strand and posting the
    // emit to it keeps the two from overlapping.
    auto strand = asio::make_strand(runtime().get_executor());
    std::optional<EventQueueHandle> previous;
    {
        std::lock_guard lock(circuit->event_queue_mutex);
        // Tested under the lock shutdown takes after setting the flag: a circuit that is shutting
        // down never gets a poller that would outlive it.
        if (circuit->closed.load()) {
            log_line("eventqueue: not started on a circuit that is shutting down");
            return;
        }
        // The task holds its signal: the slot must stay valid for as long as the task runs.
        asio::co_spawn(
            strand,
            [signal, app, circuit, user_agent, url, session_id, ack]() -> asio::awaitable<void> {
                co_await poll_event_queue(app, circuit, user_agent, url, session_id, ack);
            },
            asio::bind_cancellation_slot(signal->slot(), asio::detached));
        // The old handle is swapped out under the lock but stopped after it is released, so its
        // callback never runs with the event queue mutex held here.
        previous = std::move(circuit->event_queue);
        circuit->event_queue = EventQueueHandle{
            [signal, strand, record] {
                // Stop does not wait for the poller to end: it queues the cancellation and starts
                // the sign-off straight away.
                asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
                spawn_eventqueue_sign_off(record);
            },
            record};
    }
    if (previous && previous->stop) previous->stop();
}

asio::awaitable<void> poll_event_queue(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                       std::string user_agent, std::string url, std::string session_id,
                                       std::shared_ptr<EventQueueAck> shared_ack) {
    log_line("eventqueue: started");
    // Every poll acknowledges the newest usable id. It stays in place through failures, so a retry
    // repeats the same acknowledgement.
    std::optional<std::int64_t> ack;
    std::uint32_t attempts = 0;
    std::uint32_t quick_run = 0;
    bool gave_up = false;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!session_id.empty()) headers.emplace_back("X-SecondLife-Session-ID", session_id);
    CircuitClock& clock = circuit->clock();

    for (;;) {
        std::string no_sim_ip;
        // The address is resolved anew for each poll, and before the timer starts, so a slow
        // lookup cannot make a quick failure look like an expired long poll.
        auto pinned = co_await resolve_pinned_address(url, no_sim_ip);
        auto pin = std::move(pinned.first);
        const std::uint64_t t0 = clock.now_ms();
        HttpRequest req;
        req.pin = pin;
        req.method = "POST";
        req.url = url;
        req.body = event_queue_body(ack, false);
        req.content_type = "application/llsd+xml";
        req.headers = headers;
        req.user_agent = user_agent;
        req.timeout = std::chrono::seconds(90);
        req.block_private_targets = true;
        auto outcome = co_await execute_http_request(std::move(req));
        const std::uint64_t now = clock.now_ms();
        // Clamped at zero because an unsigned difference would wrap to a huge value if the clock
        // went backwards.
        const std::uint64_t elapsed = now > t0 ? now - t0 : 0;

        enum class Next { Again, TenSecondRule, Backoff, NotFound } next = Next::Again;
        // The order of these tests matters. A 404 is caught before the blank-body test, so an
        // empty 404 still means the capability is gone, while an empty 403 falls under the
        // ten-second rule. A 403 with text in its body backs off however long it took.
        if (!outcome || outcome->status == 499 || outcome->status >= 500) {
            next = Next::TenSecondRule;
        } else if (outcome->status == 404) {
            next = Next::NotFound;
        } else if (blank(outcome->body)) {
            next = Next::TenSecondRule;
        } else if (outcome->status >= 200 && outcome->status <= 299) {
            auto decoded = decode_response_body(outcome->body, outcome->content_type);
            const Json reply = decoded.ok ? std::move(decoded.value) : Json();
            // One of the keys is enough: a reply with an id and no events is still a good poll.
            const bool event_reply = reply.is_object() && (reply.contains("events") || reply.contains("Events") ||
                                                           reply.contains("id") || reply.contains("ID"));
            if (!event_reply) {
                log_line("eventqueue: 2xx without an LLSD event reply (" + std::to_string(outcome->body.size()) +
                         " bytes)");
                next = Next::TenSecondRule;
            } else {
                attempts = 0;
                circuit->eq_recoveries.store(0);
                if (const Json* id = member(reply, "id", "ID"); id && id->is_number_integer()) {
                    // An unsigned id above the signed maximum would turn negative when converted.
                    // Such an id is passed over and the previous acknowledgement stays.
                    bool fits = id->is_number_unsigned() ? id->get<std::uint64_t>() <= INT64_MAX : true;
                    if (fits) {
                        // Recorded before the events are handled, so a sign-off arriving during
                        // the batch already acknowledges it.
                        ack = id->get<std::int64_t>();
                        std::lock_guard lock(shared_ack->mutex);
                        shared_ack->last_id = ack;
                    }
                }
                const Json* list = member(reply, "events", "Events");
                // A missing list, or one that is not an array, counts as no events.
                const Json events = list && list->is_array() ? *list : Json::array();
                log_line("eventqueue: poll ok, " + std::to_string(events.size()) + " event(s)");
                for (const auto& element : events) {
                    std::string name;
                    if (const Json* m = member(element, "message", "Message"); m && m->is_string())
                        name = m->get<std::string>();
                    if (name.empty()) continue;
                    const Json* b = member(element, "body", "Body");
                    const Json body = b ? *b : Json();
                    if (diaglog_enabled())
                        diaglog_write(kCoreLogTag,
                                      "eq event " + name + " body=" + cut_chars(redact_event_body_for_log(body).dump(), 2500));
                    // Each event gets its own list, filled under the state lock and applied after
                    // it. The lock must be gone by then because applying suspends the coroutine,
                    // which may resume on another thread. Awaiting here also means one event's
                    // effects finish before the next event is dispatched. Without a session state
                    // the event is dropped.
                    Effects effects;
                    bool dispatched = false;
                    {
                        std::lock_guard lock(circuit->state_mutex);
                        if (circuit->state) {
                            circuit->state->dispatch_ms = unix_clock_ms();
                            dispatch_event_queue_message(effects, *circuit->state, name, body);
                            dispatched = true;
                        }
                    }
                    if (dispatched) co_await apply_effects(std::move(effects), circuit, app);
                }
                // Handling time is not included, as elapsed was fixed when the answer arrived.
                // Eight quick answers in a row go unpaced; from the ninth on, one that took 30 ms
                // is followed by a sleep of 220 ms. A single answer of 100 ms or more restarts the
                // count.
                quick_run = elapsed < kQuickAnswerMs ? quick_run + 1 : 0;
                if (quick_run > kQuickBurst) {
                    if (quick_run == kQuickBurst + 1) log_line("eventqueue: answers come at once; pacing the polls");
                    co_await clock.sleep_ms(kPacedPollMs - std::min(elapsed, kPacedPollMs));
                }
                continue;
            }
        } else {
            next = Next::Backoff;
        }

        // For instance, a 502 after 30 seconds polls again immediately, while the same status
        // after 2 seconds backs off.
        if (next == Next::TenSecondRule && elapsed >= kLongPollExpiryMs) {
            attempts = 0;
            continue;
        }
        if (next == Next::TenSecondRule || next == Next::Backoff) {
            if (co_await event_queue_backoff(attempts, clock)) continue;
            gave_up = true;
            break;
        }
        // 404: the capability is gone.
        log_line("eventqueue: 404 (cap gone) on " + url_origin_for_log(url));
        // The server no longer has this queue, so there is nothing to sign off. Clearing the flag
        // first matters because the recovery below stops this poller's handle, which would
        // otherwise send one.
        shared_ack->sign_off_pending.store(false);
        // Yields the count before this 404: values 0 to 5 allow a refetch, and the seventh 404
        // without a good reply between finds 6 and stops.
        const std::uint32_t before = circuit->eq_recoveries.fetch_add(1);
        std::optional<std::pair<std::string, std::string>> entry;
        if (circuit->session_ended.load()) {
            log_line("eventqueue: 404 after the session ended - stopping quietly");
            break;
        }
        if (before < kMaxRecoveries) {
            // Copied under the mutex because a region entry may be replacing the pair at the same
            // time.
            std::lock_guard lock(circuit->region_entry_mutex);
            entry = circuit->region_entry;
        }
        if (entry) {
            log_line("eventqueue: 404 recovery - refetching region caps");
            // When this reaches the start of a new poller, that start queues a cancellation for
            // this one. Nothing after this call suspends, so the task runs to its end.
            co_await enter_region(app, circuit, entry->first, entry->second);
            log_line("eventqueue: handed off to refetched poll");
        } else {
            log_line("eventqueue: 404, no recovery - stopping quietly");
            // The queue is gone for good: the banner says live updates are off.
            std::unordered_map<std::string, std::string> caps;
            {
                std::lock_guard lock(circuit->state_mutex);
                if (circuit->state) caps = circuit->state->caps;
            }
            // Erased from the local copy only, so the status reports the queue as missing while
            // the session's own map is untouched.
            caps.erase("EventQueueGet");
            auto live = app ? app->current_session() : nullptr;
            if (live == circuit) report_caps_status(app, caps, "eventqueue");
        }
        break;
    }

    // Whether it stopped or gave up, this poller sends no sign-off from here on.
    shared_ack->sign_off_pending.store(false);
    if (!gave_up) {
        log_line("eventqueue: stopped");
        co_return;
    }
    // Giving up touches the session only if this address is still the region's queue. After a move
    // to another region the old poller may fail last, and that says nothing about the present
    // connection.
    bool current = false;
    {
        std::lock_guard lock(circuit->state_mutex);
        if (circuit->state) {
            auto it = circuit->state->caps.find("EventQueueGet");
            current = it != circuit->state->caps.end() && it->second == url;
        }
    }
    if (!current) {
        log_line("eventqueue: gave up on a stale cap, leaving the session alone");
        co_return;
    }
    auto managed_app = managed<AppState>();
    if (!managed_app || managed_app->current_session() != circuit || circuit->session_ended.load()) {
        log_line("eventqueue: gave up on a circuit that is no longer the live session");
        co_return;
    }
    const std::uint64_t now = circuit->now_ms();
    const std::uint64_t last = circuit->last_receive_ms.load();
    const std::uint64_t silence = now > last ? now - last : 0;
    // A dead queue alone does not end the session. With the last receive 61 seconds ago it is
    // reported lost; at 20 seconds the user gets a status report and stays connected.
    if (silence >= kSilenceLimitMs) {
        log_line("eventqueue: gave up and the circuit is silent -> session-lost");
        emit_if_live(circuit.get(), "session-lost", Json{{"reason", "Lost connection to the region."}, {"kind", kSessionConnectionLost}});
    } else {
        log_line("eventqueue: gave up, but the circuit is alive - degraded, not lost");
        report_caps_status(managed_app, {}, "eventqueue");
    }
}

// A null map means the fetch failed and is reported like an empty one. The worst case wins:
// nothing loaded, then no event queue, then single features. With just EventQueueGet and
// GetDisplayNames present, ok is false, capCount is 2 and the detail names land / parcel info.
Json caps_status_payload(const std::unordered_map<std::string, std::string>* caps, const std::string& source) {
    const bool any = caps && !caps->empty();
    const bool eq = caps && present(*caps, "EventQueueGet");
    std::vector<std::string> missing;
    if (!any || !present(*caps, "GetDisplayNames")) missing.push_back("resident names");
    if (!any || !present(*caps, "RemoteParcelRequest")) missing.push_back("land / parcel info");
    std::string title, detail;
    bool ok = false;
    if (!any) {
        title = "Region features failed to load";
        detail = "Couldn't fetch this region's capabilities. Teleports, resident names, land info and live updates "
                 "won't work here. Try logging in again.";
    } else if (!eq) {
        title = "Live updates unavailable";
        detail = "The region's event channel didn't come up. Teleports, incoming IMs and land updates may not arrive "
                 "until you relog.";
    } else if (!missing.empty()) {
        title = "Some region features unavailable";
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        detail = "These may not work in this region: " + joined + ".";
    } else {
        ok = true;
    }
    return Json{{"ok", ok},       {"capCount", caps ? caps->size() : 0}, {"eventQueue", eq},
                {"title", title}, {"detail", detail},                     {"source", source}};
}

void report_caps_status(std::shared_ptr<AppState>, const std::unordered_map<std::string, std::string>& caps,
                        std::string source) {
    emit_event(std::string(kEventPrefix) + "caps-status", caps_status_payload(&caps, source));
}

// Fetches the region's capabilities, installs them and starts its poller. It serves both a region
// change and the recovery from a 404, and returns early without starting a poller when the fetch
// fails or the circuit has moved on.
asio::awaitable<void> enter_region(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                   std::string seed_capability, std::string sim_ip) {
    {
        std::lock_guard lock(circuit->region_entry_mutex);
        // Stored before the fetch, so that a later 404 has a seed to refetch from.
        circuit->region_entry = std::pair{seed_capability, sim_ip};
    }
    auto ids = circuit->session_ids();
    if (!ids) co_return;
    const std::string session_id = ids->second;
    if (!app) app = managed<AppState>();
    if (!app) co_return;
    // The visit number is the guard against a late answer. It is compared once after the fetch,
    // before anything is reported, and again in the very step that writes the capabilities, since
    // the region may change between the two.
    std::uint64_t visit = 0;
    circuit->with_state([&](CircuitState& s) { visit = s.region_visit; });
    std::optional<std::map<std::string, std::string>> fetched =
        co_await fetch_seed_caps(app->user_agent, seed_capability, sim_ip, session_id);
    // A region the circuit has left since (a destination that never answered) installs nothing.
    bool left = false;
    circuit->with_state([&](CircuitState& s) { left = s.region_visit != visit; });
    if (left) {
        log_line("eventqueue: the region entry is for a region left meanwhile; dropped");
        co_return;
    }
    // Evaluated afresh at each use, because the live session can change during the waits. It gates
    // the reports to the user, not the installing of capabilities.
    auto live = [&] { return app->current_session() == circuit && !circuit->session_ended.load(); };
    if (!fetched) {
        if (live()) emit_event(std::string(kEventPrefix) + "caps-status", caps_status_payload(nullptr, "region-cross"));
        co_return;
    }
    std::unordered_map<std::string, std::string> caps(fetched->begin(), fetched->end());
    // The count test keeps the lookup from inserting an empty entry, which would then be counted
    // and stored with the rest.
    const std::string queue_url = caps.count("EventQueueGet") ? caps["EventQueueGet"] : std::string();
    if (live()) report_caps_status(app, caps, "region-cross");
    circuit->with_state([&](CircuitState& s) {
        if (s.region_visit == visit) s.caps = caps;
        else left = true;
    });
    if (left) co_return;
    co_await interest_list_task(app, circuit);
    // A region without a queue address gets no poller, and the previous one is not stopped here.
    if (!queue_url.empty() && !circuit->closed.load())
        start_event_queue(app, circuit, app->user_agent, queue_url, session_id);
}

// The circuit must not be null. One already closed is left alone before any request is made.
asio::awaitable<void> region_cross_task(std::shared_ptr<AppState> app, std::string seed_capability,
                                        std::string sim_ip, std::shared_ptr<Circuit> circuit) {
    if (circuit->closed.load()) co_return;
    co_await enter_region(std::move(app), std::move(circuit), std::move(seed_capability), std::move(sim_ip));
}

}  // namespace zoph
