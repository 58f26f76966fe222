// The people commands against the in-process test grid: directory pages, the block list's round
// trip by Xfer (with a lost packet), and group names.
#include <gtest/gtest.h>

#include "support/grid_session_fixture.hpp"
#include "support/eq_test_support.hpp"

namespace zoph {
namespace {

constexpr const char* kAgent = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// Each test gets its own session on the test grid. Commands run through the real dispatcher, time
// comes from a clock the test moves, and results are read from command answers, the grid's message
// counts or the event log.
class PeopleGrid : public GridSessionTest {
protected:
    void SetUp() override {
        GridSessionTest::SetUp();
        auto started = start_session_of(kAgent, Json::object(), 4243);
        ASSERT_TRUE(started.ok) << started.error;
        // Commands wait until the region has had its handshake answered. A fatal failure here also
        // keeps the test body from running.
        ASSERT_TRUE(sim->wait_for_count("RegionHandshakeReply", 1));
    }
    // The search waits look every 120 ms of the circuit's clock and stop on wall-clock quiet, so
    // the clock keeps moving until the answer is in.
    CommandResult search(const std::string& name, Json args) {
        // The promise is shared because the callback has to be copyable and a promise can only be
        // moved.
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        EXPECT_TRUE(dispatch_command(name, std::move(args), [promise](const CommandResult& r) { promise->set_value(r); }));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Every 5 ms of real time without an answer moves the circuit's clock by 120 ms, one look
        // of the search.
        while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && std::chrono::steady_clock::now() < until)
            clock->advance(120);
        return future.get();
    }
    // Constructed before SetUp runs, so it is in place when the session starts.
    testing::EventLog events;
};

std::string crowd_id(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "c0a0d000-0000-4000-8000-%012d", i);
    return id;
}

TEST_F(PeopleGrid, DirectoryPages) {
    auto first = search("sl_search_people", Json{{"query", "crowd"}});
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value["results"].size(), 100u);
    EXPECT_EQ(first.value["hasMore"], true);
    EXPECT_EQ(first.value["nextStart"], 100);
    EXPECT_EQ(first.value["results"][0]["name"], "Crowd Member0001");
    EXPECT_GE(sim->count("DirFindQuery"), 1u);

    // Rows 900 to 999 fill a whole page, yet nothing follows them, so hasMore must not be derived
    // from a full page alone.
    auto last = search("sl_search_people", Json{{"query", "Crowd"}, {"start", 900}});
    EXPECT_EQ(last.value["results"].size(), 100u);
    EXPECT_EQ(last.value["hasMore"], false);
    EXPECT_EQ(last.value["results"][99]["lastName"], "Member1000");

    // A dotted user name has to find the resident too.
    auto person = search("sl_search_people", Json{{"query", "second.tester"}});
    ASSERT_EQ(person.value["results"].size(), 1u);
    EXPECT_EQ(person.value["results"][0]["id"], "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60");

    auto short_place = search("sl_search_places", Json{{"query", "ab"}});
    EXPECT_EQ(short_place.value["statusText"], "The search text is too short.");
    EXPECT_TRUE(short_place.value.contains("note"));
    auto places = search("sl_search_places", Json{{"query", "den"}});
    EXPECT_EQ(places.value["results"].size(), 2u);  // Resident Meadow, Music Garden
    EXPECT_EQ(places.value["status"], 0);
    auto groups = search("sl_search_groups", Json{{"query", "zoph"}});
    EXPECT_EQ(groups.value["results"].size(), 2u);
}

TEST_F(PeopleGrid, BlockListRoundTrip) {
    // Twenty blocks make a file of two packets.
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(call("sl_block_agent", Json{{"agentId", crowd_id(i)}, {"name", "Crowd Member"}}).ok);
    // All twenty must have reached the grid before the list is requested, or the file could come
    // out shorter.
    ASSERT_TRUE(sim->wait_for_count("UpdateMuteListEntry", 20));

    // A lost packet: the download cannot complete, so no list arrives.
    sim->control("mutexfer lose 0");
    ASSERT_TRUE(call("sl_request_mute_list", Json::object()).ok);
    // Only one of the two packets arrives, and it is confirmed although the download is bound to
    // fail.
    ASSERT_TRUE(sim->wait_for_count("ConfirmXferPacket", 1));
    EXPECT_TRUE(events.wait_for("mute-list", 500).is_null());

    // A reordered pair is not kept either; then a whole list comes.
    sim->control("mutexfer reorder 0");
    ASSERT_TRUE(call("sl_request_mute_list", Json::object()).ok);
    // The counts run over the whole test: one confirmation from the lossy transfer and two from
    // the reordered one.
    ASSERT_TRUE(sim->wait_for_count("ConfirmXferPacket", 3));
    EXPECT_TRUE(events.wait_for("mute-list", 500).is_null());
    // The reordering applied to one transfer, so this request gets its packets in order.
    ASSERT_TRUE(call("sl_request_mute_list", Json::object()).ok);
    Json list = events.wait_for("mute-list");
    ASSERT_TRUE(list.is_object());
    EXPECT_EQ(list["people"].size(), 20u);
    EXPECT_EQ(list["people"][0]["type"], 1);

    ASSERT_TRUE(call("sl_unblock_agent", Json{{"agentId", crowd_id(1)}}).ok);
    ASSERT_TRUE(sim->wait_for_count("RemoveMuteListEntry", 1));
    sim->control("mutelist abort");
    ASSERT_TRUE(call("sl_request_mute_list", Json::object()).ok);
    // The fourth transfer request: lost, reordered, whole and now aborted.
    ASSERT_TRUE(sim->wait_for_count("RequestXfer", 4));
    // The log already holds a mute-list event from the whole download, so the search is for the
    // one that carries an error.
    EXPECT_TRUE(testing::eventually([&] {
        for (const auto& [name, payload] : events.all())
            if (name == "mute-list" && payload.contains("error")) return true;
        return false;
    }));
}

TEST_F(PeopleGrid, GroupNames) {
    // The inner braces make a JSON array with one id, not a plain string.
    ASSERT_TRUE(call("sl_resolve_group_names", Json{{"ids", {"9a000000-0000-4000-8000-000000000001"}}}).ok);
    Json names = events.wait_for("group-names");
    ASSERT_TRUE(names.is_object());
    EXPECT_EQ(names["groups"][0]["name"], "Zoph Builders");
}

}  // namespace
}  // namespace zoph
