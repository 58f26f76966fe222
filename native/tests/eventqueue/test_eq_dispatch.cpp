/*
 * Feeds event queue messages to the dispatcher and checks both results: the list of effects it
 * returns and the changes it makes to the CircuitState. Nothing is sent, since the effects are
 * inspected and not applied. The cases follow a region crossing, a teleport and the announcing of
 * neighbour regions, where one message stores what a later one needs. The last test covers the
 * tables for groups, echo keys and mutes that live in the same state, with time taken from
 * dispatch_ms.
 */
#include <gtest/gtest.h>

#include "bridge/circuit/circuit.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/util.hpp"
#include "options.hpp"

namespace zoph {
namespace {

// A state in the middle of a session, at grid (1000, 1000), with an object, a radar entry and a
// neighbour filled in. A region reset is visible because these are cleared, and an ignored message
// because they stay.
CircuitState region_state() {
    CircuitState s;
    s.agent_id = "11111111-2222-3333-4444-555555555555";
    s.session_id = "sess";
    s.circuit_code = 9;
    s.sim_ip = "8.8.8.8";
    s.sim_port = 13000;
    s.region_grid = {1000, 1000};
    s.objects.table.objects[5] = ObjectEntry{};
    s.avatar.radar_in_range.insert("x");
    s.avatar.radar_primed = true;
    s.neighbour_sims["8.8.4.4:13001"] = {1001, 1000};
    s.position = Vec3d{1, 2, 3};
    return s;
}

// Starts from an empty effect list on each call, so sizes and indexes in the tests refer to one
// message alone.
Effects dispatch(CircuitState& s, std::string_view name, const Json& body) {
    Effects e;
    dispatch_event_queue_message(e, s, name, body);
    return e;
}

// Two big-endian 32-bit numbers in units of 1/256 grid step. The bytes 0, 3, 232, 0 make 3 * 65536
// + 232 * 256 = 256000, and 256000 / 256 = 1000; the bytes 0, 3, 252, 0 make 261120, which gives
// 1020.
const Json kHandle = Json::array({0, 3, 232, 0, 0, 3, 252, 0});  // grid (1000, 1020)

TEST(EventQueueMessages, CrossedRegion) {
    set_allow_private_hosts(true);
    // Same simulator: no move, but the region is reset and the position set.
    CircuitState same = region_state();
    // In these literals a brace list of string-keyed pairs becomes an object and other lists
    // become arrays. The extra pair of braces therefore makes RegionData and Info arrays with one
    // object each, and Position an array of three numbers.
    auto e = dispatch(same, "CrossedRegion",
                      {{"RegionData", {{{"SimIP", "8.8.8.8"}, {"SimPort", 13000}, {"SeedCapability", "https://s/c"}}}},
                       {"Info", {{{"Position", {10.0, 20.0, 30.0}}}}}});
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(e[0].is<Effect::EnableInterestList>());
    EXPECT_EQ(e[1].as<Effect::Emit>().name, "position");
    // The position comes in as an array but goes out as an object with x, y and z.
    EXPECT_EQ(e[1].as<Effect::Emit>().payload["position"], (Json{{"x", 10.0}, {"y", 20.0}, {"z", 30.0}}));
    EXPECT_EQ(e[1].as<Effect::Emit>().payload["source"], "crossing");
    EXPECT_TRUE(same.objects.table.objects.empty());
    EXPECT_TRUE(same.neighbour_sims.empty());
    EXPECT_FALSE(same.avatar.radar_primed);

    // A four-byte address and a new port move the circuit; no seed, no region entry.
    CircuitState moved = region_state();
    e = dispatch(moved, "CrossedRegion",
                 {{"RegionData", {{{"SimIP", {10, 0, 0, 5}}, {"SimPort", 13001}, {"RegionHandle", kHandle}}}}});
    ASSERT_EQ(e.size(), 3u);
    const auto& move = e[0].as<Effect::MoveToSim>();
    EXPECT_EQ(move.sim_ip, "10.0.0.5");
    EXPECT_EQ(move.sim_port, 13001);
    // The message carries no circuit code; the 9 comes from the state.
    EXPECT_EQ(move.circuit_code, 9u);
    EXPECT_EQ(moved.sim_ip, "10.0.0.5");
    // The handle replaces the stored grid (1000, 1000).
    EXPECT_EQ(moved.region_grid, (std::pair<std::uint64_t, std::uint64_t>{1000, 1020}));
    EXPECT_EQ(moved.position->x, 1.0);  // no position in the message: the stored one stays

    // Without region data nothing changes at all.
    CircuitState empty = region_state();
    // A null body must be turned away before the region reset, or the object table checked next
    // would be empty.
    EXPECT_TRUE(dispatch(empty, "CrossedRegion", Json()).empty());
    EXPECT_EQ(empty.objects.table.objects.size(), 1u);

    // An address that is no usable simulator target moves nothing.
    set_allow_private_hosts(false);
    CircuitState refused = region_state();
    EXPECT_TRUE(dispatch(refused, "CrossedRegion", {{"RegionData", {{{"SimIP", "127.0.0.1"}, {"SimPort", 1}}}}}).empty());
    EXPECT_EQ(refused.sim_ip, "8.8.8.8");
}

TEST(EventQueueMessages, TeleportFinishAndFailed) {
    set_allow_private_hosts(false);
    CircuitState s = region_state();
    // The name of the destination comes from this stored target, not from the message, and is
    // trimmed to "Ahern" in the pending arrival.
    s.teleport_target = Json{{"regionName", "  Ahern "}};
    auto e = dispatch(s, "TeleportFinish",
                      {{"Info", {{{"SimIP", "8.8.4.4"}, {"SimPort", 12035}, {"SeedCapability", "https://seed"},
                                  {"RegionHandle", kHandle}}}}});
    // The move, told as an arrival under way; the arrival itself waits for the destination.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].as<Effect::Emit>().payload, (Json{{"message", "arriving"}}));
    EXPECT_TRUE(e[1].is<Effect::MoveToSim>());
    EXPECT_EQ(e[2].as<Effect::EnterRegion>().seed_capability, "https://seed");
    EXPECT_EQ(e[2].as<Effect::EnterRegion>().sim_ip, "8.8.4.4");
    ASSERT_TRUE(s.arrival_pending);
    const Json& p = *s.arrival_pending;
    // The handle is kept as decimal text. Grid x sits in the high 32 bits after its own shift by
    // 8, hence the shift by 40, while grid y is shifted by 8.
    EXPECT_EQ(p, (Json{{"url", "https://seed"}, {"simIp", "8.8.4.4"}, {"simPort", 12035}, {"regionName", "Ahern"},
                       {"regionHandle", std::to_string((1000ull << 40) | (1020ull << 8))}, {"gridX", 1000}, {"gridY", 1020},
                       {"region", {{"x", 1000}, {"y", 1020}, {"gridX", 1000}, {"gridY", 1020}}}}));
    // The target is used up by the arrival, and the region does not count as ready yet.
    EXPECT_FALSE(s.teleport_target);
    EXPECT_FALSE(s.region_ready);

    CircuitState untouched = region_state();
    // Without an Info block the teleport is not finished, so the target has to survive for a later
    // message.
    untouched.teleport_target = Json::object();
    EXPECT_TRUE(dispatch(untouched, "TeleportFinish", Json::object()).empty());
    EXPECT_TRUE(untouched.teleport_target.has_value());

    // A failed teleport yields one event even for a null body, with an empty reason. The "closer
    // to destination" reason is reported as a benign finish instead of a failure. Reasons lose
    // their outer spaces but keep their capitals.
    struct Case {
        Json body;
        const char* event;
        Json payload;
    } failed[] = {
        {{{"Info", {{{"Reason", "  Could Not Teleport Closer to destination "}}}}}, "teleport-finish",
         {{"benign", true}, {"reason", "Could Not Teleport Closer to destination"}}},
        {{{"Info", {{{"Reason", "Region full"}}}}}, "teleport-failed", {{"reason", "Region full"}, {"source", "eq"}}},
        {Json(), "teleport-failed", {{"reason", ""}, {"source", "eq"}}},
    };
    for (const auto& c : failed) {
        CircuitState st = region_state();
        auto out = dispatch(st, "TeleportFailed", c.body);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].as<Effect::Emit>().name, c.event);
        EXPECT_EQ(out[0].as<Effect::Emit>().payload, c.payload);
    }
}

