// The agent state accessors and the AgentUpdate, field by field as its datagram carries it.
#include <gtest/gtest.h>

#include <cmath>

#include "bridge/circuit/agent_update.hpp"
#include "bridge/session/session_prefs.hpp"
#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "codec/template.hpp"
#include "support/eq_test_support.hpp"

namespace zoph {
namespace {

using testing::LiveSession;

// One case: the agent state, then what the body must carry (defaults: no position, no rotation).
struct Case {
    const char* what = "";
    bool ready = true;
    std::optional<Vec3d> position = std::nullopt;
    std::optional<Quatd> rotation = std::nullopt;
    bool flying = false;
    // Held keys, stored on the circuit and merged into the flags of the update.
    std::uint64_t persistent = 0;
    // Flags passed to the one build call and not stored on the circuit.
    std::uint64_t extra = 0;
    bool data_saver = false;
    // When false, the case ends once the builder has returned nothing, and the expected values
    // below are not read.
    bool built = true;
    // The camera centre expected when the agent has no position yet.
    Json center = Json::array({128.0, 128.0, 25.0});
    Json at_axis = Json::array({1.0, 0.0, 0.0});
    Json left_axis = Json::array({-0.0, 1.0, 0.0});
    Json rotation_json = Json::array({0.0, 0.0, 0.0, 1.0});
    std::uint64_t flags = 0;
    double far = 128.0;
};

// Compares with a tolerance because the values have been through a datagram: the quarter turn goes
// in as 0.7071068 and is expected as sqrt(0.5), about 2e-8 away. A null matches only a null, and a
// different length fails before any element is read.
bool near_array(const Json& got, const Json& want) {
    if (!got.is_array() || got.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].is_null() != got[i].is_null()) return false;
        if (!want[i].is_null() && std::abs(got[i].get<double>() - want[i].get<double>()) > 1e-6) return false;
    }
    return true;
}

