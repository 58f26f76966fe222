/*
 * Runs the event queue poller against a local HTTP server with scripted answers and checks what it
 * posts, when it posts and which events it raises. A poll acknowledges the id of the reply before
 * it, and a last post with done set to true signs the queue off. Waiting happens on the session's
 * virtual clock, so a test first waits until the poller sleeps and then advances the time. The
 * last tests check the status payload and the log redaction directly, without a poller.
 */
#include <gtest/gtest.h>

#include <deque>

#include "bridge/eventqueue/eventqueue.hpp"
#include "support/eq_test_support.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

using testing::eventually;
using testing::LiveSession;

// Answers requests from a script: each entry is a status and a body, or a hold (-1) that keeps
// the request open until the connection closes.
class ScriptedQueue {
public:
    explicit ScriptedQueue(std::deque<std::pair<int, std::string>> script)
        : script_(std::move(script)), server_([this](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
              // Used once the script has run out, so a sign-off after the last scripted step is
              // answered with 502.
              std::pair<int, std::string> step{502, ""};
              {
                  // The lock is released before the answer. A held request would otherwise keep
                  // it, and bodies() would block for as long as the poll is open.
                  std::lock_guard l(m_);
                  bodies_.push_back(req.body());
                  if (!script_.empty()) {
                      step = script_.front();
                      // With repeat_last_ set, the final entry stays in the script and answers all
                      // further requests.
                      if (script_.size() > 1 || !repeat_last_) script_.pop_front();
                  }
              }
              if (step.first < 0) return testing::wait_for_close(s);
              testing::respond(s, testing::simple_response(step.first, step.second, "", "application/llsd+xml"));
          }) {}
    // Writes the flag without the lock, so call it before the poller starts.
    void repeat_last() { repeat_last_ = true; }
    std::string url() const { return server_.url("/eq"); }
    std::vector<std::string> bodies() {
        std::lock_guard l(m_);
        return bodies_;
    }
    std::size_t count() { return bodies().size(); }

private:
    std::mutex m_;
    std::deque<std::pair<int, std::string>> script_;
    std::vector<std::string> bodies_;
    bool repeat_last_ = false;
    // Declared last, so the server is built after the members its handler uses and destroyed
    // before them.
    testing::LocalHttpServer server_;
};

// The first poll has no reply to acknowledge yet, so ack is undef.
const std::string kPoll0 = "<llsd><map><key>ack</key><undef /><key>done</key><boolean>false</boolean></map></llsd>";

TEST(EventQueue, AcknowledgesDispatchesAndSignsOff) {
    // The first reply has id 7, one real event and one with an empty message name. The second step
    // holds the next poll open.
    ScriptedQueue queue({{200,
                          "<llsd><map><key>id</key><integer>7</integer><key>events</key><array>"
                          "<map><key>message</key><string>TeleportFailed</string><key>body</key><map><key>Info</key>"
                          "<array><map><key>Reason</key><string> No room </string></map></array></map></map>"
                          "<map><key>message</key><string></string></map>"
                          "</array></map></llsd>"},
                         {-1, ""}});
    LiveSession session({{"EventQueueGet", queue.url()}});
    testing::EventLog events;
    start_event_queue(session.app, session.circuit, "ZophTest/1.0", queue.url(), "sess");
    EXPECT_EQ(events.wait_for("teleport-failed"), (Json{{"reason", "No room"}, {"source", "eq"}}));
    // The second poll must have arrived before the shutdown, otherwise the request count and the
    // order of the bodies would not be fixed.
    ASSERT_TRUE(eventually([&] { return queue.count() == 2; }));
    shutdown_circuit(session.circuit);  // aborts the held poll and signs the queue off
    ASSERT_TRUE(eventually([&] { return queue.count() == 3; }));
    auto bodies = queue.bodies();
    EXPECT_EQ(bodies[0], kPoll0);
    EXPECT_EQ(bodies[1], "<llsd><map><key>ack</key><integer>7</integer><key>done</key><boolean>false</boolean></map></llsd>");
    // The sign-off repeats ack 7, because the aborted poll brought no newer id.
    EXPECT_EQ(bodies[2], "<llsd><map><key>ack</key><integer>7</integer><key>done</key><boolean>true</boolean></map></llsd>");
}