TEST(EventQueueMessages, NeighboursAndVoiceProvisioning) {
    CircuitState s = region_state();
    // The prepared neighbour must go first, or the check for an empty table below could not hold.
    s.neighbour_sims.clear();
    auto announce = [&](std::uint64_t x, std::uint64_t y, Json port) {
        // Does the reverse of the handle decoding: 1001 << 8 is 256256, which splits into the
        // bytes 0, 3, 233, 0.
        const std::uint32_t hx = static_cast<std::uint32_t>(x << 8), hy = static_cast<std::uint32_t>(y << 8);
        Json handle = Json::array({hx >> 24, (hx >> 16) & 255, (hx >> 8) & 255, hx & 255, hy >> 24, (hy >> 16) & 255,
                                   (hy >> 8) & 255, hy & 255});
        dispatch(s, "EnableSimulator", {{"SimulatorInfo", {{{"Handle", handle}, {"IP", {10, 0, 0, 7}}, {"Port", port}}}}});
    };
    announce(1000, 1000, 13005);  // own region
    announce(1002, 1000, 13005);  // two away
    // The place is a direct neighbour here, so port 0 alone is the reason for refusing it.
    announce(1001, 1000, 0);
    EXPECT_TRUE(s.neighbour_sims.empty());
    announce(1001, 1000, 13005);
    ASSERT_EQ(s.neighbour_sims.count("10.0.0.7:13005"), 1u);

    auto e = dispatch(s, "EstablishAgentCommunication",
                      {{"sim-ip-and-port", "10.0.0.7:13005"}, {"seed-capability", "https://n/seed"}});
    ASSERT_EQ(e.size(), 1u);
    const auto& v = e[0].as<Effect::ProvisionVoice>();
    EXPECT_EQ(v.sim_ip, "10.0.0.7");
    EXPECT_EQ(v.grid_x, 1001);
    EXPECT_EQ(v.grid_y, 1000);
    EXPECT_TRUE(dispatch(s, "EstablishAgentCommunication", {{"sim-ip-and-port", "10.0.0.8:1"}, {"seed-capability", "x"}}).empty());
    EXPECT_TRUE(dispatch(s, "SomethingElse", Json::object()).empty());

    // Before the own region's place is known every announcement is taken, up to a bound.
    CircuitState early;
    // Each port makes a new key, so 1000 different entries are offered and the table stops at 32.
    for (std::int64_t port = 1; port <= 1000; ++port) record_neighbour_sim(early, "10.0.0.9", port, 1001, 1000);
    EXPECT_EQ(early.neighbour_sims.size(), 32u);
}

