// The map room's commands against a recording stand-in simulator: every message body field by
// field as the template decodes it, the argument and session checks, and the teleport target.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "avatar/avatar_recording.hpp"
#include "bridge/circuit/agent_update.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"
#include "commands/dispatch.hpp"

namespace zoph {
namespace {

using testing::RecordingSession;
using testing::Sent;

// Both ids appear verbatim in the expected message bodies below, so they have to match the agent
// and session that a fresh RecordingSession reports. Changing one here without the other fails
// every test that compares an agent block.
constexpr const char* kAgent = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSession = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Runs a command to its answer on the session's own clock. The answer comes through a callback,
// which may fire during dispatch or only after the clock has moved, so a future bridges the two.
// limit_ms caps the clock steps, not the real time spent; a command with built-in waits needs a
// larger value.
CommandResult call(RecordingSession& r, const std::string& name, Json args, std::uint64_t limit_ms = 5000) {
    // Shared because std::promise can only be moved, while the callback holding it may be copied
    // and may outlive the dispatch call.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatch_command(name, std::move(args), [promise](const CommandResult& c) { promise->set_value(c); }));
    // Each round allows up to 1 ms of real time for the answer, then moves the session's clock one
    // step. A command that has already answered leaves the clock untouched.
    for (std::uint64_t t = 0; future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && t < limit_ms; ++t)
        r.advance(1);
    return future.get();
}

// The one message of that name sent since the last clear.
Sent only(RecordingSession& r, const std::string& name) {
    auto sent = r.named(name);
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value. With no
    // match the caller gets an empty Sent and carries on to its own failures; with several it gets
    // the first.
    EXPECT_EQ(sent.size(), 1u) << name;
    return sent.empty() ? Sent{} : sent[0];
}

// Decodes a captured packet with the same embedded template the tests rely on for sent messages. A
// file that cannot be read yields no bytes, and a failed decode yields null, which has size 0 and
// so fails the block count in expect_same_shape.
Json recorded_blocks(const std::string& file) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/map/" + file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto message = decode_message(*embedded_message_template(), bytes);
    return message ? (*message)["blocks"] : Json();
}

// The same blocks and fields, in the shape a real viewer's request has.
void expect_same_shape(const Json& ours, const Json& theirs) {
    // Equal counts plus the containment check below mean the block names match exactly. Fields are
    // checked one way only, in the first instance of each block: every field of the recording must
    // be in ours, and values are not compared. ASSERT leaves just this helper, so the calling test
    // goes on.
    ASSERT_EQ(ours.size(), theirs.size());
    for (auto& [block, instances] : theirs.items()) {
        ASSERT_TRUE(ours.contains(block)) << block;
        ASSERT_EQ(ours[block].size(), instances.size()) << block;
        for (auto& [field, value] : instances[0].items()) EXPECT_TRUE(ours[block][0].contains(field)) << block << "." << field;
    }
}

TEST(MapCommands, TeleportLocationRequest) {
    struct Row {
        Json args;
        std::string handle;
    };
    // The handle holds the region's corner in metres, 256 per grid square, with X in the upper 32
    // bits: 1000 * 256 << 32 is 1000 << 40, and 1001 * 256 is 1001 << 8. In the second row the
    // negative gridX counts as 0 in the handle, leaving just 1000 * 256 = 256000.
    const Row rows[] = {
        {{{"gridX", 1000}, {"gridY", 1001}, {"x", 128}, {"y", 64}, {"z", 30}}, std::to_string((1000ull << 40) | (1001ull << 8))},
        {{{"gridX", -3}, {"gridY", 1000}, {"x", 1.5}, {"y", 2}, {"z", 3}, {"regionName", "  East Side  "}}, std::to_string(1000ull * 256)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.dump());
        RecordingSession r;
        auto out = call(r, "sl_teleport_to", row.args);
        // The answer echoes the arguments as given, so gridX stays -3 even though the handle
        // treats it as 0. regionName is left out of the answer.
        Json expected = row.args;
        expected.erase("regionName");
        expected["ok"] = true;
        EXPECT_EQ(out.value, expected);
        Sent sent = only(r, "TeleportLocationRequest");
        EXPECT_TRUE(sent.reliable);
        const Json& info = sent.blocks["Info"][0];
        EXPECT_EQ(info["RegionHandle"], row.handle);
        const double x = row.args["x"], y = row.args["y"], z = row.args["z"];
        EXPECT_EQ(info["Position"], (Json{x, y, z}));
        // LookAt is a point one metre along X from the landing position, so 128, 64, 30 looks at
        // 129, 64, 30.
        EXPECT_EQ(info["LookAt"], (Json{x + 1, y, z}));
        EXPECT_EQ(sent.blocks["AgentData"][0], (Json{{"AgentID", kAgent}, {"SessionID", kSession}}));
        expect_same_shape(sent.blocks, recorded_blocks("out_001_TeleportLocationRequest.bin"));
        Json target;
        // The target is copied out inside with_state and compared afterwards. An unset target
        // becomes null, so a missing one shows up as a plain mismatch.
        r.circuit->with_state([&](CircuitState& s) { target = s.teleport_target.value_or(nullptr); });
        Json stored{{"gridX", row.args["gridX"]}, {"gridY", row.args["gridY"]}, {"x", x}, {"y", y}, {"z", z}};
        // The stored name is trimmed, and the key exists only when the caller gave a name.
        if (row.args.contains("regionName")) stored["regionName"] = "East Side";
        EXPECT_EQ(target, stored);
    }
}

TEST(MapCommands, ArgumentsAndSessionComeFirst) {
    RecordingSession r;
    struct Row {
        const char* command;
        Json args;
        const char* key;  // named in the argument error
    };
    // The session is still active here, so each refusal must come from the arguments. Fractions
    // are refused for grid squares, as are strings for numbers, numbers for names and strings for
    // booleans; nothing is converted.
    const Row rows[] = {
        {"sl_teleport_to", {{"gridX", 1000.5}, {"gridY", 1}, {"x", 1}, {"y", 1}, {"z", 1}}, "gridX"},
        {"sl_teleport_to", {{"gridX", 1}, {"gridY", 1}, {"x", 1}, {"y", "1"}, {"z", 1}}, "y"},
        {"sl_request_map_items", {{"itemType", 6}, {"gridX", 1000.5}, {"gridY", 1}}, "gridX"},
        {"sl_request_map_name", {{"name", 5}}, "name"},
        {"sl_accept_teleport_offer", {{"lureId", kAgent}, {"godlike", "yes"}}, "godlike"},
        {"sl_teleport_landmark", Json::object(), "assetId"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        auto out = call(r, row.command, row.args);
        EXPECT_FALSE(out.ok);
        EXPECT_NE(out.error.find(row.key), std::string::npos) << out.error;
    }
    // With the arguments now valid, the missing session is the only reason left to refuse. One
    // argument object serves all four commands, so it also shows that keys a command does not use
    // cause no argument error.
    r.app->set_current_session(std::nullopt);
    for (const char* command : {"sl_teleport_home", "sl_teleport_cancel", "sl_request_map_agents", "sl_teleport_to_agent"}) {
        Json args{{"gridX", 1}, {"gridY", 1}, {"agentId", kAgent}};
        EXPECT_EQ(call(r, command, args).error, "No active session") << command;
    }
    // Nothing is cleared in between, so this covers both the argument refusals and the session
    // refusals.
    EXPECT_TRUE(r.sent().empty());
}

TEST(MapCommands, HomeLandmarkAndCancel) {
    RecordingSession r;
    // A target left by an earlier teleport, put here so the check after the home request can show
    // that going home drops it.
    r.circuit->set_teleport_target(Json{{"gridX", 1}, {"gridY", 2}});
    EXPECT_EQ(call(r, "sl_teleport_home", Json::object()).value, (Json{{"ok", true}}));
    Sent home = only(r, "TeleportLandmarkRequest");
    // Going home is a landmark teleport with the nil id, sent as a single Info block that carries
    // the agent and session itself.
    EXPECT_EQ(home.blocks, (Json{{"Info", {{{"AgentID", kAgent}, {"SessionID", kSession}, {"LandmarkID", kNilId}}}}}));
    expect_same_shape(home.blocks, recorded_blocks("out_008_TeleportLandmarkRequest.bin"));
    r.circuit->with_state([](CircuitState& s) { EXPECT_FALSE(s.teleport_target); });

    struct Row {
        Json target;
        bool kept;
    };
    // A target is kept only when gridX and gridY are both integers; it is then stored whole, with
    // extra keys such as regionName and without demanding y or z. A fractional or string square
    // does not fail the command: the teleport still goes out, just with no target.
    const Row rows[] = {
        {{{"gridX", 997}, {"gridY", 998}, {"x", 1}, {"regionName", "Far"}}, true},
        {{{"gridX", 997.5}, {"gridY", 998}}, false},
        {{{"gridX", "997"}, {"gridY", 998}}, false},
        {nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target.dump());
        r.clear();
        r.circuit->with_state([](CircuitState& s) {
            // An object and an old target are planted so that both outcomes are visible. A kept
            // target replaces the old one and empties the object table at once; otherwise the old
            // target is cleared and the object stays.
            s.objects.table.objects[7] = ObjectEntry{};
            s.teleport_target = Json{{"gridX", 1}, {"gridY", 1}};
        });
        // Padding and capitals are deliberate: the id must go out trimmed and in lower case.
        Json args{{"assetId", "  5F1E0000-0000-4000-8000-00000000AAAA "}};
        // The null row leaves the key out altogether, so it tests a call without a target.
        if (!row.target.is_null()) args["target"] = row.target;
        EXPECT_EQ(call(r, "sl_teleport_landmark", args).value, (Json{{"ok", true}}));
        EXPECT_EQ(only(r, "TeleportLandmarkRequest").blocks["Info"][0]["LandmarkID"], "5f1e0000-0000-4000-8000-00000000aaaa");
        r.circuit->with_state([&](CircuitState& s) {
            EXPECT_EQ(s.teleport_target.value_or(nullptr), row.kept ? row.target : Json(nullptr));
            EXPECT_EQ(s.objects.table.objects.empty(), row.kept);
        });
    }
    // The nil id is well formed but still refused here, because on the wire it would mean home,
    // which has its own command.
    for (const char* bad : {"", "abc", "00000000-0000-0000-0000-000000000000"}) {
        r.clear();
        EXPECT_EQ(call(r, "sl_teleport_landmark", Json{{"assetId", bad}}).error, "Not a landmark") << bad;
        EXPECT_TRUE(r.named("TeleportLandmarkRequest").empty());
    }

    r.clear();
    EXPECT_EQ(call(r, "sl_teleport_cancel", Json::object()).value, (Json{{"ok", true}}));
    EXPECT_EQ(only(r, "TeleportCancel").blocks, (Json{{"Info", {{{"AgentID", kAgent}, {"SessionID", kSession}}}}}));
}

TEST(MapCommands, AcceptingAnOfferRefusesWhatIsNoLure) {
    struct Row {
        const char* lure;
        Json godlike;
        std::optional<std::uint32_t> flags;  // none: refused
    };
    // Leaving godlike out and passing false give the same flags, 4; true gives 2308, which is 4
    // plus 2304. The first three ids are one lure in different spellings, so all must reach the
    // wire in the same trimmed, lower-case form.
    const Row rows[] = {
        {"5f1e0000-0000-4000-8000-000000000001", nullptr, 4u},
        {"5F1E0000-0000-4000-8000-000000000001", false, 4u},
        {" 5f1e0000-0000-4000-8000-000000000001 ", true, 2308u},
        {"abc", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"00000000-0000-0000-0000-000000000000", nullptr, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lure);
        RecordingSession r;
        r.circuit->set_teleport_target(Json{{"gridX", 1}, {"gridY", 2}});
        Json args{{"lureId", row.lure}};
        if (!row.godlike.is_null()) args["godlike"] = row.godlike;
        auto out = call(r, "sl_accept_teleport_offer", args);
        if (!row.flags) {
            EXPECT_EQ(out.error, "No offer");
            EXPECT_TRUE(r.sent().empty());
            continue;
        }
        EXPECT_EQ(out.value, (Json{{"ok", true}}));
        Sent lure = only(r, "TeleportLureRequest");
        EXPECT_TRUE(lure.reliable);
        EXPECT_EQ(lure.blocks["Info"][0], (Json{{"AgentID", kAgent}, {"SessionID", kSession},
                                                {"LureID", "5f1e0000-0000-4000-8000-000000000001"}, {"TeleportFlags", *row.flags}}));
        EXPECT_TRUE(r.named("AgentUpdate").empty());  // standing: no stand-up of its own
        // The target set before the call belonged to another teleport, so an accepted offer must
        // not leave it in place.
        r.circuit->with_state([](CircuitState& s) { EXPECT_FALSE(s.teleport_target); });
    }
}

TEST(MapCommands, ASeatedAvatarStandsUpBeforeTheTeleportLeaves) {
    RecordingSession r;
    r.circuit->set_seated(true);
    // The longer limit leaves room for the stand-up and the pause that follow before the request
    // is sent and the command answers.
    auto out = call(r, "sl_accept_teleport_offer", Json{{"lureId", "5f1e0000-0000-4000-8000-000000000001"}}, 10000);
    EXPECT_TRUE(out.ok) << out.error;
    Sent lure = only(r, "TeleportLureRequest");
    std::uint64_t last_stand = 0;
    // Keeps the time of the last update carrying the stand-up flag, as later matches overwrite
    // earlier ones.
    for (const Sent& s : r.named("AgentUpdate"))
        if (s.control_flags() & STAND_UP) last_stand = s.at;
    // Without this, a run that never sent a stand-up would leave last_stand at 0 and the next
    // check could pass on the elapsed time alone.
    ASSERT_GT(last_stand, 0u);
    // The pause counts from the last stand-up: if that went out at 200, the lure request may leave
    // at 1700 at the earliest.
    EXPECT_GE(lure.at, last_stand + 1500);
}

TEST(MapCommands, MapRequests) {
    RecordingSession r;
    const std::string handle = std::to_string((1000ull << 40) | (1000ull << 8));
    struct Row {
        const char* command;
        Json args;
        const char* message;
        Json data;  // the request's second block
        bool reliable;
    };
    // Item type 6 is asked for one region, so its handle is filled in; type 7 sends handle 0
    // whatever square was given. The agents command is the type 6 request under another name, and
    // it too counts a negative gridX as 0. Item requests go reliably, block and name requests do
    // not. Names travel as base64 of the text plus a NUL, so an empty name is still one byte.
    const Row rows[] = {
        {"sl_request_map_items", {{"itemType", 7}, {"gridX", 1000}, {"gridY", 1000}}, "MapItemRequest",
         {{"RequestData", {{{"ItemType", 7}, {"RegionHandle", "0"}}}}}, true},
        {"sl_request_map_items", {{"itemType", 6}, {"gridX", 1000}, {"gridY", 1000}}, "MapItemRequest",
         {{"RequestData", {{{"ItemType", 6}, {"RegionHandle", handle}}}}}, true},
        {"sl_request_map_agents", {{"gridX", 1000}, {"gridY", 1000}}, "MapItemRequest",
         {{"RequestData", {{{"ItemType", 6}, {"RegionHandle", handle}}}}}, true},
        {"sl_request_map_agents", {{"gridX", -3}, {"gridY", 1000}}, "MapItemRequest",
         {{"RequestData", {{{"ItemType", 6}, {"RegionHandle", std::to_string(1000ull * 256)}}}}}, true},
        {"sl_request_map_area", {{"minX", 997}, {"minY", 998}, {"maxX", 1003}, {"maxY", 1004}}, "MapBlockRequest",
         {{"PositionData", {{{"MinX", 997}, {"MaxX", 1003}, {"MinY", 998}, {"MaxY", 1004}}}}}, false},
        // Values the 16-bit fields cannot hold go out as their low bits, unchecked against each other.
        {"sl_request_map_area", {{"minX", -2}, {"minY", 997}, {"maxX", 4}, {"maxY", 1003}}, "MapBlockRequest",
         {{"PositionData", {{{"MinX", 65534}, {"MaxX", 4}, {"MinY", 997}, {"MaxY", 1003}}}}}, false},
        {"sl_request_map_area", {{"minX", 9}, {"minY", 0}, {"maxX", 65536}, {"maxY", 1}}, "MapBlockRequest",
         {{"PositionData", {{{"MinX", 9}, {"MaxX", 0}, {"MinY", 0}, {"MaxY", 1}}}}}, false},
        {"sl_request_map_name", {{"name", ""}}, "MapNameRequest", {{"NameData", {{{"Name", base64_encode(std::string(1, '\0'))}}}}}, false},
        {"sl_request_map_name", {{"name", "Moss Bank"}}, "MapNameRequest",
         {{"NameData", {{{"Name", base64_encode(std::string("Moss Bank") + '\0')}}}}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.dump());
        r.clear();
        EXPECT_EQ(call(r, row.command, row.args).value, (Json{{"ok", true}}));
        Sent sent = only(r, row.message);
        EXPECT_EQ(sent.reliable, row.reliable);
        Json expected = row.data;
        // This agent block is the same in all these requests. Comparing the whole body also
        // catches any extra block or field.
        expected["AgentData"] = Json::array(
            {{{"AgentID", kAgent}, {"SessionID", kSession}, {"Flags", 2}, {"EstateID", 0}, {"Godlike", false}}});
        EXPECT_EQ(sent.blocks, expected);
    }
    for (const char* file : {"out_003_MapBlockRequest.bin", "out_005_MapNameRequest.bin", "out_007_MapItemRequest.bin"}) {
        const Json theirs = recorded_blocks(file);
        EXPECT_TRUE(theirs.contains("AgentData") && theirs["AgentData"][0].contains("Godlike")) << file;
    }

    // A name that would not fit the one-byte length is cut on a character boundary, NUL kept.
    r.clear();
    // The text is 257 bytes. A length of 255 less the NUL leaves 254, which would fall between the
    // two bytes of the accented letter, so the cut backs up to 253. The closing "bb" is a separate
    // literal because b is a hex digit and would be read as part of the escape.
    const std::string long_name = std::string(253, 'a') + "\xC3\xA9" + "bb";
    call(r, "sl_request_map_name", Json{{"name", long_name}});
    auto sent_name = base64_decode(only(r, "MapNameRequest").blocks["NameData"][0]["Name"].get<std::string>());
    ASSERT_TRUE(sent_name);
    EXPECT_EQ(*sent_name, std::string(253, 'a') + '\0');

}

TEST(MapCommands, TeleportToAResidentInTheRegion) {
    RecordingSession r;
    // Resets what the command reads for each row: the avatar's own position, the region's square
    // and name, and one resident's coarse position. It leaves the object table alone, which is
    // filled separately.
    auto place = [&](std::optional<Vec3d> own, std::array<float, 3> coarse, std::pair<std::uint64_t, std::uint64_t> grid,
                     std::string region) {
        r.circuit->with_state([&](CircuitState& s) {
            s.position = own;
            s.region_grid = grid;
            s.region_name = region;
            s.avatar.avatar_positions.clear();
            s.avatar.avatar_positions["5f1e0000-0000-4000-8000-0000000000bb"] = coarse;
        });
    };
    struct Row {
        const char* id;
        std::optional<Vec3d> own;
        std::array<float, 3> coarse;
        std::pair<std::uint64_t, std::uint64_t> grid;
        const char* region;
        Json answer;  // or the error text
    };
    // Height comes from the coarse position if it is not 0, then from the avatar's own height (42
    // in the second row), then from a default of 25. Ids are matched in any case, and in braces
    // without dashes. Empty, nil and unlisted ids get the same refusal, and a square of 0, 0
    // counts as an unknown location.
    const Row rows[] = {
        {"5f1e0000-0000-4000-8000-0000000000bb", std::nullopt, {10, 20, 30}, {1000, 1000}, "Mossbank",
         {{"ok", true}, {"x", 10.0}, {"y", 20.0}, {"z", 30.0}, {"regionName", "Mossbank"}}},
        {"5F1E0000-0000-4000-8000-0000000000BB", Vec3d{1, 1, 42}, {10, 20, 0}, {1000, 1000}, "",
         {{"ok", true}, {"x", 10.0}, {"y", 20.0}, {"z", 42.0}, {"regionName", ""}}},
        {"{5f1e0000000040008000" "0000000000bb}", std::nullopt, {10, 20, 0}, {1000, 1000}, "Mossbank",
         {{"ok", true}, {"x", 10.0}, {"y", 20.0}, {"z", 25.0}, {"regionName", "Mossbank"}}},
        {"", std::nullopt, {10, 20, 0}, {1000, 1000}, "Mossbank", "No known position for that resident yet."},
        {"00000000-0000-0000-0000-000000000000", std::nullopt, {10, 20, 0}, {1000, 1000}, "Mossbank",
         "No known position for that resident yet."},
        {"5f1e0000-0000-4000-8000-0000000000cc", std::nullopt, {10, 20, 0}, {1000, 1000}, "Mossbank",
         "No known position for that resident yet."},
        {"5f1e0000-0000-4000-8000-0000000000bb", std::nullopt, {10, 20, 0}, {0, 0}, "Mossbank",
         "The region location isn't known yet."},
        // Described by the region: its object, seated on a prim at 100,100,20, is exact.
        {"5f1e0000-0000-4000-8000-0000000000dd", std::nullopt, {10, 20, 0}, {1000, 1000}, "Mossbank",
         {{"ok", true}, {"x", 101.0}, {"y", 102.0}, {"z", 23.0}, {"regionName", "Mossbank"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        r.clear();
        place(row.own, row.coarse, row.grid, row.region);
        // Planted for every row, though only the last one names this avatar. It has no coarse
        // position, so its place must come from the objects: the seat at 100, 100, 20 plus the
        // offset 1, 2, 3 gives 101, 102, 23.
        r.circuit->with_state([](CircuitState& s) {
            s.objects.table.objects[3] = ObjectEntry{};
            ObjectEntry seat{};
            seat.local_id = 7;
            seat.pcode = 9;
            seat.position = {100, 100, 20};
            ObjectEntry avatar{};
            avatar.local_id = 8;
            avatar.parent_id = 7;
            avatar.pcode = 47;
            avatar.id = parse_uuid_bytes("5f1e0000-0000-4000-8000-0000000000dd");
            avatar.position = {1, 2, 3};
            s.objects.table.objects[7] = seat;
            s.objects.table.objects[8] = avatar;
        });
        auto out = call(r, "sl_teleport_to_agent", Json{{"agentId", row.id}});
        if (row.answer.is_string()) {
            EXPECT_EQ(out.error, row.answer.get<std::string>());
            EXPECT_TRUE(r.sent().empty());
            continue;
        }
        EXPECT_EQ(out.value, row.answer);
        Sent sent = only(r, "TeleportLocationRequest");
        EXPECT_EQ(sent.blocks["Info"][0]["RegionHandle"], std::to_string((1000ull << 40) | (1000ull << 8)));
        r.circuit->with_state([&](CircuitState& s) {
            EXPECT_FALSE(s.objects.table.objects.empty());  // the region's own square keeps its objects
            // An empty region name is still returned in the answer but is left out of the stored
            // target.
            EXPECT_EQ(s.teleport_target->contains("regionName"), std::string(row.region) != "");
        });
    }
}

TEST(MapCommands, ResetForRegionChange) {
    RecordingSession r;
    r.circuit->with_state([](CircuitState& s) {
        s.region_grid = {1000, 1000};
        s.objects.table.objects[3] = ObjectEntry{};
        s.objects.table.objects[4] = ObjectEntry{};
    });
    // The same square is no change of region, so both objects must survive.
    r.circuit->reset_objects_for_region_change(1000, 1000);
    r.circuit->with_state([](CircuitState& s) { EXPECT_EQ(s.objects.table.objects.size(), 2u); });
    r.circuit->reset_objects_for_region_change(1001, 1000);
    r.circuit->with_state([](CircuitState& s) {
        // Moving to another square empties the table but remembers the dropped ids, together with
        // the square they came from rather than the new one.
        EXPECT_TRUE(s.objects.table.objects.empty());
        std::vector<std::uint32_t> stale = s.objects.stale_ids;
        // Sorted so the check does not depend on the order in which the table gave up its ids.
        std::sort(stale.begin(), stale.end());
        EXPECT_EQ(stale, (std::vector<std::uint32_t>{3, 4}));
        EXPECT_EQ(s.objects.stale_grid, (std::pair<std::uint64_t, std::uint64_t>{1000, 1000}));
    });
}

}  // namespace
}  // namespace zoph
