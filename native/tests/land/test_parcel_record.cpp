// The parcel record of both roads, its filters and snapshot, and the other parcel and estate
// replies, on a bare session state and on what a real region sent.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "bridge/land/land.hpp"
#include "bridge/session/grid_endpoints.hpp"
#include "codec/llsd.hpp"
#include "codec/mod.hpp"
#include "codec/template.hpp"
#include "core/events.hpp"

namespace zoph {
namespace {

// The agent's own id. ValueRules writes it again in capitals and braces to show that ownership
// does not depend on the spelling.
constexpr const char* kMe = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kRegion = "8a8b8c8d-0000-4000-8000-000000000001";
constexpr const char* kGroup = "c1ab0000-0000-4000-8000-000000000001";

// Read in binary mode because the same helper serves the recorded datagrams, whose bytes must
// arrive unchanged. A file that cannot be opened gives an empty string, and the failure shows
// later, in the caller's checks.
std::string fixture(const std::string& file) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim-parcels/" + file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A datagram that does not decode gives a null Json rather than a failure of its own.
Json decode_datagram(const std::string& file) {
    const std::string raw = fixture(file);
    std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    auto message = decode_message(*embedded_message_template(), bytes);
    return message ? *message : Json();
}

// The ParcelProperties body of the recorded event-queue poll.
Json recorded_body() {
    // The helper takes the first event of the poll, so the recording must keep its parcel event in
    // front.
    auto decoded = decode_response_body(fixture("http_002_EventQueueGet_response.xml"), "application/xml");
    return decoded.value["events"][0]["body"];
}

// The smallest state the parcel code needs here: no position, no groups and no snapshot. Tests add
// what their case depends on, and region_id is what comes back as the record's regionId.
CircuitState agent_state() {
    CircuitState s;
    s.agent_id = kMe;
    s.session_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    s.region_id = kRegion;
    s.caps["ParcelPropertiesUpdate"] = "https://sim.example/cap/update";
    return s;
}

// Turns the result of a parse into something to compare. No effect, or one that is not an event,
// gives a null Json, so checking is_object proves that a record was emitted. EXPECT is used
// because the ASSERT macros cannot appear in a function that returns a value.
Json emitted(const std::optional<Effect>& e) {
    if (!e || !e->is<Effect::Emit>()) return Json();
    EXPECT_EQ(e->as<Effect::Emit>().name, "parcel");
    return e->as<Effect::Emit>().payload;
}

// A ParcelProperties body of the event-queue road with these ParcelData fields.
Json eq_body(Json fields) { return Json{{"ParcelData", Json::array({std::move(fields)})}}; }

// The same fields in the shape of a decoded datagram: a message name, and under blocks a list of
// instances for each block, where the event-queue body has ParcelData at its top level.
Json udp_message(Json parcel_data) {
    return Json{{"name", "ParcelProperties"}, {"blocks", {{"ParcelData", Json::array({std::move(parcel_data)})}}}};
}

TEST(ParcelRecord, RecordedEventQueueBodyFieldByField) {
    CircuitState s = agent_state();
    Json r = emitted(parse_parcel_properties(s, recorded_body()));
    ASSERT_TRUE(r.is_object());
    // The booleans follow from the flags word. 0x2800204B lacks the bit 0x20, for example, so
    // safeEnvironment is true. canEdit is false because the land belongs to another resident, and
    // ids that are not set come out as empty text, not as the nil id.
    const Json expected = {
        {"localId", 1}, {"name", "Your Parcel"}, {"desc", ""}, {"area", 65536}, {"primsUsed", 0},
        {"primsTotal", 15000}, {"parcelPrimBonus", 1.0}, {"simWideMaxPrims", 15000}, {"simWideTotalPrims", 0},
        {"ownerId", "11677aca-0f81-4e18-94a4-5adf5deea9b4"}, {"ownerName", ""}, {"isGroupOwned", false},
        {"groupId", ""}, {"groupName", ""}, {"parcelFlags", 0x2800204B}, {"access", 0}, {"allowFly", true},
        {"allowScriptsEveryone", true}, {"allowScripts", true}, {"allowBuildEveryone", true}, {"allowBuild", true},
        {"safeEnvironment", true}, {"allowDeedToGroup", true}, {"allowVoice", true}, {"allowObjectEntryAll", true},
        {"forSale", false}, {"sellPasses", false}, {"auctionId", 0}, {"salePrice", 0}, {"status", 0},
        {"musicUrl", ""}, {"mediaType", "none/none"}, {"mediaLoop", 0}, {"mediaCurrentUrl", ""},
        {"mediaUrlTimeout", 0.0}, {"seeAvs", true}, {"anyAvSounds", true}, {"groupAvSounds", true},
        {"obscureMoap", false}, {"canEditCapFields", true}, {"authBuyerId", ""}, {"snapshotId", ""},
        {"snapshotUrl", ""}, {"landingType", 2}, {"landingHeading", 0.0}, {"otherCleanTime", 0},
        {"userLocation", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}}, {"regionId", kRegion}, {"canEdit", false},
        {"source", "eq"}, {"stub", false}};
    // Only the listed keys are compared by value; the count after the loop catches a key that was
    // added or lost without being listed here.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(r[key], value) << key;
    EXPECT_EQ(r.size(), 82u);  // every key, always
    // The parse has two results, the emitted record and the snapshot kept in the state, and they
    // are checked separately because other code reads the snapshot.
    ASSERT_TRUE(s.land.parcel);
    EXPECT_EQ(s.land.parcel->local_id, 1);
    EXPECT_EQ(s.land.parcel->parcel_flags, 0x2800204Bu);
    EXPECT_EQ(s.land.parcel->owner_id, "11677aca-0f81-4e18-94a4-5adf5deea9b4");
    // The push number of the recorded body is remembered too; it is what later pushes are measured
    // against.
    EXPECT_EQ(s.land.parcel_push_seq, 4242);
}

TEST(ParcelRecord, UdpMessageFieldByField) {
    CircuitState s = agent_state();
    // On group land the right to edit hangs on this power bit. ValueRules gives a group only 0x10,
    // and there canEdit stays false.
    s.groups.group_powers[kGroup] = 0x40000;
    // The message carries just the group's id; the name in the record comes from this stored
    // entry.
    s.groups.group_info[kGroup] = Json{{"id", kGroup}, {"name", "Club Owners"}};
    // The four prim counts add up to primsUsed, 3 + 4 + 5 + 1 = 13, so selected prims count as
    // well. The limit is 351 * 1.5 = 526.5, which rounds to 527. The flags word 0x804 holds the
    // bits behind both forSale and sellPasses.
    Json d = {{"SequenceID", -50000}, {"LocalID", 7}, {"OwnerID", kGroup}, {"IsGroupOwned", true},
              {"GroupID", kGroup}, {"Name", nul_terminated_base64("Club Pass")}, {"Desc", nul_terminated_base64("Door")},
              {"MusicURL", nul_terminated_base64("https://music.example/stream")}, {"Area", 4096},
              {"MaxPrims", 351}, {"ParcelPrimBonus", 1.5}, {"OwnerPrims", 3}, {"GroupPrims", 4}, {"OtherPrims", 5},
              {"SelectedPrims", 1}, {"ParcelFlags", 0x804}, {"SalePrice", 900}, {"PassPrice", 25}, {"PassHours", 1.5},
              {"UserLocation", {10.4, 20.5, 30.6}}, {"UserLookAt", {0.0, -1.0, 0.0}},
              {"SnapshotID", "5A000000-0000-4000-8000-000000000001"}, {"AuthBuyerID", kMe}, {"OtherCleanTime", 15}};
    Json r = emitted(parse_parcel_properties_udp(s, udp_message(d)));
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["name"], "Club Pass");
    EXPECT_EQ(r["desc"], "Door");
    EXPECT_EQ(r["musicUrl"], "https://music.example/stream");
    EXPECT_EQ(r["primsUsed"], 13);
    EXPECT_EQ(r["primsTotal"], 527);  // 526.5 away from zero
    EXPECT_EQ(r["forSale"], true);
    EXPECT_EQ(r["sellPasses"], true);
    EXPECT_EQ(r["passHours"], 1.5);
    // Each coordinate is rounded to a whole metre: 10.4 goes down to 10, while 20.5 and 30.6 go up
    // to 21 and 31.
    EXPECT_EQ(r["landingPoint"], (Json{{"x", 10.0}, {"y", 21.0}, {"z", 31.0}}));
    // The look-at vector 0, -1 is an angle of -90 degrees, reported in the range from 0 to 360 as
    // 270.
    EXPECT_EQ(r["landingHeading"], 270.0);
    EXPECT_EQ(r["canEdit"], true);  // group land with the power to set parcel options
    EXPECT_EQ(r["groupName"], "Club Owners");
    EXPECT_EQ(r["seeAvs"], true);   // the UDP message has no such field
    EXPECT_EQ(r["mediaType"], "");  // nor media data
    // The picture id arrives with a capital A and is written in lower case in the URL.
    EXPECT_EQ(r["snapshotUrl"], std::string(ZOPH_PROFILE_IMAGE_BASE) + "/app/image/5a000000-0000-4000-8000-000000000001/256");
    // Logged in to another grid (by its login URL), the picture is asked of no one.
    set_grid_image_service_from_login("127.0.0.1:9000");
    // A dropped record would be a null here, which does not equal empty text, so this line also
    // proves that the second message was emitted.
    EXPECT_EQ(emitted(parse_parcel_properties_udp(s, udp_message(d)))["snapshotUrl"], "");
    // The image service is set for the whole process, not in the session state, so it has to be
    // put back or the tests that run after this one would see the other grid.
    set_grid_image_service_from_login("agni");
    EXPECT_EQ(r["source"], "udp");
    EXPECT_EQ(r.size(), 82u);
    EXPECT_TRUE(s.land.parcel->sells_passes);
    EXPECT_TRUE(s.land.parcel->is_group_owned);
    EXPECT_EQ(s.land.parcel->sale_price, 900);
    EXPECT_EQ(s.land.parcel->pass_hours, 1.5);
}

