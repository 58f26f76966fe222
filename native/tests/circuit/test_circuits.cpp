// Circuits against the in-process test grid simulator, on a manual clock.
#include <gtest/gtest.h>

#include "support/grid_session_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"
#include "core/clock.hpp"
#include "bridge/circuit/http_listener.hpp"
#include "bridge/circuit/receive.hpp"
#include "bridge/session/state.hpp"
#include "bridge/circuit/timers.hpp"
#include "bridge/eventqueue/effects.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "bridge/eventqueue/eventqueue.hpp"
#include "codec/mod.hpp"
#include "codec/view.hpp"
#include "commands/dispatch.hpp"
#include "core/events.hpp"
#include "options.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "simulator.hpp"

namespace zoph {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The login's own session id. Starting a session answers with a separate circuit key under the
// name sessionId, and the tests check that the two are not mixed up, so this value must not be
// used to look up a circuit.
constexpr const char* kAgent = "11111111-2222-4333-8444-555555555555";
constexpr const char* kLoginSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Collects the payloads of one event.
class EventLog {
public:
    // Listening starts here, so an event emitted earlier is not in the log; tests therefore create
    // the log before the action they watch. The callback holds the address of this object, so the
    // object has to stay where it was built until the destructor unlistens. The lock is there
    // because the events of a circuit may be raised on a thread other than the test's.
    explicit EventLog(const std::string& short_name) {
        id_ = listen_native(std::string(kEventPrefix) + short_name, [this](const Json& payload) {
            std::lock_guard lock(mutex_);
            payloads_.push_back(payload);
            cv_.notify_all();
        });
    }
    ~EventLog() { unlisten_native(id_); }
    // Returns a copy taken under the lock, so a caller can index it while further events are still
    // arriving. Two calls may therefore see different sizes.
    std::vector<Json> payloads() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    // Waits up to five seconds of real time, not of the manual clock, until at least n payloads
    // are in. Events that came before the call count too, so n is a running total since the log
    // was made, not a number of new ones.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return payloads_.size() >= n; });
    }

private:
    int id_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> payloads_;
};

class CircuitTest : public GridSessionTest {
protected:
    // The observer is set through a free function and not on a circuit, so it would outlast the
    // test that installed it. DuplicatesAreDroppedAndAcknowledgementsBatched installs one that
    // refers to its own local variables; clearing it here keeps the next test from calling into
    // them.
    void TearDown() override {
        GridSessionTest::TearDown();
        set_dispatch_observer(nullptr);
    }

    // Parameters that a session start accepts. The caps hold one usable entry and one whose value
    // is a number, so that tests can see the latter being left out. The connected object is what
    // the page should get back in the "connected" event. The port is read from the running
    // simulator, so that must be up before this is called.
    Json session_params() const {
        return Json{{"simIp", "127.0.0.1"},
                    {"simPort", sim->port()},
                    {"agentId", kAgent},
                    {"sessionId", kLoginSession},
                    {"circuitCode", 123456},
                    {"caps", {{"EventQueueGet", "http://127.0.0.1:1/eq"}, {"Bad", 5}}},
                    {"connected", {{"agent", {{"id", kAgent}}}, {"position", {{"x", 128}, {"y", 128}, {"z", 25}}}}}};
    }

    // Starts a session and returns its circuit, found by the key in the answer and not by asking
    // for the current session. It returns null when the start fails: gtest's fatal assertions
    // cannot be used in a function that returns a value, so callers assert on the pointer
    // themselves.
    std::shared_ptr<Circuit> start_session() {
        auto r = call("sl_start_session", Json{{"params", session_params()}});
        EXPECT_TRUE(r.ok) << r.error;
        return r.ok ? app->circuit_by_session(r.value["sessionId"].get<std::string>()) : nullptr;
    }

    // Advances the clock tick by tick.
    void advance_ticks(std::uint64_t total_ms, std::uint64_t step_ms = 1000) {
        // The loop runs while t is below the total, so a total that is no multiple of the step is
        // rounded up: 1500 ms in steps of 1000 would advance 2000. Pick a step that divides the
        // total when a test checks a limit closely.
        for (std::uint64_t t = 0; t < total_ms; t += step_ms) clock->advance(step_ms);
    }
};

TEST_F(CircuitTest, SessionStartGoesLiveAndEmitsConnected) {
    EventLog connected("connected");
    auto r = call("sl_start_session", Json{{"params", session_params()}});
    ASSERT_TRUE(r.ok) << r.error;
    // The answer is the bare result with no "ok" field, unlike that of sl_close_circuit, which is
    // just {"ok": true}.
    EXPECT_FALSE(r.value.contains("ok"));
    EXPECT_NE(r.value["sessionId"], kLoginSession);
    EXPECT_EQ(r.value["sim"], "127.0.0.1:" + std::to_string(sim->port()));
    auto circuit = app->current_session();
    ASSERT_TRUE(circuit);
    EXPECT_EQ(circuit->key(), r.value["sessionId"]);
    EXPECT_EQ(r.value["localPort"], circuit->local_port());
    // A full session runs six tasks; a raw circuit opened with sl_open_circuit runs two. A task
    // added to or taken from the circuit changes this number here and in the watchdog test.
    EXPECT_EQ(circuit->task_count(), 6u);
    // Capability names are matched with their exact case, and an entry whose value is not a string
    // is treated as absent. The session still starts with such an entry among its caps.
    EXPECT_EQ(circuit->cap_url("EventQueueGet"), "http://127.0.0.1:1/eq");
    EXPECT_FALSE(circuit->cap_url("Bad"));
    EXPECT_FALSE(circuit->cap_url("eventqueueget"));

    ASSERT_TRUE(connected.wait_for(1));
    EXPECT_EQ(connected.payloads()[0]["agent"]["id"], kAgent);

    // The handshake took the circuit's first sequence numbers, reliably.
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 1));
    auto all = sim->arrivals();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].message["name"], "UseCircuitCode");
    EXPECT_EQ(all[0].message["seq"], 1);
    EXPECT_TRUE(all[0].message["reliable"]);
    EXPECT_EQ(all[0].message["blocks"]["CircuitCode"][0]["Code"], 123456);
    EXPECT_EQ(all[1].message["name"], "CompleteAgentMovement");
    EXPECT_EQ(all[1].message["seq"], 2);

    // The session ids come from the login, not from the circuit key.
    auto s = require_session(*app);
    // require_session gives the ids that messages to the grid must carry. Taking the circuit key
    // in place of the login's session id would name a session the login never issued.
    ASSERT_TRUE(s);
    EXPECT_EQ(s.session->agent_id, kAgent);
    EXPECT_EQ(s.session->session_id, kLoginSession);
}

