// Sitting on the test grid's props: the chair seats (AvatarSitResponse, then the avatar's own
// ObjectUpdate with the chair as its parent), the bench refuses with the grid's alert and the
// stone never answers, so the watchdog speaks; each ends in exactly one "sit-state".
#include <gtest/gtest.h>

#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"

namespace zoph {
namespace {

constexpr const char* kAgent = "1111aaaa-2222-4333-8444-555555555555";

class AvatarGrid : public GridSessionTest {};

std::vector<Json> sit_states(testing::EventLog& log) {
    std::vector<Json> out;
    for (auto& [name, payload] : log.all())
        if (name == "sit-state") out.push_back(payload);
    return out;
}

TEST_F(AvatarGrid, EachPropAnswersASitAsARegionDoes) {
    testing::EventLog log;
    auto started = start_session_of(kAgent, Json::object(), 4343);
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(sim->wait_for_count("RegionHandshakeReply", 1));

    struct Row {
        const char* id;
        Json expected;
    };
    const Row rows[] = {
        {"c4a10000-0000-4000-8000-000000000001", {{"sitting", true}, {"objectId", "c4a10000-0000-4000-8000-000000000001"}}},
        {"c4a10000-0000-4000-8000-000000000002", {{"sitting", false}, {"objectId", ""}, {"error", "No room to sit there - try another spot."}}},
        {"c4a10000-0000-4000-8000-000000000003", {{"sitting", false}, {"objectId", ""}, {"error", "Could not sit there - the object did not respond."}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const std::size_t before = sit_states(log).size();
        EXPECT_EQ(call("sl_object_sit", Json{{"objectId", row.id}}).value, (Json{{"ok", true}, {"pending", true}}));
        for (int i = 0; i < 120 && sit_states(log).size() == before; ++i) clock->advance(100);
        ASSERT_TRUE(testing::eventually([&] { return sit_states(log).size() > before; }));
        for (int i = 0; i < 110; ++i) clock->advance(100);  // past any watchdog
        const auto states = sit_states(log);
        ASSERT_EQ(states.size(), before + 1);
        EXPECT_EQ(states.back(), row.expected);
        if (std::string(row.id).back() == '1') {
            EXPECT_TRUE(sim->wait_for_count("AgentSit", 1));
            EXPECT_EQ(call("sl_stand_up", Json::object()).value, (Json{{"ok", true}, {"sitting", false}, {"flying", false}}));
        }
    }
}

}  // namespace
}  // namespace zoph
