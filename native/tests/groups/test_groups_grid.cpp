// Joining and leaving groups against the in-process test grid: the grid's answers become the
// page's events, and the membership follows (over UDP: the simulator here has no event queue).
#include <gtest/gtest.h>

#include "support/grid_session_fixture.hpp"

#include <functional>
#include <optional>

#include "support/eq_test_support.hpp"

namespace zoph {
namespace {

using testing::EventLog;
using testing::eventually;

constexpr const char* kAgent = "1111aaaa-2222-4333-8444-555555555555";
constexpr const char* kBuilders = "9a000000-0000-4000-8000-000000000001";
constexpr const char* kExplorers = "9a000000-0000-4000-8000-000000000002";

// The first event of that name whose payload passes `match`, waiting (bounded) for it.
std::optional<Json> wait_for(EventLog& log, const std::string& name, const std::function<bool(const Json&)>& match) {
    std::optional<Json> found;
    eventually([&] {
        for (const auto& [n, p] : log.all())
            if (n == name && match(p)) {
                found = p;
                return true;
            }
        return false;
    });
    return found;
}

bool lists(const Json& membership, const std::string& name) {
    for (const Json& g : membership.value("groups", Json::array()))
        if (g.value("name", "") == name) return true;
    return false;
}

class GroupsOnTheGrid : public GridSessionTest {};

TEST_F(GroupsOnTheGrid, JoinOpenGroupRefusedForClosedOneAndLeave) {
    EventLog page;
    auto started = start_session_of(kAgent, Json::object(), 4242);
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(sim->wait_for_count("RegionHandshakeReply", 1));

    ASSERT_TRUE(call("sl_group_join", {{"groupId", kBuilders}}).ok);
    auto joined = wait_for(page, "group-action", [](const Json& p) { return p.value("groupId", "") == kBuilders; });
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, (Json{{"groupId", kBuilders}, {"action", "join"}, {"success", true}}));
    auto listed = wait_for(page, "group-membership", [](const Json& p) { return lists(p, "Zoph Builders"); });
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["groups"][0]["id"], kBuilders);
    EXPECT_EQ((*listed)["groups"][0]["powers"], "8796093022208");
    // The answer to a join is followed by a fresh look at the agent's data.
    EXPECT_TRUE(sim->wait_for_count("AgentDataUpdateRequest", 1));

    ASSERT_TRUE(call("sl_group_join", {{"groupId", kExplorers}}).ok);
    auto refused = wait_for(page, "group-action", [](const Json& p) { return p.value("groupId", "") == kExplorers; });
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["success"], false);

    ASSERT_TRUE(call("sl_group_leave", {{"groupId", kBuilders}}).ok);
    auto left = wait_for(page, "group-action", [](const Json& p) { return p.value("action", "") == "leave"; });
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["success"], true);
    EXPECT_TRUE(wait_for(page, "group-membership", [](const Json& p) { return p["groups"].empty(); }));
}

}  // namespace
}  // namespace zoph