// A teleport's destination that never answers: after the words, the circuit is back on the
// region left, which takes the resident again; when that region is silent too, the connection
// is lost, in the words of a lost connection. A second finish 3 s later, to another silent
// destination, changes nothing of that: the region left is the one the resident was in.
TEST_F(CircuitTest, SilentDestinationLeavesTheResidentOnTheRegionLeftOrLosesTheConnection) {
    const struct {
        bool left_answers;
        int finishes;
    } cases[] = {{true, 1}, {false, 1}, {true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left_answers ? "the region left answers" : "the region left is silent too") + ", " +
                     std::to_string(c.finishes) + " finish(es)");
        EventLog failed("teleport-failed"), lost("session-lost");
        auto circuit = start_session();
        ASSERT_TRUE(circuit);
        auto ready = [&] {
            bool r = false;
            circuit->with_state([&](CircuitState& st) { r = st.region_ready; });
            return r;
        };
        for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(ready());
        circuit->with_state([&](CircuitState& st) { st.region_grid = {1000, 1000}; });
        const std::size_t uses_before = sim->count("UseCircuitCode");

        std::vector<std::unique_ptr<grid::Simulator>> destinations;
        auto finish_to_silent_destination = [&](std::uint64_t grid_x) {
            grid::SimulatorOptions options;
            options.clock = clock;
            options.region_name = "Silent Region";
            auto& destination = *destinations.emplace_back(std::make_unique<grid::Simulator>(runtime(), options));
            std::string error;
            ASSERT_TRUE(destination.start(error)) << error;
            destination.set_silent(true);
            Effects effects;
            circuit->with_state([&](CircuitState& st) {
                dispatch_event_queue_message(effects, st, "TeleportFinish",
                                             Json{{"Info", {{{"AgentID", kAgent}, {"SimIP", "127.0.0.1"}, {"SimPort", destination.port()},
                                                             {"RegionHandle", std::to_string((grid_x << 40) | (1000ull << 8))}}}}});
            });
            std::promise<void> applied;
            asio::co_spawn(runtime(), [&]() -> asio::awaitable<void> {
                co_await apply_effects(std::move(effects), circuit, app);
                applied.set_value();
            }, asio::detached);
            applied.get_future().wait();
            ASSERT_EQ(circuit->sim_address(), destination.endpoint());
        };
        finish_to_silent_destination(1001);
        if (c.finishes == 2) {
            advance_ticks(3000, 500);
            finish_to_silent_destination(1002);
        }
        if (!c.left_answers) sim->set_silent(true);

        advance_ticks(15000, 500);
        ASSERT_TRUE(failed.wait_for(1));
        EXPECT_EQ(failed.payloads().size(), 1u);
        EXPECT_EQ(failed.payloads()[0]["reason"], "The destination region did not answer.");
        EXPECT_EQ(circuit->sim_address(), sim->endpoint()) << "back on the region left";
        EXPECT_EQ(circuit->region_name(), "Zoph Test Region");
        ASSERT_TRUE(sim->wait_for_count("UseCircuitCode", uses_before + 1));

        if (c.left_answers) {
            for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(ready()) << "the region left answered";
            advance_ticks(20000, 500);
            EXPECT_TRUE(lost.payloads().empty());
            EXPECT_EQ(circuit->sim_address(), sim->endpoint());
            EXPECT_EQ(call("bridge_health", Json::object()).value["udp"], true);
        } else {
            EXPECT_EQ(call("bridge_health", Json::object()).value["udp"], false) << "the health tells the truth meanwhile";
            advance_ticks(15000, 500);
            ASSERT_TRUE(lost.wait_for(1));
            EXPECT_EQ(lost.payloads()[0], (Json{{"reason", "Lost connection to the region."}, {"kind", "lost"}}));
        }
        for (auto& d : destinations) d->stop();
        sim->set_silent(false);
        shutdown_circuit(circuit);
        circuit->wait_stopped();
    }
}

// A teleport under way without news for 25 s is given up (the simulator asked to cancel, the
// resident told); a cancelled one stays cancelled: its late start and progress change nothing
// until the next request.
TEST_F(CircuitTest, ATeleportGivenUpStaysOver) {
    EventLog failed("teleport-failed"), started("teleport-started"), progress("teleport-progress");
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 1));
    const auto client = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), circuit->local_port());
    const Json start{{"Info", {{{"TeleportFlags", 16}}}}};
    const Json news{{"AgentData", {{{"AgentID", kAgent}}}}, {"Info", {{{"TeleportFlags", 16}, {"Message", "c2VuZGluZ19kZXN0AA=="}}}}};
    circuit->set_teleport_target(std::nullopt);  // a request
    sim->send("TeleportStart", start, true, client);
    ASSERT_TRUE(started.wait_for(1));
    advance_ticks(20000, 500);
    sim->send("TeleportProgress", news, true, client);
    ASSERT_TRUE(progress.wait_for(1));
    advance_ticks(24000, 500);
    EXPECT_TRUE(failed.payloads().empty()) << "news keeps it going";
    advance_ticks(1500, 500);
    ASSERT_TRUE(failed.wait_for(1));
    EXPECT_EQ(failed.payloads()[0], (Json{{"reason", "The teleport did not finish."}, {"source", "timeout"}}));
    ASSERT_TRUE(sim->wait_for_count("TeleportCancel", 1));

    // Late news of it, and of one the resident cancelled, changes nothing; the next request's does.
    // A ping after the news: once its answer is back, the client has read the news before it.
    std::size_t pings = sim->count("CompletePingCheck");
    for (const bool cancelled : {false, true}) {
        if (cancelled) {
            circuit->set_teleport_target(std::nullopt);
            circuit->abandon_teleport();
        }
        sim->send("TeleportStart", start, true, client);
        sim->send("TeleportProgress", news, true, client);
        sim->send("StartPingCheck", Json{{"PingID", {{{"PingID", 7}, {"OldestUnacked", 0}}}}}, false, client);
        ASSERT_TRUE(sim->wait_for_count("CompletePingCheck", ++pings));
    }
    EXPECT_EQ(started.payloads().size(), 1u);
    EXPECT_EQ(progress.payloads().size(), 1u);
    circuit->set_teleport_target(std::nullopt);
    sim->send("TeleportStart", start, true, client);
    ASSERT_TRUE(started.wait_for(2));
}

// Once the grid ended the session on purpose (a kick), nothing of it reports a later failure:
// a region entry that fails says nothing, nor does another loss.
TEST_F(CircuitTest, ASessionTheGridEndedReportsNoLaterFailure) {
    EventLog caps("caps-status"), lost("session-lost");
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    // Enters a region whose seed address has no service behind it, and returns when enter_region
    // has finished. The failure has then been dealt with, so the caller can look for its report,
    // or for the lack of one.
    auto enter_failing_region = [&] {
        std::promise<void> done;
        asio::co_spawn(runtime(), [&]() -> asio::awaitable<void> {
            co_await enter_region(app, circuit, "http://127.0.0.1:1/seed", "127.0.0.1");
            done.set_value();
        }, asio::detached);
        done.get_future().wait();
    };
    // The log was opened before the session started and may already hold reports from that start,
    // so later counts are relative to this one.
    const std::size_t before = caps.payloads().size();
    enter_failing_region();
    ASSERT_TRUE(caps.wait_for(before + 1));
    EXPECT_EQ(caps.payloads().back()["title"], "Region features failed to load");

    // The loss is reported through the same function as other events of the circuit. From then on
    // the circuit is no longer treated as live, which is what silences the second region entry and
    // the second loss below.
    emit_if_live(circuit.get(), "session-lost", Json{{"reason", "New login detected"}, {"kind", "kicked"}});
    ASSERT_TRUE(lost.wait_for(1));
    enter_failing_region();
    emit_if_live(circuit.get(), "session-lost", Json{{"reason", "Lost connection to the region (no response)."}, {"kind", "lost"}});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(caps.payloads().size(), before + 1);
    EXPECT_EQ(lost.payloads().size(), 1u);
    EXPECT_EQ(call("bridge_health", Json::object()).value["udp"], false);
}