TEST(AgentUpdate, BuiltFieldByFieldFromTheAgentState) {
    // A quarter turn about Z has z = sin 45° and w = cos 45°, both sqrt(0.5). It takes the forward
    // axis (1, 0, 0) to (0, 1, 0) and the left axis (0, 1, 0) to (-1, 0, 0).
    const double h = std::sqrt(0.5);
    // Flying alone gives 0x2000, so in 0x6005 the remaining 0x4005 comes from the two held keys
    // and STOP together. In the NaN case only the bad coordinate becomes 0; Y and Z are kept.
    const Case cases[] = {
        {.what = "region not ready", .ready = false, .built = false},
        {.what = "no position, no rotation"},
        {.what = "quarter turn", .position = Vec3d{10, 20, 30}, .rotation = Quatd{0, 0, 0.7071068, 0.7071068},
         .center = {10.0, 20.0, 30.0}, .at_axis = {0.0, 1.0, 0.0}, .left_axis = {-1.0, 0.0, 0.0},
         .rotation_json = {0.0, 0.0, h, h}},
        {.what = "flying alone", .flying = true, .flags = 0x2000},
        {.what = "STOP with held keys while flying", .flying = true, .persistent = AT_POS | LEFT_POS, .extra = STOP,
         .flags = 0x6005},
        {.what = "data saver", .data_saver = true, .far = 48.0},
        {.what = "NaN in the position, sent as 0", .position = Vec3d{NAN, 5, 6}, .center = {0.0, 5.0, 6.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each case, so position, flying and held keys do not carry over into
        // the next one.
        LiveSession session;
        session.circuit->with_state([&](CircuitState& s) {
            s.region_ready = c.ready;
            s.position = c.position;
            s.rotation = c.rotation;
        });
        session.circuit->set_flying(c.flying);
        session.circuit->set_persistent_controls(c.persistent);
        DATA_SAVER.store(c.data_saver);
        auto update = build_agent_update(*session.circuit, c.extra);
        // DATA_SAVER is shared by the whole process. It is put back before the first ASSERT, which
        // would otherwise leave the test early with the setting still on for later tests.
        DATA_SAVER.store(false);
        ASSERT_EQ(update.has_value(), c.built);
        if (!c.built) continue;
        // Read back from the datagram it makes: every field of the template, as the region reads it.
        auto datagram = outgoing::encode(*embedded_message_template(), *update, 1, 0);
        ASSERT_TRUE(datagram);
        auto back = decode_message(*embedded_message_template(), *datagram);
        ASSERT_TRUE(back);
        ASSERT_EQ((*back)["blocks"]["AgentData"].size(), 1u);
        const Json& b = (*back)["blocks"]["AgentData"][0];
        EXPECT_EQ(b["AgentID"], "11111111-2222-3333-4444-555555555555");
        EXPECT_EQ(b["SessionID"], "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
        EXPECT_TRUE(near_array(b["BodyRotation"], c.rotation_json)) << b["BodyRotation"];
        // Compared exactly, since both rotations must carry the same value through the same
        // encoding.
        EXPECT_EQ(b["HeadRotation"], b["BodyRotation"]);
        EXPECT_TRUE(near_array(b["CameraCenter"], c.center)) << b["CameraCenter"];
        EXPECT_TRUE(near_array(b["CameraAtAxis"], c.at_axis)) << b["CameraAtAxis"];
        EXPECT_TRUE(near_array(b["CameraLeftAxis"], c.left_axis)) << b["CameraLeftAxis"];
        // Exact as well: the only rotation in the table is about Z, which leaves the up axis
        // alone, and 0 and 1 survive the encoding unchanged.
        EXPECT_EQ(b["CameraUpAxis"], Json::array({0.0, 0.0, 1.0}));
        EXPECT_EQ(b["Far"], c.far);
        EXPECT_EQ(b["ControlFlags"], c.flags);
        EXPECT_EQ(b["State"], 0);
        EXPECT_EQ(b["Flags"], 0);
    }
}

TEST(AgentUpdate, NoAgentIdOrNoSessionStateBuildsNothing) {
    LiveSession session;
    session.circuit->with_state([](CircuitState& s) {
        // The region is marked ready so that the empty agent id is the one reason left to build
        // nothing.
        s.region_ready = true;
        s.agent_id.clear();
    });
    EXPECT_FALSE(build_agent_update(*session.circuit, 0));

    // This circuit is made with nullopt where session data would go. The setters below must then
    // do nothing, and the getters must answer with false, 0 or an empty string.
    auto raw = std::make_shared<Circuit>("raw", session.circuit->socket(), embedded_message_template(), std::nullopt,
                                         session.sim_socket.local_endpoint(), session.clock);
    EXPECT_FALSE(build_agent_update(*raw, 0));
    raw->set_seated(true);
    raw->set_flying(true);
    raw->set_persistent_controls(7);
    raw->set_teleport_target(Json{{"gridX", 1}});
    EXPECT_FALSE(raw->is_seated());
    EXPECT_FALSE(raw->is_flying());
    EXPECT_EQ(raw->persistent_controls(), 0u);
    EXPECT_EQ(raw->region_name(), "");
}

TEST(AgentState, SeatedAndSitTargetMoveTogetherAndTheTeleportTargetClears) {
    LiveSession session;
    auto& c = *session.circuit;
    // The sit target is written straight into the state, because set_seated takes no object: true
    // must leave the target as it is, and false must clear it.
    c.with_state([](CircuitState& s) { s.sit_object = "5f1e0000-0000-0000-0000-000000000001"; });
    c.set_seated(true);
    std::string target;
    c.with_state([&](CircuitState& s) { target = s.sit_object; });
    EXPECT_EQ(target, "5f1e0000-0000-0000-0000-000000000001");
    c.set_seated(false);
    c.with_state([&](CircuitState& s) { target = s.sit_object; });
    EXPECT_EQ(target, "");

    c.set_teleport_target(Json{{"gridX", 1000}, {"gridY", 1000}, {"x", 1}, {"y", 2}, {"z", 3}});
    bool held = false;
    c.with_state([&](CircuitState& s) { held = s.teleport_target.has_value(); });
    EXPECT_TRUE(held);
    // nullopt is how the target is removed; the check before it makes sure there was one to
    // remove.
    c.set_teleport_target(std::nullopt);
    c.with_state([&](CircuitState& s) { held = s.teleport_target.has_value(); });
    EXPECT_FALSE(held);
}

TEST(AgentUpdate, RotationJsonWritesNonFiniteAsNull) {
    EXPECT_EQ(rotation_json(0, 0, 0, 1), Json::array({0.0, 0.0, 0.0, 1.0}));
    // JSON has no NaN or infinity, so each such component becomes null in its own place and the
    // finite 0.5 stays.
    EXPECT_EQ(rotation_json(NAN, INFINITY, 0.5, -INFINITY), Json::array({nullptr, nullptr, 0.5, nullptr}));
}

}  // namespace
}  // namespace zoph