TEST(ParcelRecord, FilterTable) {
    // One state runs through the whole test, so each step depends on the ones before it, and their
    // order matters.
    CircuitState s = agent_state();
    // The sequence number doubles as the local id, so the snapshot tells which push was taken
    // last. After 5 and 7, a second 7 and a late 6 are refused.
    auto push = [&](std::int64_t seq) { return parse_parcel_properties(s, eq_body({{"SequenceID", seq}, {"LocalID", seq}})).has_value(); };
    EXPECT_TRUE(push(5));
    EXPECT_TRUE(push(7));
    EXPECT_FALSE(push(7));
    EXPECT_FALSE(push(6));
    EXPECT_EQ(s.land.parcel->local_id, 7);  // a dropped push leaves the snapshot alone

    // A reply with the negative sequence number is judged by place, not by order. The position is
    // written into the name so that no two replies are identical; otherwise the check for repeated
    // records could drop one and hide what is being tested.
    auto reply = [&](std::optional<double> x, Json box_max) {
        if (x) s.position = Vec3d{*x, 30, 25};
        else s.position.reset();
        return parse_parcel_properties(
                   s, eq_body({{"SequenceID", -50000}, {"LocalID", 9}, {"Name", std::to_string(x.value_or(-1))},
                               {"AABBMin", {0.0, 0.0, 0.0}}, {"AABBMax", box_max}}))
            .has_value();
    };
    // The box ends at x = 64. At 79.9 the agent is 15.9 metres outside and the reply is still
    // taken; at 81.2 it is 17.2 metres outside and the reply is dropped. The height of 25 above a
    // flat box does not count against it.
    EXPECT_TRUE(reply(79.9, {64.0, 64.0, 0.0}));
    EXPECT_FALSE(reply(81.2, {64.0, 64.0, 0.0}));
    EXPECT_TRUE(reply(200.0, {0.0, 0.0, 0.0}));  // an all-zero box says nothing about where it is
    // Without a known position there is nothing to compare with the box, so the reply is accepted.
    EXPECT_TRUE(reply(std::nullopt, {64.0, 64.0, 0.0}));

    // The same record twice emits once but stores the snapshot both times.
    Json same = eq_body({{"SequenceID", 0}, {"LocalID", 11}});
    EXPECT_TRUE(parse_parcel_properties(s, same).has_value());
    // Spoiling the stored id shows that the second call wrote the snapshot again although it
    // emitted nothing.
    s.land.parcel->local_id = 0;
    EXPECT_FALSE(parse_parcel_properties(s, same).has_value());
    EXPECT_EQ(s.land.parcel->local_id, 11);

    // RequestResult -1 and a body without ParcelData are dropped whole.
    EXPECT_FALSE(parse_parcel_properties(s, eq_body({{"RequestResult", -1}, {"LocalID", 12}})).has_value());
    EXPECT_FALSE(parse_parcel_properties(s, Json{{"ParcelData", Json::array()}}).has_value());
    EXPECT_EQ(s.land.parcel->local_id, 11);
}