TEST_F(CircuitTest, SessionStartRefusesMissingIdentity) {
    // The rows are parameters that are no object, a missing circuitCode, a negative one and a
    // fractional one. They share one error text, so the page cannot tell from it which field was
    // wrong.
    for (const Json& params : {Json("text"), Json(nullptr), Json::array(), Json{{"agentId", kAgent}, {"sessionId", "s"}},
                               Json{{"agentId", kAgent}, {"sessionId", "s"}, {"circuitCode", -5}},
                               Json{{"agentId", kAgent}, {"sessionId", "s"}, {"circuitCode", 1.5}}}) {
        auto r = call("sl_start_session", Json{{"params", params}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "agentId, sessionId and circuitCode are required") << params.dump();
    }
    EXPECT_FALSE(call("sl_start_session", Json::object()).ok);  // params missing: argument error
}

TEST_F(CircuitTest, SessionStartReachesOnlyUsableLiteralAddresses) {
    // The session has to be running before private hosts are forbidden, as its own loopback
    // address would be refused afterwards.
    auto running = start_session();
    ASSERT_TRUE(running);
    ASSERT_TRUE(sim->wait_for_count("UseCircuitCode", 1));
    auto use_circuit_codes = [&] {
        std::size_t n = 0;
        for (const auto& a : sim->arrivals()) n += a.message["name"] == "UseCircuitCode";
        return n;
    };
    set_allow_private_hosts(false);
    struct Row {
        Json ip;
        int port;
    };
    const int port = sim->port();
    const Row rows[] = {
        {"127.0.0.1", port}, {"10.0.0.1", 13000},     {"172.16.0.1", 13000},      {"192.168.1.10", 13000},
        {"169.254.1.1", 13000}, {"100.64.0.1", 13000}, {"0.0.0.0", 13000},        {"255.255.255.255", 13000},
        {"224.0.0.1", 13000},  {2130706433, port},     {"1.2.3.4", 0},            {"localhost", port},
        {"example.com", 13000}, {"::1", port},         {"[::1]", port},           {"", port},
    };
    for (const auto& row : rows) {
        Json params = session_params();
        params["simIp"] = row.ip;
        params["simPort"] = row.port;
        auto r = call("sl_start_session", Json{{"params", params}});
        EXPECT_EQ(r.error, "Invalid sim_ip or sim_port") << row.ip << ":" << row.port;
    }
    // Nothing was sent and the running session is untouched.
    EXPECT_EQ(use_circuit_codes(), 1u);
    // A successful start closes the earlier circuits, so the address has to be checked before that
    // step. Otherwise a mistyped address would cost the resident the running session.
    EXPECT_EQ(app->current_session(), running);
    EXPECT_FALSE(running->closed.load());

    // A grid on this machine is allowed by the switch, but only by its address, not a name.
    set_allow_private_hosts(true);
    Json by_name = session_params();
    by_name["simIp"] = "localhost";
    EXPECT_EQ(call("sl_start_session", Json{{"params", by_name}}).error, "Invalid sim_ip or sim_port");
    EXPECT_EQ(app->current_session(), running);
}

TEST_F(CircuitTest, SessionStartTimesOutAndClearsOnlyItsOwnSession) {
    sim->set_silent(true);
    // The promise is shared with the callback, because a failed assertion leaves this function
    // while the command may still be running and may answer later.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    // Dispatched without waiting, unlike the call helper, which returns the finished result. This
    // command ends only when the clock moves, and it is the test thread that has to move it.
    dispatch_command("sl_start_session", Json{{"params", session_params()}},
                     [promise](const CommandResult& r) { promise->set_value(r); });
    // Once the handshake is out, a newer session takes over the current id while this one waits.
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 1));
    app->set_current_session(std::string("newer-session"));
    std::uint64_t waited = 0;
    // Alternates 2 ms of real time, in which the command can react, with 100 ms on the manual
    // clock. The bound of 20000 ms ends the loop if the command never answers.
    while (future.wait_for(2ms) != std::future_status::ready && waited < 20000) {
        clock->advance(100);
        waited += 100;
    }
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    // The count starts after the handshake was seen, so at least 12 seconds of clock time must
    // pass before the start is given up. No upper limit is checked apart from the loop's own.
    EXPECT_GE(waited, 12000u);
    auto r = future.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "The Second Life simulator did not answer the region handshake. Your account login succeeded, but the "
              "in-world connection did not. Please try again.");
    // The failed start removes its own circuit but must compare the current id before clearing it.
    // Clearing it blindly would cut off the newer session that took over in the meantime.
    EXPECT_TRUE(app->circuits.empty());
    EXPECT_EQ(app->current_session_id, std::optional<std::string>("newer-session"));
}

TEST_F(CircuitTest, SessionStartClosesEarlierCircuits) {
    auto first = start_session();
    ASSERT_TRUE(first);
    auto raw = call("sl_open_circuit", Json{{"simIp", "127.0.0.1"}, {"simPort", sim->port()}});
    ASSERT_TRUE(raw.ok);
    auto second = start_session();
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->closed.load());
    // Three circuits were opened, two sessions and a raw one. The second start must close the raw
    // one too, so that a single circuit is left.
    EXPECT_EQ(app->circuits.size(), 1u);
    EXPECT_EQ(app->current_session(), second);
}