TEST(EventQueue, BacksOffOnVirtualTimeAndReportsDegradedSession) {
    ScriptedQueue queue({{502, ""}});
    queue.repeat_last();
    LiveSession session({{"EventQueueGet", queue.url()}, {"GetDisplayNames", "x"}});
    testing::EventLog events;
    start_event_queue(session.app, session.circuit, "ZophTest/1.0", queue.url(), "");
    // The wait after failure n, counted from 0, is 3n + 1 seconds: 1, 4, 7 and so on up to 43 for
    // n = 14.
    for (std::uint64_t n = 0; n < 15; ++n) {
        // Advancing before the poller sleeps would start its wait from the later time and spoil
        // the exact check below.
        ASSERT_TRUE(eventually([&] { return session.clock->sleepers() == 1; })) << n;
        ASSERT_EQ(queue.count(), n + 1);
        // Keeps the circuit fresh while virtual minutes pass, since the test expects a degraded
        // session and not a lost one.
        session.circuit->last_receive_ms.store(session.clock->now_ms());  // the circuit still hears its simulator
        session.clock->advance((3 * n + 1) * 1000 - 1);
        EXPECT_EQ(queue.count(), n + 1);  // not a millisecond early
        session.clock->advance(1);
        ASSERT_TRUE(eventually([&] { return queue.count() == n + 2 || session.clock->sleepers() == 0; }));
    }
    // The sixteenth failure gives up without sleeping.
    Json status = events.wait_for("caps-status");
    EXPECT_EQ(status["source"], "eventqueue");
    EXPECT_EQ(status["ok"], false);
    // The count is 0 although the session was given two capabilities.
    EXPECT_EQ(status["capCount"], 0);
    EXPECT_EQ(queue.count(), 16u);
    // A null result means that no such event came within the wait.
    EXPECT_TRUE(events.wait_for("session-lost", 50).is_null());
}

// A queue that answers every poll at once: after a burst of eight, the poller waits so that
// polls come at most four a second (on the circuit's clock), and nothing is lost meanwhile.
TEST(EventQueue, PollsAnsweredAtOnceArePaced) {
    ScriptedQueue queue({{200, "<llsd><map><key>id</key><integer>1</integer><key>events</key><array /></map></llsd>"}});
    queue.repeat_last();
    LiveSession session({{"EventQueueGet", queue.url()}});
    start_event_queue(session.app, session.circuit, "ZophTest/1.0", queue.url(), "");
    ASSERT_TRUE(eventually([&] { return session.clock->sleepers() == 1; }));
    // The clock has not moved so far, so these nine polls share one point in virtual time.
    EXPECT_EQ(queue.count(), 9u);  // the burst, then the first quick answer past it
    // Four polls a second means 250 ms between them: at 249 ms the count is unchanged, and one
    // more millisecond lets a single poll through.
    for (std::size_t n = 10; n < 14; ++n) {
        session.clock->advance(249);
        EXPECT_EQ(queue.count(), n - 1);
        session.clock->advance(1);
        ASSERT_TRUE(eventually([&] { return queue.count() == n && session.clock->sleepers() == 1; })) << n;
    }
    shutdown_circuit(session.circuit);
}

TEST(EventQueue, UpperCaseIdAndQuietEndWithoutRegionEntry) {
    // "ID" alone makes an event reply; a 404 without a recorded region entry ends the poller and
    // the banner learns that live updates are off.
    ScriptedQueue queue({{200, "<llsd><map><key>ID</key><integer>12</integer><key>events</key><map /></map></llsd>"},
                         {404, ""}});
    // All three capabilities are present, so the status below stems from the 404 and not from a
    // gap in this map.
    LiveSession session({{"EventQueueGet", queue.url()}, {"GetDisplayNames", "x"}, {"RemoteParcelRequest", "y"}});
    testing::EventLog events;
    start_event_queue(session.app, session.circuit, "ZophTest/1.0", queue.url(), "");
    Json status = events.wait_for("caps-status");
    EXPECT_EQ(status["title"], "Live updates unavailable");
    EXPECT_EQ(status["eventQueue"], false);
    auto bodies = queue.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The id read from "ID" is acknowledged like one from "id", and the events value, a map
    // instead of an array, does not stop the poller.
    EXPECT_NE(bodies[1].find("<integer>12</integer>"), std::string::npos);
    shutdown_circuit(session.circuit);
    EXPECT_EQ(queue.count(), 2u);  // a queue that answered 404 is never signed off
}