TEST(ParcelRecord, RegionChangeResetsTheFilters) {
    CircuitState s = agent_state();
    s.sim_ip = "203.0.113.1";
    s.sim_port = 13000;
    // This leaves 9 as the last push number and a record to compare with. After the crossing,
    // number 1 would be refused if either memory had survived.
    ASSERT_TRUE(parse_parcel_properties(s, eq_body({{"SequenceID", 9}, {"LocalID", 3}})));
    Effects out;
    // The new simulator differs in address and port, which makes this a real move. The handle is
    // 1000 * 2^40 + 1000 * 256, the square 1000, 1000.
    dispatch_event_queue_message(out, s, "CrossedRegion",
                                 Json{{"RegionData", Json::array({{{"SimIP", "93.184.216.34"},
                                                                   {"SimPort", 13001},
                                                                   {"SeedCapability", "https://sim2.example/seed"},
                                                                   {"RegionHandle", "1099511628032000"}}})}});
    EXPECT_FALSE(s.land.parcel);
    // The first push of the new simulator counts whatever its number, and the same record shows again.
    EXPECT_TRUE(parse_parcel_properties(s, eq_body({{"SequenceID", 1}, {"LocalID", 3}})).has_value());
}

TEST(ParcelRecord, ValueRules) {
    struct Case {
        const char* what;
        Json fields;
        const char* key;
        Json expected;
    };
    // Binary flags are read with the high byte first, so 00 00 08 04 is 0x804, the same word as
    // the integer 2052. With both access bits set the list wins and gives 1; 0x100 alone gives 2.
    // A missing or negative bonus counts as 1.0. Headings run anticlockwise from east, and a
    // vector that points straight up has no direction on the ground and gives 0. A picture id that
    // is nil or malformed gives no URL.
    const Case cases[] = {
        {"binary flags", {{"ParcelFlags", Json::array({0, 0, 0x08, 0x04})}}, "parcelFlags", 0x804},
        {"integer flags", {{"ParcelFlags", 2052}}, "sellPasses", true},
        {"access list bit", {{"ParcelFlags", 0x300}}, "access", 1},
        {"access group bit", {{"ParcelFlags", 0x100}}, "access", 2},
        {"no bonus", {{"MaxPrims", 117}}, "primsTotal", 117},
        {"negative bonus", {{"MaxPrims", 117}, {"ParcelPrimBonus", -2.0}}, "parcelPrimBonus", 1.0},
        {"no prims", {{"MaxPrims", 0}, {"ParcelPrimBonus", 1.5}}, "primsTotal", 0},
        {"look north", {{"UserLookAt", {0.0, 1.0, 0.0}}}, "landingHeading", 90.0},
        {"look west", {{"UserLookAt", {-1.0, 0.0, 0.0}}}, "landingHeading", 180.0},
        {"look up", {{"UserLookAt", {0.0, 0.0, 1.0}}}, "landingHeading", 0.0},
        {"see avatars text", {{"SeeAVs", "false"}}, "seeAvs", false},
        {"nil snapshot", {{"SnapshotID", "00000000-0000-0000-0000-000000000000"}}, "snapshotUrl", ""},
        {"malformed snapshot", {{"SnapshotID", "../../x"}}, "snapshotUrl", ""},
        {"own land, upper case in braces", {{"OwnerID", "{7D1E2F30-4A5B-4C6D-8E9F-0A1B2C3D4E5F}"}}, "canEdit", true},
        {"fixed owner", {{"OwnerID", "3d6181b0-6a4b-97ef-18d8-722652995cf1"}}, "canEdit", false},
        {"group land without the power", {{"OwnerID", "c2000000-0000-4000-8000-000000000001"}, {"IsGroupOwned", true}}, "canEdit", false},
        {"media link sharing", Json::object(), "mediaAllowNavigate", false},
    };
    for (const auto& c : cases) {
        // A new state for each case keeps the sequence and repeat filters from dropping a record
        // because of the case before it.
        CircuitState s = agent_state();
        s.groups.group_powers["c2000000-0000-4000-8000-000000000001"] = 0x10;
        Json r = emitted(parse_parcel_properties(s, eq_body(c.fields)));
        EXPECT_EQ(r[c.key], c.expected) << c.what;
    }
}