TEST_F(CircuitTest, ReliableMessagesAreResentFiveTimesThenGivenUp) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    advance_ticks(3000);
    // Acknowledged handshake messages are never sent again.
    EXPECT_EQ(sim->count("UseCircuitCode"), 1u);
    EXPECT_TRUE(sim->wait_until([](const auto&) { return true; }));

    // With everything dropped, the simulator sends no acknowledgement, yet it still records what
    // arrives. This is why the copies can be counted below.
    sim->set_drop_share(1.0);
    auto sent = circuit->send_message_now("ChatFromViewer",
                                          Json{{"AgentData", {{"AgentID", kAgent}, {"SessionID", kLoginSession}}},
                                               {"ChatData", {{"Message", nul_terminated_base64("hi")}, {"Type", 1}}}},
                                          true);
    ASSERT_EQ(sent.status, SendOutcome::Status::Sent);
    {
        std::lock_guard lock(circuit->unacked_mutex);
        ASSERT_EQ(circuit->unacked.count(sent.seq), 1u);
        EXPECT_EQ(circuit->unacked[sent.seq].resends, 0);
    }
    // An entry is due again two seconds after its latest sending, so the copies leave at about 2,
    // 4, 6, 8 and 10 seconds. With the original that makes six arrivals within 11 seconds.
    advance_ticks(11000);
    ASSERT_TRUE(sim->wait_for_count("ChatFromViewer", 6));
    {
        std::lock_guard lock(circuit->unacked_mutex);
        EXPECT_EQ(circuit->unacked.count(sent.seq), 1u);  // five resends made, not yet forgotten
    }
    // Now 13 seconds after sending. The pass at about 12 seconds finds the entry due with its five
    // resends used up and removes it without sending a further copy.
    advance_ticks(2000);
    {
        std::lock_guard lock(circuit->unacked_mutex);
        EXPECT_EQ(circuit->unacked.count(sent.seq), 0u);
    }
    // Four more seconds would be enough for another resend if the entry had survived somewhere;
    // the count of six below shows that none was made.
    advance_ticks(4000);
    std::vector<std::uint8_t> flags;
    for (const auto& a : sim->arrivals())
        if (a.message.is_object() && a.message.value("name", Json()) == "ChatFromViewer") flags.push_back(a.flags);
    ASSERT_EQ(flags.size(), 6u);
    EXPECT_EQ(flags[0] & (PACKET_FLAG_RELIABLE | PACKET_FLAG_RESENT), PACKET_FLAG_RELIABLE);
    // A copy differs from the original's flags by the resent bit alone. The receiver needs that
    // bit to recognise a duplicate.
    for (std::size_t i = 1; i < flags.size(); ++i) EXPECT_EQ(flags[i], flags[0] | PACKET_FLAG_RESENT);
}

TEST_F(CircuitTest, ResendPassAgesEntries) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    // One entry and one pass per row. Due means an age of 2000 ms or more. The copy's first byte
    // gains the resent bit 0x20: 0x40 becomes 0x60 and 0xC0 becomes 0xE0. In the last row the
    // sending time lies after now; an unsigned subtraction would wrap to a huge age, so the pass
    // has to treat it as zero.
    struct Case {
        std::uint64_t sent_at, now;
        std::uint8_t resends, first_byte;
        bool resent, kept;
        std::uint8_t copy_flags;
    } cases[] = {
        {10000, 11999, 0, 0x40, false, true, 0},  // age 1999: not due
        {10000, 12000, 0, 0x40, true, true, 0x60},
        {10000, 12000, 2, 0xC0, true, true, 0xE0},
        {10000, 12000, 5, 0x40, false, false, 0},  // used up: forgotten
        {13000, 12000, 0, 0x40, false, true, 0},  // sent "after" now: age 0
    };
    for (const auto& c : cases) {
        {
            // Clearing the table leaves entry 77 as the sole subject of the pass. The inner block
            // releases the lock before resend_pass works on the same table.
            std::lock_guard lock(circuit->unacked_mutex);
            circuit->unacked.clear();
            circuit->unacked[77] = UnackedPacket{{c.first_byte, 0, 0, 0, 77, 0, 1}, c.sent_at, c.resends};
        }
        auto copies = resend_pass(*circuit, c.now);
        ASSERT_EQ(copies.size(), c.resent ? 1u : 0u);
        if (c.resent) {
            EXPECT_EQ(copies[0][0], c.copy_flags);
        }
        std::lock_guard lock(circuit->unacked_mutex);
        EXPECT_EQ(circuit->unacked.count(77), c.kept ? 1u : 0u);
        if (c.resent) {
            EXPECT_EQ(circuit->unacked[77].datagram[0], c.first_byte);  // the stored bytes keep their flags
        }
    }
}

TEST_F(CircuitTest, DuplicatesAreDroppedAndAcknowledgementsBatched) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    std::mutex m;
    std::vector<std::uint32_t> dispatched;
    // The observer sees other messages of the circuit as well, so it filters by name. It notes the
    // sequence numbers in the order of handling, under a lock since it is not called by the test
    // thread.
    set_dispatch_observer([&](const Circuit&, const MessageView& msg) {
        if (msg.name() != "SimulatorViewerTimeMessage") return;
        std::lock_guard lock(m);
        dispatched.push_back(msg.seq());
    });
    const auto& tmpl = *app->message_template;
    auto first = *encode_message(tmpl, "SimulatorViewerTimeMessage", Json::object(), 42, PACKET_FLAG_RELIABLE);
    auto resent = first;
    resent[0] |= PACKET_FLAG_RESENT;
    auto other = *encode_message(tmpl, "SimulatorViewerTimeMessage", Json::object(), 43, PACKET_FLAG_RELIABLE);
    auto to = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), circuit->local_port());
    sim->send_bytes(first, to);
    sim->send_bytes(resent, to);  // a retransmission: acknowledged, not handled again
    sim->send_bytes(other, to);
    sim->send_bytes(other, to);  // same number without the resent flag: handled again
    // Counts how often a number is acknowledged, across the PacketAcks and within them. The test
    // expects two for both numbers: a dropped retransmission still has to be acknowledged, or the
    // simulator would go on resending it.
    auto acked = [](const std::vector<grid::Arrival>& all, std::uint32_t seq) {
        std::size_t n = 0;
        for (const auto& a : all)
            if (a.message.is_object() && a.message.value("name", Json()) == "PacketAck") {
                for (const auto& inst : a.message["blocks"]["Packets"])
                    if (inst["ID"] == seq) ++n;
            }
        return n;
    };
    ASSERT_TRUE(sim->wait_until([&](const auto& all) { return acked(all, 42) == 2 && acked(all, 43) == 2; }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(dispatched, (std::vector<std::uint32_t>{42, 43, 43}));
    }

    // 300 owed numbers go out as two PacketAcks of at most 255 numbers each. A late answer to the
    // duplicates above may ride along in either of them, so the numbers are counted, not the sizes.
    const auto before = sim->arrivals().size();
    {
        std::lock_guard lock(circuit->pending_acks_mutex);
        // The numbers start at 1000 so that they can be told from the 42 and 43 above when the
        // arrivals are sorted out.
        for (std::uint32_t i = 0; i < 300; ++i) circuit->pending_acks.push_back(1000 + i);
    }
    circuit->flush_acks_now();
    std::size_t largest = 0, carriers = 0;
    std::set<std::uint32_t> ours, seqs;
    // wait_until may call this several times, with the full list on each call, so the totals are
    // cleared first. A PacketAck counts as a carrier only if it brings a number from the 300 that
    // was not seen before; one that holds nothing but late answers is skipped.
    auto batches = [&](const std::vector<grid::Arrival>& all) {
        largest = carriers = 0;
        ours.clear();
        seqs.clear();
        for (std::size_t i = before; i < all.size(); ++i) {
            const auto& m = all[i].message;
            if (m.value("name", Json()) != "PacketAck") continue;
            const auto& ids = m["blocks"]["Packets"];
            bool carries = false;
            for (const auto& inst : ids)
                if (const auto id = inst["ID"].get<std::uint32_t>(); id >= 1000) carries = ours.insert(id).second || carries;
            if (!carries) continue;
            ++carriers;
            largest = std::max(largest, ids.size());
            seqs.insert(m["seq"].get<std::uint32_t>());
        }
        return ours.size() == 300;
    };
    ASSERT_TRUE(sim->wait_until(batches));
    // 300 numbers split into 255 and 45. The count field of a repeated block is a single byte,
    // which is where the limit of 255 comes from. The two packets also need sequence numbers of
    // their own.
    EXPECT_EQ(carriers, 2u);
    EXPECT_EQ(largest, 255u);
    EXPECT_EQ(seqs.size(), 2u);
}

