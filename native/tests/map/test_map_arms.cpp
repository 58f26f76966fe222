// The map room's arms: pay prices, map blocks and items, and the agent's moves, over both roads
// (UDP messages and event-queue bodies), with datagrams recorded from a real simulator.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "bridge/map/map_arms.hpp"
#include "bridge/map/teleport.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/template.hpp"
#include "options.hpp"
#include "support/arm_rows.hpp"

namespace zoph {
namespace {

// A datagram that does not decode is counted as a failure naming its file, and a null Json is
// returned, so the check that follows fails on its content as well. The bytes go through the
// embedded template, so these tests see the same message shape that message() builds by hand.
Json recorded(const std::string& file) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/map/" + file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto message = decode_message(*embedded_message_template(), bytes);
    EXPECT_TRUE(message) << file;
    return message ? *message : Json();
}

// A decoded message with the given blocks (each an instance or an array of them).
Json message(std::string_view name, Json blocks) {
    Json m{{"name", name}, {"blocks", Json::object()}};
    // A lone instance is wrapped, so {"Info", {...}} becomes "Info": [{...}], while an array is
    // kept as given. An empty array therefore stays a block that is present with no instances,
    // which is not the same as a block left out.
    for (auto& [block, inst] : blocks.items()) m["blocks"][block] = inst.is_array() ? inst : Json::array({inst});
    return m;
}

// Variable-length fields of a UDP message are held as base64 text. Event-queue bodies carry the
// same fields as plain text, so this must not be used when building those.
Json var(std::string_view text) { return base64_encode(text); }

using testing::effects_json;

// The kind of each effect: an event's name, or the effect's own.
std::vector<std::string> names(const Json& effects) {
    // One entry comes out per effect, in order, so an index found here is also the index into the
    // effects. An effect of no known kind is given as its whole JSON, which makes a failed
    // comparison show what it was.
    std::vector<std::string> out;
    for (const Json& e : effects)
        out.push_back(e.contains("emit")           ? e["emit"].get<std::string>()
                      : e.contains("move")         ? "MoveToSim"
                      : e.contains("enter")        ? "EnterRegion"
                      : e.contains("interest-list") ? "EnableInterestList"
                      : e.contains("send")         ? e["send"].get<std::string>()
                                                    : e.dump());
    return out;
}

// The state is changed in place, so calls made one after another on the same state build on each
// other. An empty array means that the message had no effect to carry out.
Json udp(CircuitState& s, const Json& m) { return effects_json(dispatch_udp_message(s, m)); }

// A session settled in region 1000,1000, whose corner lies at 256000,256000 in metres. It has no
// teleport target and no position; tests that need them set them themselves.
CircuitState session() {
    CircuitState s;
    s.agent_id = "11111111-2222-3333-4444-555555555555";
    s.session_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    s.circuit_code = 77;
    s.sim_ip = "127.0.0.1";
    s.sim_port = 13000;
    s.region_name = "Mossbank";
    s.region_grid = {1000, 1000};
    s.region_ready = true;
    // The object, the avatar position, the primed radar and the push sequence of 9 are there to be
    // lost: they differ from an empty state, so a test can tell whether a move cleared them or
    // left them alone.
    s.objects.table.objects[5] = ObjectEntry{};
    s.avatar.avatar_positions["aaaaaaaa-0000-0000-0000-000000000001"] = {1, 2, 3};
    s.avatar.radar_primed = true;
    s.land.parcel_push_seq = 9;
    return s;
}

// The default price also carries the special cases. -1 forbids paying, -2 gives a default of 0 but
// still allows it, and -5 is expected to come out as a price of 5. With 25, the buttons -1, 10, 0,
// 20, 50, 100, 200 give 10, 20, 50, 100: values that are not positive go first and four are kept,
// since cutting to four beforehand would leave only 10 and 20.
TEST(MapArms, PayPriceReply) {
    struct Row {
        Json price;
        Json buttons;
        Json expected;
    };
    const Row rows[] = {
        {-1, Json::array(), {{"defaultPrice", 0}, {"suggested", Json::array()}, {"payable", false}, {"allowCustom", false}}},
        {-2, Json::array({5}), {{"defaultPrice", 0}, {"suggested", {5}}, {"payable", true}, {"allowCustom", true}}},
        {-5, Json::array(), {{"defaultPrice", 5}, {"suggested", Json::array()}, {"payable", true}, {"allowCustom", true}}},
        {25, Json::array({-1, 10, 0, 20, 50, 100, 200}),
         {{"defaultPrice", 25}, {"suggested", {10, 20, 50, 100}}, {"payable", true}, {"allowCustom", true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.price.dump());
        CircuitState s = session();
        Json buttons = Json::array();
        // Each button is an instance of its own in the block, so a row without buttons gives a
        // ButtonData block with no instances.
        for (const Json& b : row.buttons) buttons.push_back({{"PayButton", b}});
        Json m = message("PayPriceReply", {{"ObjectData", {{"ObjectID", "c4a10000-0000-4000-8000-000000000001"}, {"DefaultPayPrice", row.price}}}});
        m["blocks"]["ButtonData"] = buttons;
        Json expected = row.expected;
        expected["id"] = "c4a10000-0000-4000-8000-000000000001";
        EXPECT_EQ(udp(s, m), (Json::array({{{"emit", "pay-price"}, {"payload", expected}}})));
    }
    // A reply without any blocks still gives an event, with an empty id and a price of 0, and
    // stays payable: only an explicit -1 turns paying off.
    CircuitState s = session();
    EXPECT_EQ(udp(s, message("PayPriceReply", Json::object()))[0]["payload"],
              (Json{{"id", ""}, {"defaultPrice", 0}, {"suggested", Json::array()}, {"payable", true}, {"allowCustom", true}}));
}

// The page must hear the number of residents in the session's own region before the list of
// regions. The order of the two effects is part of what is checked, not only their content.
TEST(MapArms, MapBlockReplyCountsResidentsBeforeTheRecords) {
    CircuitState s = session();
    const Json agent{{"AgentID", s.agent_id}, {"Flags", 0}};
    auto block = [](int x, int agents, const char* name) {
        return Json{{"X", x}, {"Y", 1000}, {"Name", var(name)}, {"Access", 13}, {"RegionFlags", 0}, {"Agents", agents}};
    };
    // Rows are taken only for squares that were asked for, so the request has to be noted before
    // the reply is dispatched. This one covers 999 to 1001 in the single row 1000.
    note_map_area_request(s.map, 999, 1000, 1001, 1000, 0);
    Json out = udp(s, message("MapBlockReply", {{"AgentData", agent}, {"Data", Json::array({block(999, 0, "West"),
                                                                                           block(1000, 4, "Mossbank"),
                                                                                           block(1001, 0, "East")})}}));
    ASSERT_EQ(names(out), (std::vector<std::string>{"map-agents", "map-blocks"}));
    EXPECT_EQ(out[0]["payload"], (Json{{"gridX", 1000}, {"gridY", 1000}, {"agents", 4}}));
    ASSERT_EQ(out[1]["payload"].size(), 3u);
    EXPECT_EQ(out[1]["payload"][1],
              (Json{{"gridX", 1000}, {"gridY", 1000}, {"name", "Mossbank"}, {"access", 13}, {"regionFlags", 0}, {"agents", 4}}));
    // A reply without rows gives no event at all, rather than an empty map-blocks.
    EXPECT_EQ(udp(s, message("MapBlockReply", {{"AgentData", agent}, {"Data", Json::array()}})), Json::array());

    // A real simulator's answers: one region (no Size), and a name search ending in its marker row,
    // for the resident it recorded them for.
    const Json recorded_one = recorded("in_002_MapBlockReply.bin");
    s.agent_id = recorded_one["blocks"]["AgentData"][0]["AgentID"];
    // Both requests are noted before either recorded reply is dispatched: one by square, one by
    // name. The first reply reports 0 agents for the session's own region, and so no map-agents
    // event is expected with it.
    note_map_area_request(s.map, 1000, 1000, 1000, 1000, 0);
    note_map_name_request(s.map, "Test Region", 0);
    Json one = udp(s, recorded_one);
    ASSERT_EQ(names(one), (std::vector<std::string>{"map-blocks"}));
    EXPECT_EQ(one[0]["payload"][0],
              (Json{{"gridX", 1000}, {"gridY", 1000}, {"name", "Test Region"}, {"access", 13}, {"regionFlags", 0}, {"agents", 0}}));
    Json named = udp(s, recorded("in_006_MapBlockReply.bin"));
    // The closing marker row is passed on to the page as the second row, recognisable by its
    // access of 255, and is not filtered out.
    ASSERT_EQ(named[0]["payload"].size(), 2u);
    EXPECT_EQ(named[0]["payload"][1]["access"], 255);
}

// One request's answer may come in several datagrams, and two requests' answers may overlap:
// each square asked is taken once per request, and a square no request asked is not taken.
TEST(MapArms, MapBlockReplyTakesEachSquareAskedOnce) {
    CircuitState s = session();
    auto reply = [&](std::vector<int> xs) {
        Json rows = Json::array();
        for (int x : xs) rows.push_back({{"X", x}, {"Y", 1000}, {"Name", var("R" + std::to_string(x))}, {"Access", 13}});
        return message("MapBlockReply", {{"AgentData", {{"AgentID", s.agent_id}, {"Flags", 0}}}, {"Data", rows}});
    };
    // Gathers the squares that reached the page, in order, over all map-blocks events. Other
    // events are passed over, and a reply that gives none yields an empty list.
    auto squares = [&](const Json& m) {
        std::vector<std::int64_t> xs;
        for (const Json& e : udp(s, m))
            if (e["emit"] == "map-blocks")
                for (const Json& r : e["payload"]) xs.push_back(r["gridX"].get<std::int64_t>());
        return xs;
    };
    note_map_area_request(s.map, 998, 1000, 1001, 1000, 0);
    EXPECT_EQ(squares(reply({998, 999})), (std::vector<std::int64_t>{998, 999}));
    // 999 was already taken from the reply before and 1002 lies outside 998 to 1001, so only 1000
    // is new. After this, 1001 is the one square the first request is still owed.
    EXPECT_EQ(squares(reply({999, 1000, 1002})), (std::vector<std::int64_t>{1000}));
    EXPECT_EQ(squares(reply({998, 999, 1000})), (std::vector<std::int64_t>{}));
    // A second request over the same squares takes them again, once.
    note_map_area_request(s.map, 1000, 1000, 1001, 1000, 0);
    EXPECT_EQ(squares(reply({1000, 1001})), (std::vector<std::int64_t>{1000, 1001}));
    // 1001 was asked by both requests but has arrived only once so far, so it is taken a second
    // time. 1000 has been delivered once for each request and is dropped. The next reply finds
    // nothing owed any more.
    EXPECT_EQ(squares(reply({1000, 1001})), (std::vector<std::int64_t>{1001}));
    EXPECT_EQ(squares(reply({1001})), (std::vector<std::int64_t>{}));
}

// Unlike map blocks, items are taken without a noted request. An item at 0,0 is dropped along with
// its count: the extras 3, 9 and 0 must give two items and 4 residents. Adding up the raw extras
// that remain would give only 3.
TEST(MapArms, MapItemReply) {
    CircuitState s = session();
    auto item = [](int x, int y, int extra) {
        return Json{{"X", x}, {"Y", y}, {"ID", kNilId}, {"Extra", extra}, {"Extra2", 0}, {"Name", var("n")}};
    };
    Json out = udp(s, message("MapItemReply", {{"RequestData", {{"ItemType", 6}}},
                                               {"Data", Json::array({item(256000 + 10, 256000 + 20, 3), item(0, 0, 9),
                                                                     item(256000 + 30, 256000 + 40, 0)})}}));
    ASSERT_EQ(names(out), (std::vector<std::string>{"map-items", "map-agents"}));
    EXPECT_EQ(out[0]["payload"]["items"].size(), 2u);
    EXPECT_EQ(out[1]["payload"], (Json{{"gridX", 1000}, {"gridY", 1000}, {"agents", 4}}));

    // Positions are in metres across the whole grid and are split by the region size of 256: 512
    // gives square 2 and local 0, and 640 gives square 2 and local 128.
    Json sale = udp(s, message("MapItemReply", {{"RequestData", {{"ItemType", 7}}}, {"Data", item(512, 640, 1024)}}));
    ASSERT_EQ(names(sale), (std::vector<std::string>{"map-items"}));
    EXPECT_EQ(sale[0]["payload"]["items"][0],
              (Json{{"x", 512}, {"y", 640}, {"gridX", 2}, {"gridY", 2}, {"localX", 0}, {"localY", 128}, {"id", kNilId},
                    {"name", "n"}, {"extra", 1024}, {"extra2", 0}}));
    // When the only item is the one at 0,0, neither an empty item list nor a resident count is
    // sent.
    EXPECT_EQ(udp(s, message("MapItemReply", {{"RequestData", {{"ItemType", 6}}}, {"Data", item(0, 0, 2)}})), Json::array());

    // The simulator lists the other resident, at 131,128 of the region, as one.
    Json real = udp(s, recorded("in_008_MapItemReply.bin"));
    ASSERT_EQ(names(real), (std::vector<std::string>{"map-items", "map-agents"}));
    EXPECT_EQ(real[0]["payload"]["items"][0]["localX"], 131);
    EXPECT_EQ(real[1]["payload"]["agents"], 1);
}

// One move, announced on both roads.
struct MoveRow {
    const char* what;
    const char* message;  // CrossedRegion or TeleportFinish
    std::string ip;
    std::int64_t port;
    std::string seed;
    // The effect names expected on both roads, in order. An empty list means the move is refused,
    // and then the state must stay exactly as it was.
    std::vector<std::string> effects;
    // Whether the session ends up on another simulator, port 13001. It can be false while effects
    // are listed: the agent then arrives in a new region of the simulator it is already on.
    bool moved;
};

// Event-queue bodies carry the 64-bit handle as eight bytes, highest first. For region 1001,1000
// that is 0, 3, 233, 0, 0, 3, 232, 0. The UDP form is the same number written as decimal text.
Json handle_bytes(std::uint64_t handle) {
    Json out = Json::array();
    for (int i = 7; i >= 0; --i) out.push_back((handle >> (8 * i)) & 0xFF);
    return out;
}

TEST(MapArms, MovesGiveEqualStateAndEffectsOnBothRoads) {
    // A handle holds the region's corner in metres, x in the upper 32 bits and y in the lower.
    // 1001 * 256 shifted by 32 is the same as 1001 shifted by 40, and 1000 * 256 is 1000 shifted
    // by 8.
    const std::uint64_t handle = (1001ull << 40) | (1000ull << 8);
    // Port 65536 + 13000 is 78536, whose low 16 bits are 13000, the session's own port. That row
    // is therefore an arrival on the same simulator and is finished at once, with no handshake to
    // wait for.
    const MoveRow rows[] = {
        {"crossing to the same simulator", "CrossedRegion", "127.0.0.1", 13000, "http://127.0.0.1:9/seed",
         {"EnableInterestList", "position"}, false},
        {"crossing to another simulator", "CrossedRegion", "127.0.0.1", 13001, "http://127.0.0.1:9/seed",
         {"MoveToSim", "EnterRegion", "EnableInterestList", "position"}, true},
        {"crossing without a seed", "CrossedRegion", "127.0.0.1", 13001, "", {"MoveToSim", "EnableInterestList", "position"}, true},
        // The arrival waits for the destination's answer.
        {"teleport to another simulator", "TeleportFinish", "127.0.0.1", 13001, "http://127.0.0.1:9/seed",
         {"teleport-progress", "MoveToSim", "EnterRegion"}, true},
        {"a port beyond 16 bits keeps its low bits", "TeleportFinish", "127.0.0.1", 65536 + 13000, "",
         {"teleport-finish"}, false},
        {"a multicast address moves nothing", "TeleportFinish", "224.0.0.1", 13001, "http://127.0.0.1:9/seed", {}, false},
        {"port 0 moves nothing", "CrossedRegion", "127.0.0.1", 0, "", {}, false},
    };
    // The rows use loopback addresses for the simulator and its seed. The setting is shared by the
    // whole process, so it is turned off again at the end for the tests that run later.
    set_allow_private_hosts(true);
    for (const MoveRow& row : rows) {
        SCOPED_TRACE(row.what);
        const bool crossing = std::string(row.message) == "CrossedRegion";
        const char* block = crossing ? "RegionData" : "Info";
        Json udp_fields{{"SimIP", row.ip}, {"SimPort", row.port}, {"SeedCapability", var(row.seed)},
                        {"RegionHandle", std::to_string(handle)}};
        Json m = message(row.message, {{block, udp_fields}});
        // Only a crossing has its position in a separate Info block. For a teleport, Info is the
        // block that holds the move itself, and setting it here would overwrite the address and
        // handle.
        if (crossing) m["blocks"]["Info"] = Json::array({{{"Position", {3.0, 128.0, 25.0}}, {"LookAt", {1.0, 0.0, 0.0}}}});
        Json body{{block, Json::array({{{"SimIP", row.ip}, {"SimPort", row.port}, {"SeedCapability", row.seed},
                                        {"RegionHandle", handle_bytes(handle)}}})}};
        if (crossing) body["Info"] = Json::array({{{"Position", {3.0, 128.0, 25.0}}}});

        // Each road needs its own state, since dispatching changes it. The spaces around the
        // target's name check that it is trimmed: the finish on the same simulator has no
        // handshake to name the region and must still say "East".
        CircuitState by_udp = session(), by_eq = session();
        by_udp.teleport_target = by_eq.teleport_target = Json{{"gridX", 1001}, {"gridY", 1000}, {"regionName", "  East  "}};
        Json from_udp = udp(by_udp, m);
        Effects eq_effects;
        dispatch_event_queue_message(eq_effects, by_eq, row.message, body);
        Json from_eq = effects_json(eq_effects);
        // The one difference of the roads: the failure source, which moves never carry.
        EXPECT_EQ(from_udp, from_eq);
        EXPECT_EQ(names(from_udp), row.effects);
        for (CircuitState* s : {&by_udp, &by_eq}) {
            // Arriving and changing simulator are separate things. A crossing to port 13000
            // empties the tables and sets the grid to 1001,1000, yet keeps region_ready and the
            // push sequence of 9, because the circuit is still the same one.
            const bool changed = !row.effects.empty();
            EXPECT_EQ(s->sim_port, row.moved ? 13001 : 13000);
            EXPECT_EQ(s->region_ready, !row.moved);      // the new simulator's handshake is answered again
            EXPECT_EQ(s->land.parcel_push_seq, row.moved ? 0 : 9);
            EXPECT_EQ(s->objects.table.objects.empty(), changed);  // every arrival empties the region's tables
            EXPECT_EQ(s->avatar.avatar_positions.empty(), changed);
            EXPECT_EQ(s->avatar.radar_primed, !changed);
            EXPECT_EQ(s->teleport_target.has_value(), !changed);
            EXPECT_EQ(s->region_grid, changed ? std::make_pair(std::uint64_t{1001}, std::uint64_t{1000})
                                              : std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));
            // The region left never names the new square; the new region's handshake does.
            EXPECT_EQ(s->region_name, changed ? "" : "Mossbank");
        }
        Json finish_effects = from_udp;
        // Here the finish is held back until the handshake, so the later checks must look at the
        // handshake's effects instead of the move's. A second handshake gives only the region
        // event, with no further finish or replies.
        if (!crossing && row.moved) {
            // Told once the destination answers, with the name it gives itself; only once.
            ASSERT_TRUE(by_udp.arrival_pending.has_value());
            EXPECT_EQ(from_udp.front()["payload"], (Json{{"message", "arriving"}}));
            finish_effects = udp(by_udp, message("RegionHandshake", {{"RegionInfo", {{"SimName", var("East")}}}}));
            EXPECT_EQ(names(finish_effects), (std::vector<std::string>{"region", "teleport-finish", "RegionHandshakeReply",
                                                                       "AgentThrottle"}));
            EXPECT_FALSE(by_udp.arrival_pending.has_value());
            EXPECT_EQ(names(udp(by_udp, message("RegionHandshake", {{"RegionInfo", {{"SimName", var("East")}}}}))),
                      std::vector<std::string>{"region"});
        }
        // Crossings and refused rows have no teleport-finish, and these checks are then skipped;
        // the list of names above has already proved that it is missing.
        const auto named = names(finish_effects);
        if (auto at = std::find(named.begin(), named.end(), "teleport-finish"); at != named.end()) {
            const Json& finish = finish_effects[at - named.begin()]["payload"];
            EXPECT_EQ(finish["regionName"], "East");
            EXPECT_EQ(finish["regionHandle"], std::to_string(handle));
            EXPECT_EQ(finish["simPort"], row.moved ? 13001 : 13000);
            EXPECT_EQ(finish["region"], (Json{{"x", 1001}, {"y", 1000}, {"gridX", 1001}, {"gridY", 1000}}));
        }
        if (crossing && !row.effects.empty()) {
            EXPECT_EQ(from_udp.back()["payload"]["source"], "crossing");
            EXPECT_EQ(from_udp.back()["payload"]["position"], (Json{{"x", 3.0}, {"y", 128.0}, {"z", 25.0}}));
            EXPECT_EQ(from_udp.back()["payload"]["region"]["name"], "");
        }
    }
    set_allow_private_hosts(false);
}

// A simulator's messages of the teleport and region-change family name the agent they are for;
// one naming another agent changes nothing here, on either road.
TEST(MapArms, MovesAndTeleportsForAnotherAgentAreIgnored) {
    const std::uint64_t handle = (1001ull << 40) | (1000ull << 8);
    const std::string other = "99999999-8888-7777-6666-555555555555";
    const Json udp_move{{"SimIP", "127.0.0.1"}, {"SimPort", 13001}, {"SeedCapability", var("http://127.0.0.1:9/seed")},
                        {"RegionHandle", std::to_string(handle)}};
    const Json eq_move{{"SimIP", "127.0.0.1"}, {"SimPort", 13001}, {"SeedCapability", "http://127.0.0.1:9/seed"},
                       {"RegionHandle", handle_bytes(handle)}};
    // Works on a copy of the fields, so the shared moves stay without an AgentID and can be reused
    // for the other agent, for a crossing and for this agent.
    auto with = [](Json fields, const Json& more) {
        fields.update(more);
        return fields;
    };
    // The agent's id sits in a different block depending on the message: in Info for the finish,
    // the local teleport and the failure, and in AgentData for the crossing, the progress and the
    // completed movement. The rows cover both places.
    const Json udp_rows[] = {
        message("TeleportFinish", {{"Info", with(udp_move, {{"AgentID", other}})}}),
        message("CrossedRegion", {{"AgentData", {{"AgentID", other}}}, {"RegionData", udp_move},
                                  {"Info", {{"Position", {3.0, 128.0, 25.0}}}}}),
        message("TeleportLocal", {{"Info", {{"AgentID", other}, {"Position", {1.0, 2.0, 3.0}}}}}),
        message("TeleportProgress", {{"AgentData", {{"AgentID", other}}}, {"Info", {{"Message", var("sending_dest")}}}}),
        message("TeleportFailed", {{"Info", {{"AgentID", other}, {"Reason", var("No such region")}}}}),
        message("AgentMovementComplete", {{"AgentData", {{"AgentID", other}}},
                                          {"Data", {{"Position", {1.0, 2.0, 3.0}}, {"RegionHandle", std::to_string(handle)}}}}),
    };
    const std::pair<const char*, Json> eq_rows[] = {
        {"TeleportFinish", {{"Info", Json::array({with(eq_move, {{"AgentID", other}})})}}},
        {"CrossedRegion", {{"AgentData", Json::array({{{"AgentID", other}}})}, {"RegionData", Json::array({eq_move})}}},
        {"TeleportFailed", {{"Info", Json::array({{{"AgentID", other}, {"Reason", "No such region"}}})}}},
    };
    set_allow_private_hosts(true);
    // The teleport target must survive too: a message for someone else must not end a teleport
    // this agent has under way. The position is checked for being still unset, as session() leaves
    // it.
    auto untouched = [](const CircuitState& s) {
        EXPECT_EQ(s.sim_port, 13000);
        EXPECT_EQ(s.region_name, "Mossbank");
        EXPECT_TRUE(s.teleport_target);
        EXPECT_FALSE(s.position);
        EXPECT_FALSE(s.objects.table.objects.empty());
    };
    for (const Json& m : udp_rows) {
        SCOPED_TRACE(m["name"].get<std::string>());
        CircuitState s = session();
        s.teleport_target = Json{{"regionName", "East"}};
        EXPECT_EQ(udp(s, m), Json::array());
        untouched(s);
    }
    for (const auto& [name, body] : eq_rows) {
        SCOPED_TRACE(std::string("event queue ") + name);
        CircuitState s = session();
        s.teleport_target = Json{{"regionName", "East"}};
        Effects out;
        dispatch_event_queue_message(out, s, name, body);
        EXPECT_TRUE(out.empty());
        untouched(s);
    }
    // The same finish for this agent (its id written in capitals) moves it, on both roads.
    const std::string own = "11111111-2222-3333-4444-555555555555";
    std::string upper = own;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The same address, port and handle with this session's id do move it, which shows that the
    // rows above were ignored for the id they name and not for anything else in them.
    CircuitState by_udp = session(), by_eq = session();
    Json moved = udp(by_udp, message("TeleportFinish", {{"Info", with(udp_move, {{"AgentID", upper}})}}));
    EXPECT_EQ(names(moved), (std::vector<std::string>{"teleport-progress", "MoveToSim", "EnterRegion"}));
    Effects out;
    dispatch_event_queue_message(out, by_eq, "TeleportFinish", Json{{"Info", Json::array({with(eq_move, {{"AgentID", own}})})}});
    EXPECT_EQ(effects_json(out), moved);
    EXPECT_EQ(by_udp.sim_port, 13001);
    EXPECT_EQ(by_eq.sim_port, 13001);
    set_allow_private_hosts(false);
}

TEST(MapArms, CrossingWithoutItsRegionDataChangesNothing) {
    CircuitState s = session();
    // The position is set beforehand so that taking the one in Info would show. Both roads can
    // share this state, because neither may change it.
    s.position = Vec3d{9, 9, 9};
    EXPECT_EQ(udp(s, message("CrossedRegion", {{"Info", {{"Position", {1.0, 2.0, 3.0}}}}})), Json::array());
    Effects eq;
    dispatch_event_queue_message(eq, s, "CrossedRegion", Json{{"Info", Json::array({{{"Position", {1.0, 2.0, 3.0}}}})}});
    EXPECT_TRUE(eq.empty());
    EXPECT_EQ(s.position->x, 9);
    EXPECT_FALSE(s.objects.table.objects.empty());
}

// The start event joins the message's flags with the target noted earlier and leaves that target
// in place for the finish. A failure clears it, whichever event the failure turns into.
TEST(MapArms, TeleportStartProgressAndFailure) {
    CircuitState s = session();
    s.teleport_target = Json{{"gridX", 1000}, {"gridY", 1001}, {"regionName", "X"}};
    EXPECT_EQ(udp(s, message("TeleportStart", {{"Info", {{"TeleportFlags", 16}}}}))[0]["payload"],
              (Json{{"flags", 16}, {"gridX", 1000}, {"gridY", 1001}, {"regionName", "X"}}));
    EXPECT_TRUE(s.teleport_target);
    EXPECT_EQ(udp(s, message("TeleportProgress", {{"Info", {{"Message", var("  sending to region \n")}}}}))[0]["payload"],
              (Json{{"message", "sending to region"}}));

    struct Row {
        const char* reason;
        const char* event;
    };
    // A refusal because the agent cannot get any closer is reported as a harmless finish. It is
    // recognised whatever its capitals and surrounding spaces, while any other reason is a real
    // failure that names the road it came by.
    const Row rows[] = {{"  Could NOT teleport CLOSER to destination. ", "teleport-finish"}, {"No such region", "teleport-failed"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        // Set anew for each row, since the failure before it has cleared the target and the check
        // below would otherwise pass without proving anything.
        s.teleport_target = Json::object();
        Json out = udp(s, message("TeleportFailed", {{"Info", {{"Reason", var(row.reason)}}}}));
        ASSERT_EQ(names(out), (std::vector<std::string>{row.event}));
        EXPECT_EQ(out[0]["payload"]["reason"], std::string(trim_ws(row.reason)));
        if (std::string(row.event) == "teleport-finish") { EXPECT_EQ(out[0]["payload"]["benign"], true); }
        else EXPECT_EQ(out[0]["payload"]["source"], "udp");
        EXPECT_FALSE(s.teleport_target);
    }
    // With no target noted, the start event holds the flags alone, without empty grid or name
    // fields.
    s.teleport_target.reset();
    EXPECT_EQ(udp(s, recorded("in_002_TeleportStart.bin"))[0]["payload"], (Json{{"flags", 16}}));
}

// A teleport within the region keeps the simulator and the region, so the objects already known
// stay valid and must not be emptied as they are on an arrival elsewhere.
TEST(MapArms, TeleportLocalStandsASeatedAvatarUpAndKeepsTheTables) {
    CircuitState s = session();
    s.seated = true;
    s.sit_object = "c4a10000-0000-4000-8000-000000000001";
    s.teleport_target = Json::object();
    // A real simulator's in-region teleport to 140,136,25, of the agent it was recorded for.
    s.agent_id = "c1352e8b-ed20-46d6-ba9c-5c8f426ee7cb";
    Json out = udp(s, recorded("in_003_TeleportLocal.bin"));
    ASSERT_EQ(names(out), (std::vector<std::string>{"sit-state", "position", "teleport-finish"}));
    EXPECT_EQ(out[1]["payload"]["source"], "teleport");
    EXPECT_EQ(out[2]["payload"], (Json{{"regionName", "Mossbank"}, {"position", {{"x", 140.0}, {"y", 136.0}, {"z", 25.0}}},
                                       {"simIp", "127.0.0.1"}, {"simPort", 13000}}));
    EXPECT_FALSE(s.seated);
    EXPECT_FALSE(s.teleport_target);
    EXPECT_FALSE(s.objects.table.objects.empty());
    EXPECT_EQ(s.position->x, 140.0);
    // The avatar is no longer seated, so repeating the message gives no second sit-state. The
    // finish is still told, although the teleport target is already gone.
    EXPECT_EQ(names(udp(s, recorded("in_003_TeleportLocal.bin"))), (std::vector<std::string>{"position", "teleport-finish"}));
}

}  // namespace
}  // namespace zoph