TEST(ParcelReplies, RecordedInfoAccessAndCovenant) {
    CircuitState s = agent_state();
    Effects info = dispatch_udp_message(s, decode_datagram("in_006_ParcelInfoReply.bin"));
    // The checks below index the first effect, so a wrong count has to stop the test here.
    ASSERT_EQ(info.size(), 1u);
    const Json& p = info[0].as<Effect::Emit>().payload;
    EXPECT_EQ(info[0].as<Effect::Emit>().name, "parcel-info");
    EXPECT_EQ(p["name"], "Your Parcel");
    EXPECT_EQ(p["area"], 65536);
    EXPECT_EQ(p["gridX"], 1000);
    EXPECT_EQ(p["x"], 128);
    EXPECT_EQ(p["simName"], "Test Region");
    // The readable place and the link come from the same values; only the link has the space in
    // the region name percent-encoded.
    EXPECT_EQ(p["location"], "Test Region (128, 128, 0)");
    EXPECT_EQ(p["slurl"], "secondlife://Test%20Region/128/128/0");
    EXPECT_EQ(p["image"], "");

    // A real region's empty list: one placeholder row with the nil id, so no entries.
    for (const char* file : {"in_010_ParcelAccessListReply.bin", "in_011_ParcelAccessListReply.bin"}) {
        Effects access = dispatch_udp_message(s, decode_datagram(file));
        ASSERT_EQ(access.size(), 1u) << file;
        EXPECT_EQ(access[0].as<Effect::Emit>().payload["entries"], Json::array()) << file;
    }
    Effects covenant = dispatch_udp_message(s, decode_datagram("in_013_EstateCovenantReply.bin"));
    // The covenant gives the event first and then a request to resolve names.
    ASSERT_EQ(covenant.size(), 2u);
    EXPECT_EQ(covenant[0].as<Effect::Emit>().payload["estateName"], "Test Estate");
    EXPECT_EQ(covenant[0].as<Effect::Emit>().payload["timestamp"], 0);
    EXPECT_TRUE(covenant[1].is<Effect::ResolveNames>());
}