TEST(SessionTables, IdsGroupsAndReaders) {
    EXPECT_EQ(xor_uuid_text("ABCDEF01-0000-0000-0000-000000000001", "abcdef01-0000-0000-0000-000000000001"),
              "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(xor_uuid_text("ABCDEF01-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000000"),
              "abcdef01-0000-0000-0000-000000000001");
    // The form with braces does not parse and counts as the nil id, so the result is the other
    // operand.
    EXPECT_EQ(xor_uuid_text("{abcdef01-0000-0000-0000-000000000001}", "00000000-0000-0000-0000-000000000002"),
              "00000000-0000-0000-0000-000000000002");

    CircuitState s;
    // Powers must be a plain decimal number that fits 64 bits; a leading plus sign is accepted.
    // 18446744073709551616 is 2^64, one too many, and becomes 0, while the value just below it is
    // kept. The cases write to the same group in turn, so a 0 also shows that bad text overwrites
    // the earlier number.
    struct Case {
        const char* powers;
        std::uint64_t stored;
    } powers[] = {{"+42", 42}, {"42 -5", 0}, {"4.0", 0}, {"18446744073709551616", 0},
                  {"18446744073709551615", 18446744073709551615ull}};
    for (const auto& c : powers) {
        update_group_powers(s, {Json{{"id", "AAAAAAAA-0000-0000-0000-000000000001"}, {"powers", c.powers}}});
        EXPECT_EQ(s.groups.group_powers["aaaaaaaa-0000-0000-0000-000000000001"], c.stored) << c.powers;
    }
    // The nil id and the id that is no string add no group, so three remain.
    EXPECT_TRUE(update_group_powers(s, {Json{{"id", "aaaaaaaa-0000-0000-0000-000000000001"}, {"name", "gamma"}},
                                        Json{{"id", "b0000000-0000-0000-0000-000000000001"}, {"name", "Beta"}},
                                        Json{{"id", "c0000000-0000-0000-0000-000000000001"}, {"name", "alpha"}},
                                        Json{{"id", "00000000-0000-0000-0000-000000000000"}, {"name", "nil"}},
                                        Json{{"id", 5}}}));
    Json list = group_list(s);
    ASSERT_EQ(list.size(), 3u);
    // Names are sorted without regard to case; in byte order "Beta" would come before "alpha".
    EXPECT_EQ(list[0]["name"], "alpha");
    EXPECT_EQ(list[1]["name"], "Beta");
    EXPECT_EQ(list[2]["name"], "gamma");
    // A row held as it is, and a group that is not held, change nothing.
    EXPECT_FALSE(update_group_powers(s, {Json{{"id", "c0000000-0000-0000-0000-000000000001"}, {"name", "alpha"}}}));
    EXPECT_FALSE(remove_group(s, "d0000000-0000-0000-0000-000000000001"));
    // The id is matched without regard to case, as the group was added with a lower-case b.
    EXPECT_TRUE(remove_group(s, "B0000000-0000-0000-0000-000000000001"));
    EXPECT_EQ(group_list(s).size(), 2u);

    EXPECT_EQ(u64_field_text(&kHandle), "1099511628037120");
    const Json three = Json::array({1, 0, 0});
    // Bytes are read big-endian at whatever length is given: 1, 0, 0 is 1 * 65536. The grid reader
    // below is stricter and refuses seven bytes.
    EXPECT_EQ(u64_field_text(&three), "65536");
    const Json null;
    EXPECT_EQ(u64_field_text(&null), "");
    EXPECT_EQ(region_handle_grid(&kHandle), (std::pair<std::uint64_t, std::uint64_t>{1000, 1020}));
    const Json seven = Json::array({0, 3, 232, 0, 0, 3, 252});
    EXPECT_FALSE(region_handle_grid(&seven));

    s.dispatch_ms = 10000;
    mark_echo_key(s, "k");
    // The mark is 4999 ms old and still counts. Taking it removes it, so the second take fails.
    s.dispatch_ms = 14999;
    EXPECT_TRUE(take_echo_key(s, "k"));
    EXPECT_FALSE(take_echo_key(s, "k"));
    s.dispatch_ms = 20000;
    mark_echo_key(s, "k");
    // At an age of exactly 5000 ms the mark has run out.
    s.dispatch_ms = 25000;
    EXPECT_FALSE(check_and_mark_echo_key(s, "k"));

    s.people.mute_list["abc-def"] = 3;
    EXPECT_EQ(mute_lookup(s, " ABC-DEF "), (std::pair<bool, std::uint32_t>{true, 3}));
    // The lookup trims and lower-cases the id it is given but not the stored keys. Keys must
    // therefore be stored in lower case, as parse_mute_list does, or they are not found.
    s.people.mute_list["UPPER"] = 1;
    EXPECT_FALSE(mute_lookup(s, "upper").first);
}

}  // namespace
}  // namespace zoph
