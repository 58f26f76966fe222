// The avatar's arms on a bare session state: arrival, coarse locations and the radar, sit
// confirmations and stuck animations, and the recordings of a real region.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bridge/avatar/radar.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/names/names.hpp"
#include "bridge/session/session_prefs.hpp"
#include "codec/mod.hpp"
#include "codec/template.hpp"

namespace zoph {
namespace {

constexpr const char* kMe = "11111111-2222-3333-4444-555555555555";
constexpr const char* kOther = "b0000000-0000-0000-0000-000000000002";

// No position and no region name are set here, so each test adds what it needs. The message time
// is fixed at 1,000,000 ms and moves only when a test changes dispatch_ms, which keeps the waits
// exact.
CircuitState agent_state() {
    CircuitState s;
    s.agent_id = kMe;
    s.session_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    s.dispatch_ms = 1'000'000;
    return s;
}

// Has the same name and blocks layout that decode_message returns, so handmade and recorded
// messages go through the same dispatch call.
Json message(const char* name, Json blocks) { return Json{{"name", name}, {"blocks", std::move(blocks)}}; }

// Turns the effects into short strings in their original order, so one comparison covers which
// effects came, in what order and with which delay. An unlisted kind becomes "other" instead of
// being dropped, so an unexpected effect still breaks the comparison.
std::vector<std::string> kinds(const Effects& out) {
    std::vector<std::string> k;
    for (const Effect& e : out) {
        if (e.is<Effect::Emit>()) k.push_back("emit " + e.as<Effect::Emit>().name);
        else if (e.is<Effect::Send>()) k.push_back("send " + e.as<Effect::Send>().name);
        else if (e.is<Effect::StandUp>()) k.push_back("standup " + std::to_string(e.as<Effect::StandUp>().delay_ms));
        else if (e.is<Effect::ReattachOutfit>()) k.push_back("outfit " + std::to_string(e.as<Effect::ReattachOutfit>().delay_ms));
        else if (e.is<Effect::EnableInterestList>()) k.push_back("interest");
        else if (e.is<Effect::ResolveNames>()) k.push_back("names");
        else k.push_back("other");
    }
    return k;
}

// The handle packs the region's corner in metres, X in the upper 32 bits and Y in the lower.
// 1099511628032000 is 256000 * 2^32 + 256000, and 256000 / 256 m gives the grid coordinate 1000
// that the test expects.
Json movement_complete(double x, double y, double z) {
    return message("AgentMovementComplete",
                   Json{{"AgentData", Json::array({{{"AgentID", kMe}, {"SessionID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}}})},
                        {"Data", Json::array({{{"Position", {x, y, z}}, {"LookAt", {1, 0, 0}},
                                               {"RegionHandle", "1099511628032000"}, {"Timestamp", 0}}})}});
}

TEST(AvatarArms, MovementCompleteEffectsInOrder) {
    CircuitState s = agent_state();
    // Starts out seated, so that the arrival has a seat to clear and a sit-state to emit.
    s.seated = true;
    s.sit_object = "5f1e0000-0000-0000-0000-000000000001";
    Effects out = dispatch_udp_message(s, movement_complete(130.3, 7.9, 22));
    EXPECT_EQ(kinds(out), (std::vector<std::string>{"emit position", "interest", "emit sit-state", "standup 2000", "outfit 8000",
                                                    "send MoneyBalanceRequest", "send ParcelPropertiesRequest",
                                                    "send AgentDataUpdateRequest"}));
    const Json& pos = out[0].as<Effect::Emit>().payload;
    EXPECT_EQ(pos["source"], "movement");
    EXPECT_NEAR(pos["position"]["x"].get<double>(), 130.3, 1e-9);
    EXPECT_EQ(pos["region"]["gridX"], 1000);
    // Index 6 is the ParcelPropertiesRequest in the list checked above; a change in the order of
    // effects moves it. The request covers the 4 m square around the agent: X 130.3 lies in 128 to
    // 132, and Y 7.9 in 4 to 8.
    const Json& parcel = out[6].as<Effect::Send>().blocks["ParcelData"][0];
    EXPECT_EQ(parcel["West"], 128.0);
    EXPECT_EQ(parcel["East"], 132.0);
    EXPECT_EQ(parcel["South"], 4.0);
    EXPECT_EQ(parcel["North"], 8.0);
    EXPECT_EQ(parcel["SequenceID"], -50000);
    EXPECT_FALSE(s.seated);
    EXPECT_EQ(s.sit_object, "");

    // With no agent or session id the three requests are left out, and with no seat to clear there
    // is no sit-state. The local effects still come.
    CircuitState anonymous;
    EXPECT_EQ(kinds(dispatch_udp_message(anonymous, movement_complete(0, 0, 0))),
              (std::vector<std::string>{"emit position", "interest", "standup 2000", "outfit 8000"}));
}

// A CoarseLocationUpdate: the own entry first (index `you`), then the others.
Json coarse(std::vector<std::tuple<int, int, int>> locations, std::vector<std::string> ids, std::int64_t you = 0) {
    // Locations and ids are separate lists matched by index, as in the message itself. They may
    // differ in length, which the tests use to build incomplete updates.
    Json loc = Json::array(), agents = Json::array();
    for (auto [x, y, z] : locations) loc.push_back({{"X", x}, {"Y", y}, {"Z", z}});
    for (const auto& id : ids) agents.push_back({{"AgentID", id}});
    return message("CoarseLocationUpdate", Json{{"Location", loc}, {"Index", Json::array({{{"You", you}, {"Prey", -1}}})}, {"AgentData", agents}});
}

std::size_t count_kind(const Effects& out, const std::string& kind) {
    auto k = kinds(out);
    return static_cast<std::size_t>(std::count(k.begin(), k.end(), kind));
}

// A fix far from the known position is held as pending, and is taken only when the next one lands
// close to it. One stray coarse fix therefore cannot move the agent across the region.
TEST(AvatarArms, FarFixIsBelievedOnlyWhenConfirmed) {
    CircuitState s = agent_state();
    s.position = Vec3d{10, 10, 20};
    // 150 m away: rejected.
    EXPECT_EQ(count_kind(dispatch_udp_message(s, coarse({{160, 10, 5}}, {kMe})), "emit position"), 0u);
    EXPECT_EQ(s.position->x, 10);
    // 3 m from that fix: taken.
    EXPECT_EQ(count_kind(dispatch_udp_message(s, coarse({{163, 10, 5}}, {kMe})), "emit position"), 1u);
    EXPECT_EQ(s.position->x, 163);
    EXPECT_EQ(s.position->z, 20);  // Z 5 = 20 m

    CircuitState t = agent_state();
    t.position = Vec3d{10, 10, 20};
    dispatch_udp_message(t, coarse({{160, 10, 5}}, {kMe}));
    dispatch_udp_message(t, coarse({{180, 10, 5}}, {kMe}));  // 20 m from the pending fix: a new pending fix
    EXPECT_EQ(t.position->x, 10);
    // 183 is 3 m from the second pending fix but 23 m from the first, so taking it shows that 180
    // had replaced 160 as the fix to confirm.
    dispatch_udp_message(t, coarse({{183, 10, 5}}, {kMe}));
    EXPECT_EQ(t.position->x, 183);

    // A change of 0.25 m or less emits nothing; an unknown height with no position gives no fix.
    CircuitState u = agent_state();
    // Only X differs, by 0.2 m, which is under the limit.
    u.position = Vec3d{100.2, 100, 20};
    EXPECT_EQ(count_kind(dispatch_udp_message(u, coarse({{100, 100, 5}}, {kMe})), "emit position"), 0u);
    CircuitState v = agent_state();
    // Height 255 means unknown here. Without an earlier position there is no height to fall back
    // on, so the agent stays without one, no position is emitted, and the radar update comes first
    // in the list.
    Effects out = dispatch_udp_message(v, coarse({{50, 50, 255}, {128, 128, 0}}, {kMe, kOther}));
    EXPECT_FALSE(v.position);
    EXPECT_EQ(out[0].as<Effect::Emit>().payload[0]["range"], 0);  // measured from (128, 128, 25), flat
}

TEST(AvatarArms, RowsAndPositionsOfTheOthers) {
    CircuitState s = agent_state();
    s.position = Vec3d{100, 100, 20};
    s.region_name = "Zoph Test Region";
    // A cached name keeps this avatar out of the name request, so only the unnamed one is asked
    // for below.
    cache_name(s, kOther, "Second Tester");
    Effects out = dispatch_udp_message(
        s, coarse({{100, 100, 5}, {103, 104, 5}}, {kMe, kOther, "00000000-0000-0000-0000-000000000000", "c0000000-0000-0000-0000-000000000003"}));
    // There is no position effect, as the own fix equals the stored position. Later indexes rely
    // on this.
    ASSERT_EQ(kinds(out), (std::vector<std::string>{"emit radar-update", "names"}));
    const Json rows = out[0].as<Effect::Emit>().payload;
    ASSERT_EQ(rows.size(), 2u);  // the nil id is skipped; the last one has no Location: at 0, 0
    EXPECT_EQ(rows[0]["id"], kOther);
    EXPECT_EQ(rows[0]["name"], "Second Tester");
    // 3 m east and 4 m north: sqrt(9 + 16) = 5.
    EXPECT_EQ(rows[0]["range"], 5);
    EXPECT_EQ(rows[0]["pos"], (Json{{"x", 103.0}, {"y", 104.0}, {"z", 20.0}}));
    EXPECT_EQ(rows[0]["age"], "?");
    EXPECT_EQ(rows[0]["region"], "Zoph Test Region");
    EXPECT_EQ(rows[1]["unknownZ"], true);
    EXPECT_EQ(out[1].as<Effect::ResolveNames>().ids, (std::vector<std::string>{"c0000000-0000-0000-0000-000000000003"}));
    EXPECT_EQ(s.avatar.avatar_positions.at(kOther), (std::array<float, 3>{103, 104, 20}));
    // The next update without them takes their position away.
    dispatch_udp_message(s, coarse({{100, 100, 5}}, {kMe}));
    // Empty although the own avatar was in the update: its position is not kept in this map.
    EXPECT_TRUE(s.avatar.avatar_positions.empty());

    // Fewer AgentData than Location instances, an index beyond them, no AgentData at all.
    CircuitState t = agent_state();
    // The own index 7 points past the two locations, so no own fix is read, yet the radar update
    // is still emitted.
    EXPECT_EQ(kinds(dispatch_udp_message(t, coarse({{1, 1, 1}, {2, 2, 2}}, {}, 7))), (std::vector<std::string>{"emit radar-update"}));
    EXPECT_FALSE(t.position);
}

// Rows carrying just an id and a distance, enough to drive update_radar without a message.
Json radar_rows(std::vector<std::pair<std::string, double>> rows) {
    Json out = Json::array();
    for (auto& [id, range] : rows) out.push_back({{"id", id}, {"range", range}});
    return out;
}

// Collects the notice texts alone. The name is not part of the text, so the order of two notices
// shows through their distances. Every effect passed in must be an Emit.
std::vector<std::string> lines(const Effects& out) {
    std::vector<std::string> t;
    for (const Effect& e : out) t.push_back(e.as<Effect::Emit>().payload.value("text", ""));
    return t;
}

// A region sending 255 new ids a hundred times a second: every update still reaches the radar,
// while names are asked for the nearest unnamed avatars only, 32 a second at most.
TEST(AvatarArms, FloodOfNewIdsAsksNamesAtABoundedRate) {
    CircuitState s = agent_state();
    s.position = Vec3d{128, 128, 20};
    auto update = [](int round) {
        std::vector<std::tuple<int, int, int>> locations{{128, 128, 5}};
        std::vector<std::string> ids{kMe};
        for (int n = 0; n < 254; ++n) {
            char id[40];
            // The round is in the first group, so no id comes back in a later round, and n is in
            // the last, where the check below reads it. The result is 36 characters, which fits
            // the buffer with its terminator.
            std::snprintf(id, sizeof id, "e%07d-0000-4000-8000-%012d", round, n);
            ids.emplace_back(id);
            // Halving keeps X within one byte: n = 0 gives 128 + 126 = 254, and n = 253 gives 128,
            // on top of the agent.
            locations.emplace_back(128 + (253 - n) / 2, 128, 5);  // the last ids are the nearest
        }
        return coarse(locations, ids);
    };
    std::vector<std::string> asked;
    std::size_t radar_updates = 0;
    for (int round = 0; round < 100; ++round) {
        // The rounds run from 0 to 990 ms, so all 100 fall within the same second and share one
        // allowance of names.
        s.dispatch_ms = 50000000 + static_cast<std::uint64_t>(round) * 10;  // one second
        for (const Effect& e : dispatch_udp_message(s, update(round))) {
            if (e.is<Effect::Emit>() && e.as<Effect::Emit>().name == "radar-update") ++radar_updates;
            if (e.is<Effect::ResolveNames>()) for (const auto& id : e.as<Effect::ResolveNames>().ids) asked.push_back(id);
        }
    }
    EXPECT_EQ(radar_updates, 100u);
    ASSERT_EQ(asked.size(), kRadarNamesPerSecond);
    // The last three digits are n, so the 32 nearest are 222 to 253. The cut has no tie: n = 222
    // is 31 / 2 = 15 m away, and n = 221 is 32 / 2 = 16 m.
    for (const auto& id : asked) EXPECT_GE(std::stoi(id.substr(id.size() - 3)), 254 - 32) << id;  // the nearest
    s.dispatch_ms = 50001000;  // the next second: another share
    std::size_t next = 0;
    for (const Effect& e : dispatch_udp_message(s, update(100)))
        if (e.is<Effect::ResolveNames>()) next += e.as<Effect::ResolveNames>().ids.size();
    EXPECT_EQ(next, kRadarNamesPerSecond);
    // 101 rounds brought 25,654 different ids. The map stays at one update's worth because
    // positions missing from the latest update are dropped.
    EXPECT_LE(s.avatar.avatar_positions.size(), 254u);
}

TEST(Radar, HysteresisSilentFirstUpdateAndLeaveOrder) {
    CircuitState s = agent_state();
    // All three names are known beforehand, so notices come at once and do not wait for a name.
    cache_name(s, "a", "Ada");
    cache_name(s, "b", "Bo");
    cache_name(s, "c", "Cy");
    // The first update fills the in-range set without notices, so those already present are not
    // announced as arrivals. Exactly 96 m counts as inside.
    EXPECT_TRUE(update_radar(s, radar_rows({{"a", 96}, {"b", 50}, {"c", 10}}), true, 96).empty());  // silent
    EXPECT_EQ(s.avatar.radar_in_range.size(), 3u);
    // Leaving takes a larger distance than entering: at 104 m the avatar stays in, at 105 m it is
    // out. This keeps someone walking along the edge from causing a notice with each update.
    EXPECT_TRUE(update_radar(s, radar_rows({{"a", 104}, {"b", 50}, {"c", 10}}), true, 96).empty());  // stays
    EXPECT_EQ(lines(update_radar(s, radar_rows({{"a", 105}, {"b", 50}, {"c", 10}}), true, 96)),
              (std::vector<std::string>{"left radar range (105 m)."}));
    // Two leaving at once: in id order; one that vanished from the update has no distance.
    EXPECT_EQ(lines(update_radar(s, radar_rows({{"c", 200}}), true, 96)),
              (std::vector<std::string>{"left radar range.", "left radar range (200 m)."}));
    // Coming back needs the entering distance of 96 m again, not the wider leaving one.
    EXPECT_EQ(lines(update_radar(s, radar_rows({{"a", 96}}), true, 96)), (std::vector<std::string>{"entered radar range (96 m)."}));
}

TEST(Radar, UnnamedArrivalsWait3000msOfMessageTime) {
    CircuitState s = agent_state();
    // Uses up the silent first update, so that the next arrival counts as a real one.
    update_radar(s, Json::array(), true, 96);
    EXPECT_TRUE(update_radar(s, radar_rows({{"x", 12}}), true, 96).empty());
    ASSERT_EQ(s.avatar.radar_notices.size(), 1u);
    // One millisecond short of the wait, so the notice must still be held; the next millisecond
    // releases it.
    s.dispatch_ms += 2999;
    EXPECT_TRUE(update_radar(s, radar_rows({{"x", 12}}), true, 96).empty());
    s.dispatch_ms += 1;
    Effects out = update_radar(s, radar_rows({{"x", 12}}), true, 96);
    ASSERT_EQ(lines(out), (std::vector<std::string>{"entered radar range (12 m)."}));
    // The notice carries the time of the arrival, 1,000,000, not the time 3000 ms later when it
    // was released.
    EXPECT_EQ(out[0].as<Effect::Emit>().payload["timestamp"], 1'000'000u);
    EXPECT_EQ(out[0].as<Effect::Emit>().payload["fromName"], "");

    // Came and went before a name was known: nothing at all. Alerts off: nothing, notices dropped.
    update_radar(s, radar_rows({{"y", 5}}), true, 96);
    EXPECT_TRUE(update_radar(s, Json::array(), true, 96).empty());
    update_radar(s, radar_rows({{"z", 5}}), true, 96);
    // With alerts off, the notice waiting for z is thrown away and w does not queue one, so
    // turning alerts back on brings up nothing old.
    EXPECT_TRUE(update_radar(s, radar_rows({{"z", 5}, {"w", 5}}), false, 96).empty());
    EXPECT_TRUE(s.avatar.radar_notices.empty());
}

TEST(Radar, PositionsStoreOnlyUuids) {
    CircuitState s;
    // Braces and upper case are accepted, and the key is stored in the plain lower-case form,
    // which is why the lookup with kOther finds it.
    record_avatar_position(s, "{B0000000-0000-0000-0000-000000000002}", {1, 2, 3});
    record_avatar_position(s, "b00000000000000000000000000000002", {4, 5, 6});  // 33 digits
    record_avatar_position(s, "00000000-0000-0000-0000-000000000000", {7, 8, 9});
    // A size of 1, with the first coordinates still in place, shows that the malformed id and the
    // nil id neither added an entry nor replaced one.
    ASSERT_EQ(s.avatar.avatar_positions.size(), 1u);
    EXPECT_EQ(s.avatar.avatar_positions.at(kOther), (std::array<float, 3>{1, 2, 3}));
    const Json locs = Json::array({{{"X", 1}, {"Y", 2}, {"Z", 10}}, {{"X", 3}, {"Y", 4}, {"Z", 0}}});
    const auto datagram = encode_message(*embedded_message_template(), "CoarseLocationUpdate", Json{{"Location", locs}}, 1, 0);
    const auto message = decode_view(*embedded_message_template(), *datagram);
    ASSERT_TRUE(message);
    const BlockView located = message->block("Location");
    // Coarse heights count in steps of 4 m, so 10 is 40 m. A height of 0 is marked as unknown, and
    // an index past the two instances gives no location.
    EXPECT_EQ(decode_coarse_location(located, 0)->z, 40);
    EXPECT_TRUE(decode_coarse_location(located, 1)->unknown_z);
    EXPECT_FALSE(decode_coarse_location(located, 2));
}

TEST(AvatarArms, SitResponseAndStuckAnimations) {
    CircuitState s = agent_state();
    // Stands for a sit request still waiting for its answer, which the response must confirm with
    // AgentSit and then clear.
    s.sit_pending = true;
    Effects out = dispatch_udp_message(s, message("AvatarSitResponse", Json{{"SitObject", Json::array({{{"ID", "5f1e0000-0000-0000-0000-000000000001"}}})}}));
    EXPECT_EQ(kinds(out), (std::vector<std::string>{"send AgentSit", "emit sit-state"}));
    EXPECT_EQ(out[1].as<Effect::Emit>().payload, (Json{{"sitting", true}, {"objectId", "5f1e0000-0000-0000-0000-000000000001"}}));
    EXPECT_TRUE(s.seated);
    EXPECT_FALSE(s.sit_pending);

    auto anim = [](const char* sender, std::vector<const char*> ids) {
        Json list = Json::array();
        for (const char* id : ids) list.push_back({{"AnimID", id}, {"AnimSequenceID", 1}});
        return message("AvatarAnimation", Json{{"Sender", Json::array({{{"ID", sender}}})}, {"AnimationList", list}});
    };
    // Another avatar's animation must not make this agent stand up.
    EXPECT_EQ(count_kind(dispatch_udp_message(s, anim(kOther, {"3da1d753-028a-5446-24f3-9c9b856d9422"})), "standup 1000"), 0u);
    // The message lists two animations but gives one stand-up, not one per id.
    EXPECT_EQ(count_kind(dispatch_udp_message(s, anim(kMe, {"3DA1D753-028A-5446-24F3-9C9B856D9422", "7a17b059-12b2-41b1-570a-186368b6aa6f"})), "standup 1000"), 1u);
    // Differs from the first id only in its last digit: the whole id has to match.
    EXPECT_EQ(count_kind(dispatch_udp_message(s, anim(kMe, {"3da1d753-028a-5446-24f3-9c9b856d9423"})), "standup 1000"), 0u);
}

// A missing file gives an empty vector, not an exception, so callers have to check what they get.
// Binary mode keeps the datagram bytes from being changed by newline conversion.
std::vector<std::uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/avatar/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AvatarArms, RecordingsOfARealRegion) {
    // Second Tester's view of the walk: CoarseLocationUpdate of every avatar, and AvatarAnimation
    // without its trailing PhysicalAvatarEventList.
    for (const char* file : {"in_022_B_CoarseLocationUpdate.bin", "in_065_B_CoarseLocationUpdate.bin"}) {
        SCOPED_TRACE(file);
        auto bytes = fixture(file);
        ASSERT_FALSE(bytes.empty());
        auto msg = decode_message(*embedded_message_template(), bytes);
        ASSERT_TRUE(msg);
        CircuitState s = agent_state();
        Effects out = dispatch_udp_message(s, *msg);
        ASSERT_FALSE(out.empty());
        // The count is 0 or 1 and serves as the index: when a position effect was emitted it comes
        // first and the radar update follows it, otherwise the radar update is first.
        const Json rows = out[count_kind(out, "emit position")].as<Effect::Emit>().payload;
        EXPECT_GE(rows.size(), 1u);
        for (const Json& row : rows) EXPECT_TRUE(row["range"].is_number()) << row;
        // The state began without a position, so the first usable fix is taken at once, with
        // nothing to confirm it against.
        EXPECT_TRUE(s.position);
    }
    auto bytes = fixture("in_005_AvatarAnimation.bin");
    auto msg = decode_message(*embedded_message_template(), bytes);
    ASSERT_TRUE(msg);
    CircuitState s = agent_state();
    // Taking the sender's id as the agent's own sends the message down the path that looks for
    // stuck animations. The single expected effect shows that ordinary standing does not trigger a
    // stand-up.
    s.agent_id = (*msg)["blocks"]["Sender"][0]["ID"].get<std::string>();  // the resident's own avatar, standing
    EXPECT_EQ(kinds(dispatch_udp_message(s, *msg)), (std::vector<std::string>{"emit avatar-animation"}));
}

}  // namespace
}  // namespace zoph