TEST_F(CircuitTest, AcknowledgementsFromTheSimulatorClearTheTable) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    auto sent = circuit->send_message_now("ChatFromViewer", Json::object(), true);
    ASSERT_TRUE(sim->wait_for_count("ChatFromViewer", 1));
    // The manual clock stands still throughout, so the entry cannot disappear by running out of
    // resends. If it goes, the acknowledgement removed it.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(circuit->unacked_mutex);
            if (!circuit->unacked.count(sent.seq)) break;
        }
        std::this_thread::sleep_for(1ms);  // the acknowledgement is in flight on loopback
    }
    std::lock_guard lock(circuit->unacked_mutex);
    EXPECT_EQ(circuit->unacked.count(sent.seq), 0u);
}

TEST_F(CircuitTest, WatchdogReportsSilenceOnce) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    EventLog lost("session-lost");
    sim->set_silent(true);
    // After 90 seconds of silence nothing may be reported; at 120 seconds the loss must be. The
    // last 60 seconds, 180 in total, check that the continuing silence is not reported a second
    // time.
    advance_ticks(90000, 15000);
    EXPECT_TRUE(lost.payloads().empty());
    advance_ticks(30000, 15000);
    ASSERT_TRUE(lost.wait_for(1));
    advance_ticks(60000, 15000);
    auto payloads = lost.payloads();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], (Json{{"reason", "Lost connection to the region (no response)."}, {"kind", "lost"}}));
    EXPECT_EQ(circuit->task_count(), 6u);  // the watchdog neither closes the circuit nor stops it
    EXPECT_FALSE(circuit->closed.load());
}

TEST_F(CircuitTest, EventsOfACircuitThatIsNotLiveAreDropped) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    EventLog rate("net-rate");
    // Sent while the circuit is the current session, so it gets through. The next one is sent
    // after the current session was cleared, and must be dropped although the circuit itself is
    // still open.
    emit_if_live(circuit.get(), "net-rate", Json{{"inBps", 1}});
    app->set_current_session(std::nullopt);
    emit_if_live(circuit.get(), "net-rate", Json{{"inBps", 2}});
    ASSERT_TRUE(rate.wait_for(1));
    ASSERT_EQ(rate.payloads().size(), 1u);
    EXPECT_EQ(rate.payloads()[0]["inBps"], 1);
}

// Sends a request to the local listener from `from_ip` and reads the answer to its end.
std::string http_exchange(std::uint16_t port, const std::string& from_ip, const std::string& request) {
    asio::io_context io;
    boost::system::error_code ec;
    // The listener starts with the circuit's other tasks; give it a moment to be listening.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        // A socket whose connection was refused is not reused; the next attempt makes a new one.
        // With 1 ms between attempts the retries last at least five seconds before giving up.
        asio::ip::tcp::socket s(io, asio::ip::tcp::v4());
        // Port 0 lets the system choose the source port; the source address is what matters, as
        // the listener decides by it whom to serve.
        s.bind({asio::ip::make_address_v4(from_ip), 0});
        s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (ec == asio::error::connection_refused) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (ec) return "connect: " + ec.message();
        if (!request.empty()) asio::write(s, asio::buffer(request), ec);
        // Closing the sending side tells the listener that the request has ended, while the answer
        // can still be read. An empty request thus becomes a connection that says nothing, which
        // is enough to find out whether the listener is there.
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        std::string answer;
        // Reads until the other side closes. Reaching the end is reported as an error too, so the
        // code is not looked at; failures to connect come back earlier as text starting with
        // "connect: ".
        asio::read(s, asio::dynamic_buffer(answer), ec);
        return answer;
    }
    return "connect: refused";
}

// Whether a TCP socket that is not our listener holds the port (the listener then cannot bind).
bool tcp_port_held_elsewhere(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    // Binding to every local address fails as soon as another socket holds the port in a
    // conflicting way. Only that error counts as held; other failures answer false.
    probe.bind({asio::ip::address_v4::any(), port}, ec);
    return ec == asio::error::address_in_use;
}