TEST(ParcelReplies, InfoCoordinatesAccessUnionAndOwners) {
    CircuitState s = agent_state();
    // 256128.4 / 256 lies in square 1000, with 128.4 left over. 255999.6 lies in square 999, with
    // 255.6 left over, which rounds to 256. The square is thus found before rounding, and a local
    // coordinate can be 256 without moving to the next square.
    Json info = {{"name", "ParcelInfoReply"},
                 {"blocks", {{"Data", Json::array({{{"GlobalX", 256128.4}, {"GlobalY", 255999.6}, {"Flags", 2},
                                                    {"SimName", nul_terminated_base64("A B")}}})}}}};
    const Json p = dispatch_udp_message(s, info)[0].as<Effect::Emit>().payload;
    EXPECT_EQ(p["gridX"], 1000);
    EXPECT_EQ(p["gridY"], 999);
    EXPECT_EQ(p["y"], 256);
    EXPECT_EQ(p["maturity"], "Adult");
    EXPECT_EQ(p["slurl"], "secondlife://A%20B/128/256/0");

    // Builds a reply for parcel 4. The Flags of the Data block choose the list, while those of a
    // row belong to that entry.
    auto access = [](std::int64_t flags, std::vector<const char*> ids) {
        Json list = Json::array();
        for (const char* id : ids) list.push_back(Json{{"ID", id}, {"Time", 5}, {"Flags", 0}});
        return Json{{"name", "ParcelAccessListReply"},
                    {"blocks", {{"Data", Json::array({{{"LocalID", 4}, {"Flags", flags}}})}, {"List", list}}}};
    };
    const char* a = "a0000000-0000-4000-8000-000000000001";
    const char* b = "a0000000-0000-4000-8000-000000000002";
    // The second reply for the same parcel and flags repeats a and adds b, and its payload holds
    // two entries: rows gather across replies and a repeated id is not counted twice. The reply
    // with flags 1 starts from nothing because it is a different list.
    dispatch_udp_message(s, access(2, {a}));
    Effects second = dispatch_udp_message(s, access(2, {a, b}));
    EXPECT_EQ(second[0].as<Effect::Emit>().payload["entries"].size(), 2u);
    Effects other = dispatch_udp_message(s, access(1, {b}));
    EXPECT_EQ(other[0].as<Effect::Emit>().payload["entries"].size(), 1u);

    // Object owners by either road: nil rows left out, names asked for.
    Json rows = Json::array({{{"OwnerID", kMe}, {"IsGroupOwned", false}, {"Count", 3}, {"OnlineStatus", true}},
                             {{"OwnerID", "00000000-0000-0000-0000-000000000000"}, {"Count", 9}}});
    // The same rows travel by datagram and by event queue and must give equal effects, so the loop
    // below runs one set of checks on both.
    Effects udp = dispatch_udp_message(s, Json{{"name", "ParcelObjectOwnersReply"}, {"blocks", {{"Data", rows}}}});
    Effects eq;
    dispatch_event_queue_message(eq, s, "ParcelObjectOwnersReply", Json{{"Data", rows}});
    for (const Effects* out : {&udp, &eq}) {
        ASSERT_EQ(out->size(), 2u);
        EXPECT_EQ((*out)[0].as<Effect::Emit>().payload,
                  (Json{{"owners", Json::array({{{"id", kMe}, {"isGroup", false}, {"count", 3}, {"online", true}}})}}));
        EXPECT_TRUE((*out)[1].is<Effect::ResolveNames>());
    }
}

