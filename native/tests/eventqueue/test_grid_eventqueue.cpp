#include <gtest/gtest.h>

#include "bridge/eventqueue/eventqueue.hpp"
#include "caps_service.hpp"
#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"
#include "support/llsd_post.hpp"

namespace zoph {
namespace {

using testing::eventually;
using testing::LiveSession;

TEST(GridEventQueue, PollsBacksOffAndRecoversFromA404) {
    grid::CapsService grid({0, 60000});
    std::string error;
    ASSERT_TRUE(grid.start(error)) << error;
    LiveSession session({{"EventQueueGet", grid.event_queue_url()}});
    testing::EventLog events;
    {
        std::lock_guard lock(session.circuit->region_entry_mutex);
        session.circuit->region_entry = std::pair{grid.seed_url(), std::string("127.0.0.1")};
    }
    grid.push_event("TeleportFailed", Json{{"Info", {{{"Reason", "blocked"}}}}});
    start_event_queue(session.app, session.circuit, "ZophTest/1.0", grid.event_queue_url(),
                      "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    EXPECT_EQ(events.wait_for("teleport-failed")["reason"], "blocked");
    ASSERT_TRUE(grid.wait_for_polls(2));  // the next long poll is held
    grid.push_status(502);

    // The 502 came back at once on the circuit's clock: one second of back-off, then polling on.
    ASSERT_TRUE(eventually([&] { return session.clock->sleepers() == 1; }));
    grid.push_status(404);
    session.clock->advance(1000);
    // The 404 refetches the seed and a new poller starts on the granted queue.
    EXPECT_EQ(events.wait_for("caps-status")["source"], "region-cross");
    ASSERT_TRUE(grid.wait_for_polls(4));
    auto polls = grid.polls();
    EXPECT_FALSE(polls[0].ack);
    EXPECT_EQ(polls[1].ack, 1);  // the id of the event reply
    EXPECT_EQ(polls[1].session_header, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    EXPECT_FALSE(polls[3].ack);  // the new poller starts afresh
    EXPECT_FALSE(polls[3].done);
    shutdown_circuit(session.circuit);
    ASSERT_TRUE(grid.wait_for_polls(5));
    EXPECT_TRUE(grid.polls()[4].done);  // the live queue is signed off at shutdown
}

// One EventQueueGet poll of the session posted to the grid.
testing::LlsdReply post_poll(const grid::CapsService& grid, const std::string& body) {
    return testing::post_llsd(grid.event_queue_url(), body, {{"X-SecondLife-Session-ID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}});
}

std::string poll_body(const std::string& ack, const std::string& done) {
    // Laid out as another client might: a declaration, white space, the keys in another order.
    return "<?xml version=\"1.0\" ?>\n<llsd>\n  <map>\n    <key>done</key>\n    <boolean>" + done +
           "</boolean>\n    <key>ack</key>\n    " + ack + "\n  </map>\n</llsd>\n";
}

TEST(GridEventQueue, AReplyIsSentAgainUntilAPollAcknowledgesItsId) {
    grid::CapsService grid({0, 300});
    std::string error;
    ASSERT_TRUE(grid.start(error)) << error;
    grid.push_event("TeleportFailed", Json{{"Info", {{{"Reason", "first"}}}}});
    auto [status, first] = post_poll(grid, poll_body("<undef />", "false"));
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(first["id"].is_number_integer());
    const std::int64_t id = first["id"];
    ASSERT_EQ(first["events"].size(), 1u);
    grid.push_event("TeleportFailed", Json{{"Info", {{{"Reason", "second"}}}}});

    // Without the right ack the reply was lost on the way: the same reply again, nothing newer.
    for (const std::string& ack : {std::string("<undef />"), "<integer>" + std::to_string(id - 1) + "</integer>",
                                   "<integer>" + std::to_string(id + 5) + "</integer>", "<string>" + std::to_string(id) + "</string>"}) {
        auto [again_status, again] = post_poll(grid, poll_body(ack, "false"));
        EXPECT_EQ(again_status, 200) << ack;
        EXPECT_EQ(again, first) << ack;
    }
    auto [next_status, next] = post_poll(grid, poll_body(" <integer> " + std::to_string(id) + " </integer>", "0"));
    ASSERT_EQ(next_status, 200);
    EXPECT_GT(next["id"].get<std::int64_t>(), id);
    ASSERT_EQ(next["events"].size(), 1u);
    EXPECT_EQ(next["events"][0]["body"]["Info"][0]["Reason"], "second");
    const std::string acked = "<integer>" + std::to_string(next["id"].get<std::int64_t>()) + "</integer>";
    EXPECT_EQ(post_poll(grid, poll_body(acked, "false")).status, 502);  // acknowledged, and nothing new

    // The sign-off reads "1" as true; a body that is no LLSD map is refused.
    EXPECT_EQ(post_poll(grid, poll_body(acked, "1")), (testing::LlsdReply{200, Json()}));
    EXPECT_TRUE(grid.polls().back().done);
    EXPECT_EQ(grid.polls().back().ack, next["id"].get<std::int64_t>());
    EXPECT_EQ(post_poll(grid, "ack=1").status, 400);
}

// In the first region, a queue that is gone (404) is fetched again from the seed capability the
// session was started with, as after a region change: live updates go on without a new login.
class FirstRegionQueue : public GridCapsTest {};

TEST_F(FirstRegionQueue, A404RecoversFromTheSeedRecordedAtConnect) {
    testing::EventLog events;
    Json params = session_params_for("11111111-2222-4333-8444-555555555555", Json{{"EventQueueGet", caps.event_queue_url()}}, 4242);
    params["eventQueueCapUrl"] = caps.event_queue_url();
    params["seedCapability"] = caps.seed_url();
    caps.push_status(404);
    auto r = call("sl_start_session", Json{{"params", params}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(events.wait_for("caps-status")["source"], "connect");
    Json recovered;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& [name, payload] : events.all())
            if (name == "caps-status" && payload["source"] == "region-cross") recovered = payload;
        return !recovered.is_null();
    }));
    EXPECT_EQ(recovered["eventQueue"], true);
    ASSERT_TRUE(caps.wait_for_polls(2));  // the new poller on the granted queue
}

}  // namespace
}  // namespace zoph
