// Teleports on the two-region test grid: to the other region and back home through the event
// queue, inside the region, to an empty square, by an accepted lure and by walking over the
// border; the map's requests answered for both regions.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/eventqueue/eventqueue.hpp"
#include "parts/map_world.hpp"
#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"

namespace zoph {
namespace {

constexpr const char* kAgent = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::uint32_t kTestChair = 6001;  // the local id of the grid's chair in each region

class MapGrid : public GridCapsTest {
protected:
    MapGrid() : GridCapsTest({0, 60000}) {}

    void SetUp() override {
        GridCapsTest::SetUp();
        std::string error;
        grid::SimulatorOptions options;
        options.clock = clock;
        options.region_name = "Zoph East Region";
        options.grid_x = 1001;
        options.region_id = "8a8b8c8d-0000-4000-8000-000000000002";
        east = std::make_unique<grid::Simulator>(runtime(), options);
        ASSERT_TRUE(east->start(error)) << error;
        ASSERT_TRUE(east_caps.start(error)) << error;
        grid::add_grid_region({"Zoph Test Region", 1000, 1000, sim.get(), &caps});
        grid::add_grid_region({"Zoph East Region", 1001, 1000, east.get(), &east_caps});
    }
    void TearDown() override {
        GridCapsTest::TearDown();
        grid::clear_grid_regions();
        east->stop();
    }

    std::shared_ptr<Circuit> log_in() {
        auto started = start_session_of(kAgent, Json{{"EventQueueGet", caps.event_queue_url()}}, 4343);
        EXPECT_TRUE(started.ok) << started.error;
        EXPECT_TRUE(sim->wait_for_count("RegionHandshakeReply", 1));
        auto live = app->current_session();
        {
            std::lock_guard lock(live->region_entry_mutex);
            live->region_entry = std::pair{caps.seed_url(), std::string("127.0.0.1")};
        }
        start_event_queue(app, live, "ZophTest/1.0", caps.event_queue_url(), kSession);
        return live;
    }

    // Waits (moving the clock) for an event of that name among those after the first `from`
    // whose payload passes `pick`. One message's events come in order, different messages'
    // events need not.
    Json after(testing::EventLog& log, const std::string& name, std::size_t from,
               const std::function<bool(const Json&)>& pick = nullptr) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            auto all = log.all();
            for (std::size_t k = from; k < all.size(); ++k)
                if (all[k].first == name && (!pick || pick(all[k].second))) return all[k].second;
            clock->advance(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no " << name;
        return nullptr;
    }

    // Waits (moving the clock) until the region's chair is in the client's object table.
    bool chair_arrives(const std::shared_ptr<Circuit>& circuit) {
        const auto has_chair = [&] {
            bool found = false;
            circuit->with_state([&](CircuitState& s) { found = s.objects.table.objects.count(kTestChair) > 0; });
            return found;
        };
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !has_chair() && std::chrono::steady_clock::now() < until;) {
            clock->advance(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return has_chair();
    }

    grid::CapsService east_caps{{0, 60000}};
    std::unique_ptr<grid::Simulator> east;
};

TEST_F(MapGrid, TeleportsAcrossRegionsHomeAndInside) {
    testing::EventLog log;
    auto circuit = log_in();
    auto region_named = [](const char* name) { return [name](const Json& p) { return p.value("name", "") == name; }; };
    ASSERT_TRUE(chair_arrives(circuit));

    // To the other region: start and progress over UDP, the finish through the event queue.
    std::size_t base = log.all().size();
    EXPECT_TRUE(call("sl_teleport_to", Json{{"gridX", 1001}, {"gridY", 1000}, {"x", 40}, {"y", 50}, {"z", 30},
                                            {"regionName", "Zoph East Region"}}).ok);
    EXPECT_EQ(after(log, "teleport-started", base)["regionName"], "Zoph East Region");
    EXPECT_EQ(after(log, "teleport-progress", base)["message"], "sending_dest");
    Json finish = after(log, "teleport-finish", base);
    EXPECT_EQ(finish["simPort"], east->port());
    EXPECT_EQ(finish["gridX"], 1001);
    after(log, "region", base, region_named("Zoph East Region"));
    ASSERT_TRUE(east->wait_for_count("RegionHandshakeReply", 1));
    EXPECT_EQ(circuit->sim_address().port(), east->port());
    after(log, "position", base, [](const Json& p) { return p["position"].value("x", 0.0) == 40.0; });
    ASSERT_TRUE(east_caps.wait_for_polls(1));  // the new region's event queue

    // The map sees both regions, with the resident now in the east.
    base = log.all().size();
    EXPECT_TRUE(call("sl_request_map_area", Json{{"minX", 999}, {"minY", 999}, {"maxX", 1002}, {"maxY", 1001}}).ok);
    Json blocks = after(log, "map-blocks", base);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1]["name"], "Zoph East Region");
    EXPECT_EQ(blocks[1]["agents"], 1);