TEST_F(CircuitTest, ShutdownStopsEveryTaskAndFreesThePort) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    const auto port = circuit->local_port();
    const bool listening = http_exchange(port, "127.0.0.1", "").rfind("HTTP/1.1 200 OK", 0) == 0;
    auto r = call("sl_close_circuit", Json{{"sessionId", circuit->key()}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, (Json{{"ok", true}}));
    ASSERT_TRUE(circuit->wait_stopped());
    EXPECT_EQ(circuit->running_tasks(), 0u);
    EXPECT_FALSE(app->circuit_by_session(circuit->key()));

    asio::io_context io;
    asio::ip::udp::socket udp(io, asio::ip::udp::v4());
    boost::system::error_code ec;
    udp.bind({asio::ip::address_v4::any(), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    // The local listener is gone too (when it could bind at all: the number is shared with
    // every other TCP socket of the machine).
    if (listening) {
        asio::ip::tcp::socket tcp(io, asio::ip::tcp::v4());
        tcp.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        // With nobody listening, the kernel may still pick the port itself as the source and
        // join the socket to itself: that is no listener either.
        const bool self_joined = !ec && tcp.local_endpoint(ec) == tcp.remote_endpoint(ec);
        if (!self_joined) { EXPECT_EQ(ec, asio::error::connection_refused); }
    }

    // A closed circuit sends nothing and keeps nothing for resending.
    auto after = circuit->send_message_now("ChatFromViewer", Json::object(), true);
    EXPECT_EQ(after.status, SendOutcome::Status::Closed);
    std::lock_guard lock(circuit->unacked_mutex);
    EXPECT_EQ(circuit->unacked.count(after.seq), 0u);
    // Closing again, or an unknown key, answers the same.
    EXPECT_TRUE(call("sl_close_circuit", Json{{"sessionId", circuit->key()}}).ok);
}

TEST_F(CircuitTest, LocalListenerAcceptsPostsOnlyFromTheSimulator) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    EventLog messages("http-message");
    // The request mixes several oddities: a query after the name, capitals in the content type and
    // a Content-Length of 5 for a body of 6 characters. The event must have the name without the
    // query, the type in lower case and the whole body.
    const std::string post =
        "POST /trusted-message/TeleportFinish?x=1 HTTP/1.1\r\nContent-Type: Application/LLSD+XML\r\nContent-Length: 5\r\n\r\n<llsd>";
    auto answer = http_exchange(circuit->local_port(), "127.0.0.1", post);
    // The listener shares its port number with the machine's other TCP sockets. If one of them
    // took it first, there is nothing to test, so the test is skipped and not failed.
    if (answer == "connect: refused" && tcp_port_held_elsewhere(circuit->local_port()))
        GTEST_SKIP() << "another socket of this machine holds TCP port " << circuit->local_port();
    EXPECT_EQ(answer.size(), 119u);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(messages.wait_for(1));
    EXPECT_EQ(messages.payloads()[0], (Json{{"sessionId", circuit->key()},
                                            {"name", "TeleportFinish"},
                                            {"body", "<llsd>"},
                                            {"contentType", "application/llsd+xml"}}));

    auto refused = http_exchange(circuit->local_port(), "127.0.0.2", "");
    EXPECT_EQ(refused, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(refused.size(), 64u);
    EXPECT_EQ(messages.payloads().size(), 1u);
}

TEST_F(CircuitTest, LocalListenerServesAtMostEightAtOnce) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    // Makes sure that the listener is up, because the connects below throw when they are refused,
    // while this helper retries.
    ASSERT_EQ(http_exchange(circuit->local_port(), "127.0.0.1", "").rfind("HTTP/1.1 200 OK", 0), 0u);  // listening
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 8; ++i) {
        held.emplace_back(io);
        held.back().connect({asio::ip::make_address_v4("127.0.0.1"), circuit->local_port()});
    }
    // The held connections take their permits as the listener accepts them.
    std::string answer;
    // A connection can be established before the listener has accepted it, so the first probes may
    // still find a free place and get a normal answer. The test goes on trying until the eight
    // held ones fill the limit.
    for (int attempt = 0; attempt < 1000 && answer.rfind("HTTP/1.1 503", 0) != 0; ++attempt) {
        answer = http_exchange(circuit->local_port(), "127.0.0.1", "");
        if (answer.rfind("HTTP/1.1 503", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(answer, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.size(), 74u);
}

TEST_F(CircuitTest, ReceiverTakesOnlyTheSimulatorsDatagrams) {
    auto circuit = start_session();
    ASSERT_TRUE(circuit);
    EventLog animation("avatar-animation");
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim/in_0007_AvatarAnimation.bin", std::ios::binary);
    std::vector<std::uint8_t> recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(recorded.empty());
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), circuit->local_port());

    // The recorded bytes are sent from the simulator's own socket, since the circuit checks the
    // sender's address and port before it decodes.
    sim->send_bytes(recorded, to);
    ASSERT_TRUE(animation.wait_for(1));
    auto payload = animation.payloads()[0];
    EXPECT_TRUE(payload["avatarId"].is_string());
    EXPECT_TRUE(payload["animations"].is_array());
    EXPECT_FALSE(payload["animations"].empty());
    EXPECT_EQ(animation.payloads().size(), 1u);

    // From another port of the simulator's host: off-path, not even counted as heard.
    EventLog raw("packet-raw");
    auto opened = call("sl_open_circuit", Json{{"simIp", "127.0.0.1"}, {"simPort", sim->port()}});
    ASSERT_TRUE(opened.ok);
    auto bare = app->circuit_by_session(opened.value["sessionId"].get<std::string>());
    const asio::ip::udp::endpoint bare_to(asio::ip::make_address_v4("127.0.0.1"), bare->local_port());
    // Keeping the old time and advancing the clock by 500 ms makes a datagram that is accepted
    // later show up as a larger value.
    const auto last = bare->last_receive_ms.load();
    clock->advance(500);
    asio::io_context io;
    asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Sent before the simulator's datagram, so if it were accepted it would normally be the first
    // payload. The bytes 1, 2, 3 read "AQID" in base64; finding them first, with a receive count
    // of one, shows that the stranger's were passed over.
    stranger.send_to(asio::buffer(std::vector<std::uint8_t>{9, 9, 9}), bare_to);
    sim->send_bytes({1, 2, 3}, bare_to);
    ASSERT_TRUE(raw.wait_for(1));
    EXPECT_EQ(raw.payloads()[0]["packet"], "AQID");
    EXPECT_EQ(bare->receive_count.load(), 1u);
    EXPECT_GT(bare->last_receive_ms.load(), last);
}

TEST(HttpListenerParsing, RequestsAndTheirEvents) {
    // A row without a name expects no event. The rows show that the method and the word "message"
    // match in any case, that an empty name is skipped in favour of a later match, that the query
    // is not searched, and that a header with a space before its colon is not recognised. Invalid
    // UTF-8 in the body turns into the replacement character, as the payload has to be valid JSON
    // text.
    struct Case {
        const char* request;
        std::optional<const char*> name;
        const char* content_type = "application/llsd+xml";
        const char* body = "x";
    } cases[] = {
        {"POST /message/Foo HTTP/1.1\r\n\r\nx", "Foo"},
        {"post /a/b/MESSAGE/Bar/more HTTP/1.1\r\n\r\nx", "Bar"},
        {"POST /message/ HTTP/1.1\r\n\r\nx", std::nullopt},
        {"POST /message//message/Baz HTTP/1.1\r\n\r\nx", "Baz"},
        {"POST /x/Trusted-Message/Qux?y=/message/No HTTP/1.1\r\n\r\nx", "Qux"},
        {"GET /message/Foo HTTP/1.1\r\n\r\nx", std::nullopt},
        {"POST /message/Foo HTTP/1.1\r\n\r\n", std::nullopt},
        {"POST /message/Foo HTTP/1.1\r\nCONTENT-TYPE: Text/Plain\r\n\r\nx", "Foo", "text/plain"},
        {"POST /message/Foo HTTP/1.1\r\nContent-Type : text/plain\r\n\r\nx", "Foo"},
        {"POST /message/Foo HTTP/1.1\r\nContent-Length: 1\r\n\r\nxyz", "Foo", "application/llsd+xml", "xyz"},
        {"POST /message/Foo HTTP/1.1\r\n\r\n\xff", "Foo", "application/llsd+xml", "\xEF\xBF\xBD"},
        {"POST /message/Foo HTTP/1.1 no header end", std::nullopt},
    };
    for (const auto& c : cases) {
        auto payload = http_message_payload(c.request, "key");
        ASSERT_EQ(payload.has_value(), c.name.has_value()) << c.request;
        if (!payload) continue;
        EXPECT_EQ((*payload)["name"], *c.name);
        EXPECT_EQ((*payload)["contentType"], c.content_type);
        EXPECT_EQ((*payload)["body"], c.body);
    }
    // A path as long as the size limit allows is scanned, not matched recursively.
    const std::string long_path = "POST /" + std::string(HTTP_REQUEST_CAP, 'm') + "/message/Long HTTP/1.1\r\n\r\nx";
    EXPECT_EQ((*http_message_payload(long_path, "key"))["name"], "Long");
    // Two of the four announced bytes are there, so the request still needs more input. In the
    // last line the misspelt header is ignored, and the request is complete with an empty body.
    EXPECT_FALSE(http_request_complete("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
    EXPECT_TRUE(http_request_complete("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd"));
    EXPECT_TRUE(http_request_complete("POST / HTTP/1.1\r\nContent-Length : 4\r\n\r\n"));  // not a header: length 0
}

TEST_F(CircuitTest, RawCircuitsCarryDatagramsToThePage) {
    auto session = start_session();
    ASSERT_TRUE(session);
    EventLog raw("packet-raw");
    // The address comes with blanks and quotes around it, which are removed before it is read; the
    // answer shows the plain form.
    auto r = call("sl_open_circuit", Json{{"simIp", " '127.0.0.1' "}, {"simPort", sim->port()}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["sim"], "127.0.0.1:" + std::to_string(sim->port()));
    auto circuit = app->circuit_by_session(r.value["sessionId"].get<std::string>());
    ASSERT_TRUE(circuit);
    EXPECT_EQ(circuit->task_count(), 2u);
    EXPECT_EQ(app->current_session(), session);  // the session stays the live one
    EXPECT_FALSE(circuit->session_ids());
    EXPECT_FALSE(circuit->cap_url("EventQueueGet"));

    sim->send_bytes({1, 2, 3, 4, 5, 6}, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), circuit->local_port()));
    ASSERT_TRUE(raw.wait_for(1));
    EXPECT_EQ(raw.payloads()[0], (Json{{"sessionId", circuit->key()}, {"packet", "AQIDBAUG"}}));

    // Sending on it: template messages and raw bytes.
    auto sent = call("sl_send", Json{{"sessionId", circuit->key()}, {"name", "StartPingCheck"}, {"blocks", {{"PingID", {{"PingID", 7}}}}}});
    ASSERT_TRUE(sent.ok) << sent.error;
    // Number 1 is still free, because a raw circuit sends no handshake of its own. A session has
    // used up 1 and 2 by the time it is live.
    EXPECT_EQ(sent.value["seq"], 1);
    EXPECT_GT(sent.value["bytesSent"].get<int>(), 0);
    auto unknown = call("sl_send", Json{{"sessionId", circuit->key()}, {"name", "NoSuchMessage"}, {"blocks", nullptr}});
    EXPECT_EQ(unknown.error, "Unknown or unencodable message: NoSuchMessage");
    auto next = call("sl_send", Json{{"sessionId", circuit->key()}, {"name", "StartPingCheck"}, {"blocks", nullptr}, {"reliable", true}});
    EXPECT_EQ(next.value["seq"], 3);  // the unknown name used up number 2
    {
        // The reliable flag is set on the datagram, but resending is left to the page: sl_send
        // does not enter the message in the table that the resend pass reads.
        std::lock_guard lock(circuit->unacked_mutex);
        EXPECT_TRUE(circuit->unacked.empty());  // sl_send keeps nothing for resending
    }
    EXPECT_EQ(call("sl_send", Json{{"sessionId", "nope"}, {"name", "StartPingCheck"}, {"blocks", nullptr}}).error,
              "Unknown circuit session");
    EXPECT_EQ(call("sl_send_raw", Json{{"sessionId", circuit->key()}, {"packet", ""}}).error, "Empty packet");
    EXPECT_EQ(call("sl_send_raw", Json{{"sessionId", circuit->key()}, {"packet", "not base64!"}}).error,
              "Invalid base64 packet");
    // A target that is no address is refused, not replaced by the circuit's own simulator.
    auto no_address = call("sl_send_raw", Json{{"sessionId", circuit->key()}, {"packet", "AQIDBAUGBw=="}, {"simIp", "example"}, {"simPort", 9000}});
    EXPECT_EQ(no_address.error, "Invalid sim_ip or sim_port");
    // The same bad address without a port is not taken as a target at all, and the send succeeds.
    // An address and a port must both be given to override the circuit's own simulator.
    auto raw_sent = call("sl_send_raw", Json{{"sessionId", circuit->key()}, {"packet", "AQIDBAUGBw=="}, {"simIp", "example"}});
    EXPECT_EQ(raw_sent.value, (Json{{"sent", true}, {"bytesSent", 7}}));
}

TEST_F(CircuitTest, RawSendsAndRetargetsReachOnlyPublicSimulatorsByDefault) {
    set_allow_private_hosts(false);
    auto refused = call("sl_open_circuit", Json{{"simIp", "127.0.0.1"}, {"simPort", sim->port()}});
    EXPECT_EQ(refused.error, "Invalid sim_ip or sim_port");
    EXPECT_TRUE(app->circuits.empty());
    EXPECT_FALSE(call("sl_open_circuit", Json{{"simIp", "1.2.3.4"}, {"simPort", 70000}}).ok);  // argument error

    auto opened = call("sl_open_circuit", Json{{"simIp", 16909060}, {"simPort", 13000}});
    ASSERT_TRUE(opened.ok) << opened.error;
    const std::string key = opened.value["sessionId"];
    EXPECT_EQ(opened.value["sim"], "1.2.3.4:13000");
    auto circuit = app->circuit_by_session(key);

    auto moved = call("sl_retarget", Json{{"sessionId", key}, {"simIp", "16909060"}, {"simPort", 13001}});
    // The local port stays the same: retargeting changes where the circuit sends and keeps its
    // socket.
    EXPECT_EQ(moved.value, (Json{{"ok", true}, {"target", "1.2.3.4:13001"}, {"localPort", circuit->local_port()}}));
    EXPECT_EQ(circuit->sim_address().port(), 13001);
    for (const char* ip : {"10.0.0.1", "127.0.0.1", "192.168.1.1", "169.254.1.1", "255.255.255.255", "example.com", "::1"}) {
        auto r = call("sl_retarget", Json{{"sessionId", key}, {"simIp", ip}, {"simPort", 13000}});
        EXPECT_EQ(r.error, "Invalid sim_ip or sim_port") << ip;
    }
    // Still the port of the last accepted retarget. A refused one must leave the target as it was
    // and not half changed.
    EXPECT_EQ(circuit->sim_address().port(), 13001);
    auto r = call("sl_send_raw", Json{{"sessionId", key}, {"packet", "AQ=="}, {"simIp", "10.1.2.3"}, {"simPort", 9000}});
    EXPECT_EQ(r.error, "Invalid sim_ip or sim_port");
    EXPECT_EQ(call("sl_retarget", Json{{"sessionId", key}, {"simIp", "1.2.3.4"}, {"simPort", -1}}).ok, false);
}

TEST_F(CircuitTest, SessionPreconditions) {
    EXPECT_EQ(require_session(*app).error, "No active session");
    auto opened = call("sl_open_circuit", Json{{"simIp", "127.0.0.1"}, {"simPort", sim->port()}});
    ASSERT_TRUE(opened.ok);
    // Makes a raw circuit the current one, which no command here does by itself. It exists but has
    // no session ids, hence "Session not ready"; an id without a circuit behind it counts as no
    // session.
    app->set_current_session(opened.value["sessionId"].get<std::string>());
    EXPECT_EQ(require_session(*app).error, "Session not ready");
    app->set_current_session(std::string("gone"));
    EXPECT_EQ(require_session(*app).error, "No active session");
}

TEST(CircuitHelpers, JsonToIpString) {
    // Whole numbers are cut to their low 32 bits and read with the highest byte first: -1 has all
    // bits set, and 4294967296 is 2^32, whose low half is zero. Text of digits is converted
    // likewise if it fits a number. Other text passes through without a check, so the result may
    // be a host name and callers still have to validate it.
    struct Case {
        Json value;
        const char* ip;
    } cases[] = {
        {16909060, "1.2.3.4"},
        {-1, "255.255.255.255"},
        {4294967296ll, "0.0.0.0"},
        {1.5, ""},
        {true, ""},
        {nullptr, ""},
        {" \"'1.2.3.4'\" ", "1.2.3.4"},
        {"::1", "::1"},
        {"0x10", "0x10"},
        {"16909060", "1.2.3.4"},
        {"1234567890123456789012345", "1234567890123456789012345"},
        {"host.example", "host.example"},
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_to_ip_string(c.value), c.ip) << c.value.dump();
}

TEST(CircuitHelpers, UniqueIdsDiffer) {
    // A set drops duplicates, so its final size equals the number of calls only if no id was
    // repeated. The length of 36 is that of a UUID in text form with its hyphens.
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.insert(new_unique_id());
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(ids.begin()->size(), 36u);
}

TEST(CircuitHelpers, DropFilter) {
    // The bytes are the flags, four for the sequence number, the length of the extra header, then
    // the message number, where 0xFF announces a second byte. Only plain, unreliable datagrams may
    // be dropped undecoded: a reliable one is owed an acknowledgement, and appended
    // acknowledgements (flag 0x10) must still be read.
    struct Case {
        std::vector<std::uint8_t> datagram;
        bool dropped;
    } cases[] = {
        {{0x00, 0, 0, 0, 1, 0, 11, 0}, true},           // LayerData
        {{0x40, 0, 0, 0, 1, 0, 11, 0}, false},          // reliable LayerData
        {{0x80, 0, 0, 0, 1, 0, 29, 0}, true},           // zero-coded SoundTrigger
        {{0x00, 0, 0, 0, 1, 0, 0xFF, 17, 0}, true},     // ViewerEffect
        {{0x10, 0, 0, 0, 1, 0, 0xFF, 17, 0, 0, 0, 0, 1, 1}, false},  // with appended acknowledgements
        {{0x00, 0, 0, 0, 1, 0, 0xFF}, false},           // seven bytes
        {{0x00, 0, 0, 0, 1, 1, 11, 0}, false},          // extra header
        {{0x00, 0, 0, 0, 1, 0, 12, 0}, false},          // ObjectUpdate
    };
    for (const auto& c : cases) EXPECT_EQ(dropped_before_decode(c.datagram), c.dropped);
}

TEST(CircuitHelpers, NetRateReports) {
    EXPECT_EQ(format_byte_total(1023), "1023 B");
    EXPECT_EQ(format_byte_total(1024), "1.0 KB");
    EXPECT_EQ(format_byte_total(1048576), "1.0 MB");
    EXPECT_EQ(format_byte_total(1073741824), "1.00 GB");

    // The meter is given running totals, not differences, and remembers the previous ones. Its
    // rates come out as the difference divided by two, as for a cycle of two seconds: 3000 more
    // bytes give 1500 B/s.
    NetRateMeter meter;
    auto first = meter.cycle(0, 0, 0, 0);
    EXPECT_EQ(first["inBps"], 0);
    EXPECT_EQ(first["label"], "\u2193 0 B/s  \u2191 0 B/s");
    EXPECT_EQ(first["level"], 0.0);
    EXPECT_TRUE(meter.cycle(1, 0, 0, 0).is_null());  // one byte is quiet, and quiet was reported
    struct Case {
        std::uint64_t in_bytes;
        std::uint64_t bps;
        const char* rate;
    } cases[] = {{3000, 1500, "1.5 KB/s"}, {2048, 1024, "1.0 KB/s"}, {2046, 1023, "1023 B/s"}};
    // Starts at 1 because the quiet cycle above has already moved the meter's total to one byte.
    // Starting at 0 would make the first difference one byte short.
    std::uint64_t total = 1;
    for (const auto& c : cases) {
        total += c.in_bytes;
        auto p = meter.cycle(total - 100, 0, 100, 0);  // UDP and HTTP together
        ASSERT_FALSE(p.is_null());
        EXPECT_EQ(p["inBps"], c.bps);
        EXPECT_EQ(p["label"], std::string("\u2193 ") + c.rate + "  \u2191 0 B/s");
        EXPECT_EQ(p["inTotal"], total);
    }
    NetRateMeter level;
    // Both levels fit log10(1 + KB/s) / 3. 2048 bytes are 1 KB/s, and log10(2) / 3 is 0.1003;
    // 1022976 B/s are 999 KB/s, and log10(1000) / 3 is 1, the full scale.
    EXPECT_NEAR(level.cycle(2048, 0, 0, 0)["level"].get<double>(), 0.1003, 1e-4);
    EXPECT_EQ(level.cycle(2048 + 2 * 1022976, 0, 0, 0)["level"].get<double>(), 1.0);
}

TEST(ManualClockTest, WakesTickersInDeadlineOrder) {
    start_runtime();
    auto clock = std::make_shared<ManualClock>(0);
    std::mutex m;
    std::vector<std::uint64_t> woke;
    // Both coroutines run inside this one lambda and use its captures, so it has to outlive them.
    // They do two rounds and end, which happens during the advance below.
    auto task = [&](std::uint64_t period) -> asio::awaitable<void> {
        ClockTicker ticker(clock);
        for (int i = 0; i < 2; ++i) {
            co_await ticker.sleep(period);
            std::lock_guard lock(m);
            woke.push_back(ticker.now_ms());
        }
    };
    asio::co_spawn(runtime(), task(300), asio::detached);
    asio::co_spawn(runtime(), task(200), asio::detached);
    // Both tickers must be asleep before the clock moves; one that began to sleep later would
    // count its period from the new time.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    clock->advance(600);
    std::lock_guard lock(m);
    // The tickers wake at 300 and 600, and at 200 and 400. One advance of 600 must stop at the
    // deadlines in between: had the clock jumped straight to its end, the first wake-ups would
    // have read 600.
    EXPECT_EQ(woke, (std::vector<std::uint64_t>{200, 300, 400, 600}));
}

}  // namespace
}  // namespace zoph