// Replies for lists nobody asked for cannot grow the table: past the bound the oldest unasked
// list goes, the lists the page asked for stay, and they still gather their rows.
TEST(ParcelReplies, AccessListsFloodStaysAtTheBound) {
    CircuitState s = agent_state();
    // A reply with a single row, so that each call adds at most one list or one entry.
    auto reply = [](std::int64_t local_id, std::int64_t flags, const std::string& id) {
        return Json{{"name", "ParcelAccessListReply"},
                    {"blocks", {{"Data", Json::array({{{"LocalID", local_id}, {"Flags", flags}}})},
                                {"List", Json::array({{{"ID", id}, {"Time", 0}, {"Flags", 0}}})}}}};
    };
    // The fixed part is 24 characters and the number is padded to 12, which makes 36, and the
    // buffer has one more place for the NUL.
    auto id_of = [](int n) {
        char buf[37];
        std::snprintf(buf, sizeof buf, "b0000000-0000-4000-8000-%012d", n);
        return std::string(buf);
    };
    // The third argument marks a list as asked for. Lists that appear only because a reply came in
    // lack the mark and are the ones given up first.
    access_list_slot(s.land, {7, 1}, true);  // what the page asked for
    access_list_slot(s.land, {7, 2}, true);
    // The local ids run from 101 to 3100 and the flags through 1, 2, 4 and 8, so each reply opens
    // a list of its own and none touches parcel 7.
    for (int n = 1; n <= 3000; ++n) dispatch_udp_message(s, reply(100 + n, 1 << (n % 4), id_of(n)));
    EXPECT_EQ(s.land.pending_access_lists.size(), kAccessListMaxLists);
    EXPECT_EQ(s.land.pending_access_lists.count({7, 1}), 1u);
    EXPECT_EQ(s.land.pending_access_lists.count({7, 2}), 1u);
    Effects asked = dispatch_udp_message(s, reply(7, 1, id_of(1)));
    dispatch_udp_message(s, reply(7, 1, id_of(2)));
    // The first payload was made before the second reply arrived, so it shows one row while the
    // stored list now holds two.
    EXPECT_EQ(asked[0].as<Effect::Emit>().payload["entries"].size(), 1u);
    // The keys get names because a comma inside braces or square brackets would split the macro's
    // arguments; only round brackets protect it.
    const std::pair<std::int64_t, std::uint32_t> asked_one{7, 1}, asked_two{7, 2};
    EXPECT_EQ(s.land.pending_access_lists[asked_one].rows.size(), 2u);
    // Rows of one list stop at their own bound.
    for (int n = 0; n < 1200; ++n) dispatch_udp_message(s, reply(7, 2, id_of(n)));
    // The 1200 different ids all went to one list, which stops at its bound even though the page
    // asked for it.
    EXPECT_EQ(s.land.pending_access_lists[asked_two].rows.size(), kAccessListMaxRows);
    // Asking again starts the list afresh.
    access_list_slot(s.land, {7, 2}, true);
    EXPECT_TRUE(s.land.pending_access_lists[asked_two].rows.empty());
}

}  // namespace
}  // namespace zoph