    // Home is the login region: back through the event queue.
    base = log.all().size();
    EXPECT_TRUE(call("sl_teleport_home", Json::object()).ok);
    EXPECT_EQ(after(log, "teleport-started", base), (Json{{"flags", 34}}));
    EXPECT_EQ(after(log, "teleport-finish", base)["simPort"], sim->port());
    after(log, "region", base, region_named("Zoph Test Region"));
    // Back home, the region's objects come again (the table was emptied at the region change),
    // as a region sends them to every agent that arrives.
    EXPECT_TRUE(chair_arrives(circuit)) << "the Test Chair after the teleport home";

    // Inside the region: TeleportLocal alone.
    base = log.all().size();
    EXPECT_TRUE(call("sl_teleport_to", Json{{"gridX", 1000}, {"gridY", 1000}, {"x", 140}, {"y", 136}, {"z", 25}}).ok);
    Json local = after(log, "teleport-finish", base);
    EXPECT_EQ(local["regionName"], "Zoph Test Region");
    EXPECT_EQ(local["position"]["x"], 140.0);

    // An empty square fails.
    base = log.all().size();
    EXPECT_TRUE(call("sl_teleport_to", Json{{"gridX", 1005}, {"gridY", 1000}, {"x", 1}, {"y", 1}, {"z", 1}}).ok);
    EXPECT_EQ(after(log, "teleport-failed", base), (Json{{"reason", "No region found at that location."}, {"source", "udp"}}));
}

TEST_F(MapGrid, WalkingOverTheEastBorderCrossesIntoTheNextRegion) {
    testing::EventLog log;
    auto circuit = log_in();
    const Json stop{{"forward", false}, {"back", false}, {"left", false}, {"right", false}};
    sim->set_agent_position(kAgent, 255.0, 128.0, 25.0);
    std::size_t base = log.all().size();
    EXPECT_TRUE(call("sl_move_control", Json{{"forward", true}, {"back", false}, {"left", false}, {"right", false}}).ok);
    Json region = after(log, "region", base, [](const Json& p) { return p.value("name", "") == "Zoph East Region"; });
    EXPECT_EQ(region["x"], 1001);
    ASSERT_TRUE(east->wait_for_count("RegionHandshakeReply", 1));
    EXPECT_EQ(circuit->sim_address().port(), east->port());
    ASSERT_TRUE(east_caps.wait_for_polls(1));
    EXPECT_TRUE(call("sl_move_control", stop).ok);
}

TEST_F(MapGrid, AnAcceptedLureAndALandmarkTakeTheResidentAcross) {
    testing::EventLog log;
    log_in();
    EXPECT_FALSE(east->control("lure " + std::string(kAgent)));  // the resident is not in the east yet
    std::size_t base = log.all().size();
    ASSERT_TRUE(sim->control("lure " + std::string(kAgent)));
    Json offer = after(log, "teleport-offer", base);
    EXPECT_EQ(offer["fromName"], "Resident");
    base = log.all().size();
    EXPECT_TRUE(call("sl_accept_teleport_offer", Json{{"lureId", offer["lureId"]}}).ok);
    EXPECT_EQ(after(log, "teleport-started", base), (Json{{"flags", 4}}));
    EXPECT_EQ(after(log, "teleport-finish", base)["position"], (Json{{"x", 128.0}, {"y", 128.0}, {"z", 25.0}}));

    // The grid's version 2 landmark points into the east region.
    base = log.all().size();
    EXPECT_TRUE(call("sl_teleport_landmark", Json{{"assetId", "1a4d0000-0000-4000-8000-000000000001"}}).ok);
    EXPECT_EQ(after(log, "teleport-finish", base)["simPort"], east->port());
    after(log, "position", base, [](const Json& p) { return p["position"] == Json{{"x", 100.0}, {"y", 120.0}, {"z", 30.0}}; });
}

}  // namespace
}  // namespace zoph