TEST(EventQueue, NoPollerOnACircuitThatIsShuttingDown) {
    ScriptedQueue queue({{-1, ""}});
    LiveSession session({{"EventQueueGet", queue.url()}});
    shutdown_circuit(session.circuit);
    start_event_queue(session.app, session.circuit, "ZophTest/1.0", queue.url(), "");
    // event_queue is read under its mutex, and an empty optional means that no poller was
    // registered.
    std::lock_guard lock(session.circuit->event_queue_mutex);
    EXPECT_FALSE(session.circuit->event_queue.has_value());
}

TEST(EventQueue, ReplacingAPollerSignsTheOldQueueOff) {
    ScriptedQueue first({{-1, ""}});
    ScriptedQueue second({{-1, ""}});
    LiveSession session;
    start_event_queue(session.app, session.circuit, "ZophTest/1.0", first.url(), "");
    ASSERT_TRUE(eventually([&] { return first.count() == 1; }));
    start_event_queue(session.app, session.circuit, "ZophTest/1.0", second.url(), "");
    // The sign-off to the first queue and the first poll of the second are awaited together, as
    // their order is not fixed. The first queue counts two: its held poll and the sign-off.
    ASSERT_TRUE(eventually([&] { return first.count() == 2 && second.count() == 1; }));
    EXPECT_NE(first.bodies()[1].find("<boolean>true</boolean>"), std::string::npos);
}

TEST(CapsStatus, PayloadCases) {
    using Map = std::unordered_map<std::string, std::string>;
    // No map at all means that loading failed. A lacking EventQueueGet outranks other gaps, so the
    // fourth case does not mention resident names although they are unavailable too. Otherwise the
    // gaps are listed in the detail, and a blank address counts as a gap.
    struct Case {
        std::optional<Map> caps;
        bool ok;
        const char* title;
        const char* detail;
    } cases[] = {
        {Map{{"EventQueueGet", "a"}, {"GetDisplayNames", "b"}, {"RemoteParcelRequest", "c"}}, true, "", ""},
        {Map{{"EventQueueGet", "a"}, {"GetDisplayNames", "b"}}, false, "Some region features unavailable",
         "These may not work in this region: land / parcel info."},
        {Map{{"EventQueueGet", "a"}, {"GetDisplayNames", "  "}}, false, "Some region features unavailable",
         "These may not work in this region: resident names, land / parcel info."},
        {Map{{"RemoteParcelRequest", "c"}}, false, "Live updates unavailable",
         "The region's event channel didn't come up. Teleports, incoming IMs and land updates may not arrive until "
         "you relog."},
        {std::nullopt, false, "Region features failed to load",
         "Couldn't fetch this region's capabilities. Teleports, resident names, land info and live updates won't "
         "work here. Try logging in again."},
    };
    for (const auto& c : cases) {
        // The optional becomes a pointer here, with null standing for capabilities that could not
        // be loaded.
        Json p = caps_status_payload(c.caps ? &*c.caps : nullptr, "connect");
        EXPECT_EQ(p["ok"], c.ok);
        EXPECT_EQ(p["title"], c.title);
        EXPECT_EQ(p["detail"], c.detail);
        // Counts map entries and not usable ones: the blank GetDisplayNames still makes two.
        EXPECT_EQ(p["capCount"], c.caps ? c.caps->size() : 0);
        EXPECT_EQ(p["source"], "connect");
    }
}

TEST(EventQueue, LogsNoCapabilityUrls) {
    // One address is nested and the other sits at the top level under a different key spelling.
    // Searching for "secret" covers both, as it is also the start of "secret2".
    Json body = {{"Info", {{{"SeedCapability", "https://sim/cap/secret"}, {"SimPort", 1}}}},
                 {"seed-capability", "https://sim/cap/secret2"}};
    const std::string logged = redact_event_body_for_log(body).dump();
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    // Other fields must stay in the log text, so dropping the whole body would not do.
    EXPECT_NE(logged.find("SimPort"), std::string::npos);
}

}  // namespace
}  // namespace zoph
