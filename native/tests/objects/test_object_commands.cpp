// The object commands on a recording circuit: argument and session checks, every message body
// field by field as the codec writes it, the paced re-requests and property passes on the
// manual clock, and the costs-and-media command against a local HTTP server.
#include <gtest/gtest.h>

#include <future>

#include "avatar/avatar_recording.hpp"
#include "bridge/objects/objects.hpp"
#include "commands/dispatch.hpp"
#include "objects/objects_fixture.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

using testing::RecordingSession;
using testing::Sent;

// These two must equal the ids of the session that RecordingSession sets up: the commands take
// agent and session from there, and the message bodies below are compared with these strings.
constexpr const char* kAgent = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSess = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// Lower case with dashes is the form expected in outgoing messages, whichever spelling a command
// was given.
constexpr const char* kObject = "5f1e0000-0000-4000-8000-000000000001";

// Runs one command to its answer. Each turn waits up to 1 ms of real time for the callback, then
// moves the manual clock 1 ms, so both real HTTP replies and work paced on the manual clock can
// finish. limit_ms therefore counts manual steps, not wall time. The promise is shared because the
// callback has to be copyable and a promise is not.
CommandResult call(RecordingSession& r, const std::string& name, Json args, std::uint64_t limit_ms = 10000) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatch_command(name, std::move(args), [promise](const CommandResult& c) { promise->set_value(c); }));
    for (std::uint64_t t = 0; future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && t < limit_ms; ++t) r.advance(1);
    return future.get();
}

// A failed decode turns into "?", which cannot equal an expected description because those all end
// in NUL, so bad base64 shows up as a mismatch.
std::string unbase64(const Json& v) { return base64_decode(v.get<std::string>()).value_or("?"); }

TEST(ObjectCommands, ArgumentsSessionsAndIds) {
    RecordingSession r;
    struct Row {
        const char* command;
        Json args;
        std::string error;  // empty: answered ok; "args": the command layer's argument error
    };
    // Shared by the three amounts outside the range: 0, -5 and 2147483648. That last one gets past
    // argument parsing, so the amount is read wider than 32 bits and the limit is checked
    // afterwards.
    const std::string range = "L$ amount must be between 1 and 2147483647";
    // The rows sit on the edges. Local id 4294967295 is the largest 32-bit value and passes, while
    // 4294967296 already fails as an argument. 3.0 and 5.0 are refused although they are whole
    // numbers. Zero is "No object" for select and return but accepted by touch. Object ids may be
    // upper case or lack dashes, a nil id counts as no object, and a null objectName is taken as
    // if absent.
    const Row rows[] = {
        {"sl_object_select", {{"localId", 0}}, "No object"},
        {"sl_object_return", {{"localId", 0}}, "No object"},
        {"sl_object_delete", {{"localId", 4294967295u}}, ""},
        {"sl_object_touch", {{"localId", 0}}, ""},
        {"sl_object_select", {{"localId", 4294967296u}}, "args"},
        {"sl_object_select", {{"localId", -1}}, "args"},
        {"sl_object_return", {{"localId", 3.0}}, "args"},
        {"sl_object_delete", {{"localId", "3"}}, "args"},
        {"sl_object_touch", Json::object(), "args"},
        {"sl_object_details", {{"objectId", ""}}, "No object"},
        {"sl_object_details", {{"objectId", "00000000-0000-0000-0000-000000000000"}}, "No object"},
        {"sl_object_details", {{"objectId", "abc"}}, "No object"},
        {"sl_object_details", {{"objectId", "5F1E0000-0000-4000-8000-000000000001"}}, ""},
        {"sl_object_details", {{"objectId", "5f1e0000000040008000000000000001"}}, ""},
        {"sl_request_pay_price", {{"objectId", "00000000000000000000000000000000"}}, "No object"},
        {"sl_object_pay", {{"objectId", kObject}, {"amount", 0}}, range},
        {"sl_object_pay", {{"objectId", kObject}, {"amount", -5}}, range},
        {"sl_object_pay", {{"objectId", kObject}, {"amount", 2147483648LL}}, range},
        {"sl_object_pay", {{"objectId", kObject}, {"amount", 5.0}}, "args"},
        {"sl_object_pay", {{"objectId", "not-an-id"}, {"amount", 5}}, "No object"},
        {"sl_object_pay", {{"objectId", kObject}, {"amount", 2147483647}, {"objectName", nullptr}}, ""},
        {"sl_object_scan", Json::object(), "args"},
        {"sl_object_scan", {{"enable", "yes"}}, "args"},
        {"sl_nearby_objects", {{"includePhysical", 1}}, "args"},
        {"sl_object_extra", {{"objectId", ""}}, "No object"},
    };
    for (const Row& row : rows) {
        // All rows share the same assertions, so the trace is what tells which command and
        // arguments failed.
        SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
        auto out = call(r, row.command, row.args);
        if (row.error.empty()) {
            EXPECT_TRUE(out.ok) << out.error;
        } else if (row.error == "args") {
            EXPECT_FALSE(out.ok);
            // Matched as a substring, so the rest of the argument error may change freely; the
            // other errors are compared whole.
            EXPECT_NE(out.error.find("invalid args"), std::string::npos) << out.error;
        } else {
            EXPECT_EQ(out.error, row.error);
        }
    }
    // Of the six payment rows just the one for 2147483647 may reach the circuit. A refused payment
    // must send nothing.
    EXPECT_TRUE(r.named("MoneyTransferRequest").size() == 1);

    // Without a session the answers show the order of checks. Return looks at the local id first,
    // so 0 is still "No object" and 5 gets as far as the session check. The others look for the
    // session first: select with 0, and pay with both a bad id and a bad amount, report the
    // missing session.
    r.app->set_current_session(std::nullopt);
    EXPECT_EQ(call(r, "sl_object_select", {{"localId", 0}}).error, "No active session");
    EXPECT_EQ(call(r, "sl_object_return", {{"localId", 0}}).error, "No object");
    EXPECT_EQ(call(r, "sl_object_return", {{"localId", 5}}).error, "No active session");
    EXPECT_EQ(call(r, "sl_object_details", {{"objectId", ""}}).error, "No active session");
    EXPECT_EQ(call(r, "sl_object_pay", {{"objectId", ""}, {"amount", 0}}).error, "No active session");
    EXPECT_EQ(call(r, "sl_object_scan", {{"enable", false}}).error, "No active session");
    EXPECT_EQ(call(r, "sl_nearby_objects", Json::object()).error, "No active session");
}

// Six commands make eight messages, because select is followed by a deselect and touch by a
// release. The recorder keeps them in sending order, and the indexes 0 to 7 below rely on it.
TEST(ObjectCommands, MessageBodiesAsTheCodecWritesThem) {
    RecordingSession r;
    const Json agent = Json::array({{{"AgentID", kAgent}, {"SessionID", kSess}}});
    ASSERT_TRUE(call(r, "sl_object_select", {{"localId", 7}}).ok);
    ASSERT_TRUE(call(r, "sl_object_return", {{"localId", 8}}).ok);
    ASSERT_TRUE(call(r, "sl_object_delete", {{"localId", 9}}).ok);
    ASSERT_TRUE(call(r, "sl_object_touch", {{"localId", 10}}).ok);
    // Given in upper case on purpose: the message checked at index 6 must carry the lower-case
    // form.
    ASSERT_TRUE(call(r, "sl_object_details", {{"objectId", "5F1E0000-0000-4000-8000-000000000001"}}).ok);
    ASSERT_TRUE(call(r, "sl_request_pay_price", {{"objectId", kObject}}).ok);
    const std::vector<Sent> sent = r.sent();
    std::vector<std::string> names;
    for (const Sent& s : sent) {
        names.push_back(s.name);
        EXPECT_TRUE(s.reliable) << s.name;
    }
    // An ASSERT, since the indexed checks below would read past the end if a message were missing.
    ASSERT_EQ(names, (std::vector<std::string>{"ObjectSelect", "ObjectDeselect", "DeRezObject", "ObjectDelete", "ObjectGrab",
                                               "ObjectDeGrab", "RequestObjectPropertiesFamily", "RequestPayPrice"}));
    // Comparing the whole body also catches an extra block or field, which a check of single
    // fields would let through.
    EXPECT_EQ(sent[0].blocks, (Json{{"AgentData", agent}, {"ObjectData", Json::array({{{"ObjectLocalID", 7}}})}}));
    EXPECT_EQ(sent[1].blocks, sent[0].blocks);
    EXPECT_EQ(sent[2].blocks["AgentBlock"][0],
              (Json{{"GroupID", kNilId}, {"Destination", 9}, {"DestinationID", kNilId}, {"TransactionID", kNilId},
                    {"PacketCount", 1}, {"PacketNumber", 0}}));
    EXPECT_EQ(sent[2].blocks["ObjectData"], (Json::array({{{"ObjectLocalID", 8}}})));
    EXPECT_EQ(sent[3].blocks["AgentData"][0]["Force"], false);
    // Grab and release must carry this same surface block; their ObjectData differs, as the
    // release has no GrabOffset.
    const Json surface{{"UVCoord", {-1.0, -1.0, 0.0}}, {"STCoord", {-1.0, -1.0, 0.0}}, {"FaceIndex", -1},
                       {"Position", {0.0, 0.0, 0.0}}, {"Normal", {0.0, 0.0, 0.0}}, {"Binormal", {0.0, 0.0, 0.0}}};
    EXPECT_EQ(sent[4].blocks["ObjectData"][0], (Json{{"LocalID", 10}, {"GrabOffset", {0.0, 0.0, 0.0}}}));
    EXPECT_EQ(sent[4].blocks["SurfaceInfo"], Json::array({surface}));
    EXPECT_EQ(sent[5].blocks["ObjectData"][0], (Json{{"LocalID", 10}}));
    EXPECT_EQ(sent[5].blocks["SurfaceInfo"], Json::array({surface}));
    EXPECT_EQ(sent[6].blocks["ObjectData"][0], (Json{{"RequestFlags", 0}, {"ObjectID", kObject}}));
    EXPECT_EQ(sent[7].blocks, (Json{{"ObjectData", Json::array({{{"ObjectID", kObject}}})}}));

    // The payment: TransactionType 5008, the name cut to 254 bytes on a character boundary, then NUL.
    const std::string euro = "\xE2\x82\xAC";
    struct Name {
        std::string name;
        std::string sent;
    };
    // The last row is the character boundary case: 252 bytes plus a 3-byte character make 255. A
    // plain cut at 254 would keep two bytes of that character, so all of it goes and 252 bytes
    // plus NUL remain. The NUL is appended as a char because a string literal would lose it.
    const Name names_table[] = {
        {"", std::string(1, '\0')},
        {std::string(253, 'a'), std::string(253, 'a') + '\0'},
        {std::string(254, 'a'), std::string(254, 'a') + '\0'},
        {std::string(255, 'a'), std::string(254, 'a') + '\0'},
        {std::string(252, 'a') + euro, std::string(252, 'a') + '\0'},
    };
    for (const Name& n : names_table) {
        SCOPED_TRACE(n.name.size());
        // Drops the previous row's payment, so the count of one and index 0 below refer to this
        // row.
        r.clear();
        auto paid = call(r, "sl_object_pay", {{"objectId", kObject}, {"amount", 10}, {"objectName", n.name}});
        EXPECT_EQ(paid.value, (Json{{"ok", true}, {"amount", 10}}));
        ASSERT_EQ(r.named("MoneyTransferRequest").size(), 1u);
        const Json money = r.named("MoneyTransferRequest")[0].blocks["MoneyData"][0];
        EXPECT_EQ(unbase64(money["Description"]), n.sent);
        EXPECT_EQ(money["SourceID"], kAgent);
        EXPECT_EQ(money["DestID"], kObject);
        EXPECT_EQ(money["Amount"], 10);
        EXPECT_EQ(money["TransactionType"], 5008);
        EXPECT_EQ(money["Flags"], 0);
    }
}

// A table of prims within range without properties, around the agent's stored position.
void fill(RecordingSession& r, std::uint32_t count, bool with_entries = true) {
    // Prim i stands i % 10 metres from the agent, so all lie within 9 m and multiples of 10 are at
    // distance zero. Without entries the ids go into cached_ids alone, which makes them cache
    // misses: known to the cache but absent from the table.
    r.circuit->with_state([&](CircuitState& s) {
        s.position = Vec3d{128, 128, 25};
        for (std::uint32_t i = 1; i <= count; ++i) {
            if (with_entries) testing::put(s, i, 0, {128.0f + static_cast<float>(i % 10), 128, 25});
            else s.objects.table.cached_ids.insert(i);
        }
    });
}

// One number per message, in sending order, so a test can check how ids were split: 130 ids in
// batches of 64 give 64, 64, 2.
std::vector<std::size_t> batch_sizes(const std::vector<Sent>& sent) {
    std::vector<std::size_t> out;
    for (const Sent& s : sent) out.push_back(s.blocks["ObjectData"].size());
    return out;
}

TEST(ObjectRefresh, CacheMissesInThreeRoundsApart) {
    RecordingSession r;
    fill(r, 450, false);
    const bool interest = r.run(rerequest_cached_objects(r.circuit, kAgent, kSess));
    EXPECT_FALSE(interest);  // no InterestList capability
    const auto sent = r.named("RequestMultipleObjects");
    // 450 ids at 200 a message make 200, 200, 50, and nothing answers, so all three rounds ask for
    // the full set. Indexes 0, 3 and 6 open the rounds.
    ASSERT_EQ(batch_sizes(sent), (std::vector<std::size_t>{200, 200, 50, 200, 200, 50, 200, 200, 50}));
    // Rounds 1500 ms apart on the manual clock (a datagram is stamped when the recorder reads it,
    // which may be a step after it left).
    for (std::size_t i : {3u, 6u}) {
        EXPECT_GE(sent[i].at - sent[i - 3].at, 1490u);
        EXPECT_LE(sent[i].at - sent[i - 3].at, 1600u);
    }
    EXPECT_EQ(sent[0].blocks["ObjectData"][0], (Json{{"CacheMissType", 0}, {"ID", 1}}));
    EXPECT_EQ(r.named("AgentUpdate").size(), 2u);  // the control pulse first

    // A parent the table lacks is asked for once a round, however many children name it.
    RecordingSession quiet;
    // Both children name parent 77, and this circuit has no cached ids, so the requests come from
    // the missing parent alone.
    quiet.circuit->with_state([](CircuitState& s) {
        testing::put(s, 1, 77, {0, 0, 0});
        testing::put(s, 2, 77, {0, 0, 0});
    });
    quiet.run(rerequest_cached_objects(quiet.circuit, kAgent, kSess));
    const auto asked = quiet.named("RequestMultipleObjects");
    ASSERT_EQ(asked.size(), 3u);  // one per round: the parent never comes
    EXPECT_EQ(asked[0].blocks["ObjectData"], (Json::array({{{"CacheMissType", 0}, {"ID", 77}}})));
}

TEST(ObjectRefresh, PropertyPassesNearestFirstAndSuperseded) {
    RecordingSession r;
    fill(r, 130);
    // fetch_add returns the old value, so adding 1 gives the number the counter now holds. The
    // task goes on while its number and the counter agree.
    const std::uint64_t g = r.circuit->nearby_queries.fetch_add(1) + 1;
    r.run(request_object_properties(r.circuit, kAgent, kSess, g, 32));
    const auto selects = r.named("ObjectSelect");
    // No answer comes: what is still unnamed is asked again, three more times, 2 s apart.
    const std::vector<std::size_t> pass{64, 64, 2};
    std::vector<std::size_t> rounds;
    // The first pass and three repeats make twelve messages, so index 2 ends the first pass and
    // index 3 opens the second.
    for (int i = 0; i < 4; ++i) rounds.insert(rounds.end(), pass.begin(), pass.end());
    EXPECT_EQ(batch_sizes(selects), rounds);
    EXPECT_EQ(batch_sizes(r.named("ObjectDeselect")), rounds);
    ASSERT_EQ(selects.size(), 12u);
    EXPECT_GE(selects[3].at - selects[2].at, 2000u);
    EXPECT_TRUE(r.named("RequestObjectPropertiesFamily").empty());  // every prim was marked by the first stage
    const Json& first = selects[0].blocks["ObjectData"][0];
    // A remainder of 0 means a prim at the agent's own position.
    EXPECT_EQ(first["ObjectLocalID"].get<std::uint32_t>() % 10, 0u);  // the nearest prims first

    // A linkset listed for its prim in range is asked about as a whole: its root 50 m off too.
    RecordingSession arch;
    arch.circuit->with_state([](CircuitState& s) {
        s.position = Vec3d{128, 128, 25};
        testing::put(s, 1, 0, {178, 128, 25});
        // The child stands at 178 - 30 = 148, 20 m from the agent, and already has its properties.
        // It brings the linkset into range, yet the root alone is left to ask about.
        testing::put(s, 2, 1, {-30, 0, 0}).have_props = true;
    });
    const std::uint64_t ga = arch.circuit->nearby_queries.fetch_add(1) + 1;
    arch.run(request_object_properties(arch.circuit, kAgent, kSess, ga, 32));
    const auto asked = arch.named("ObjectSelect");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].blocks["ObjectData"], (Json::array({{{"ObjectLocalID", 1}}})));

    // Asked 29999 ms ago: not again; 30000 ms ago: again.
    ObjectEntry e;
    e.props_requested = true;
    e.props_requested_at_ms = 1'000'000;
    EXPECT_FALSE(needs_properties(e, 1'029'999));
    EXPECT_TRUE(needs_properties(e, 1'030'000));
    // A time before the request must not count as expired; a bare unsigned subtraction would wrap
    // to a huge age here.
    EXPECT_FALSE(needs_properties(e, 999'000));
    e.have_props = true;
    // Once the properties are known, no age makes the entry due again.
    EXPECT_FALSE(needs_properties(e, 2'000'000));

    // A newer query moves the counter: the running task stops at its next check.
    RecordingSession s;
    fill(s, 450);
    const std::uint64_t mine = s.circuit->nearby_queries.fetch_add(1) + 1;
    // Started rather than run, so the counter can move while the task is under way; finish then
    // waits for its end.
    auto task = s.start(request_object_properties(s.circuit, kAgent, kSess, mine, 32));
    s.circuit->nearby_queries.fetch_add(1);
    s.finish(task);
    // A pass takes at most 200 of the 450 prims, 64 + 64 + 64 + 8. It still goes out, but the
    // repeat that would follow does not.
    EXPECT_EQ(batch_sizes(s.named("ObjectSelect")), (std::vector<std::size_t>{64, 64, 64, 8}));  // one pass of 200
}

TEST(ObjectExtra, CostsAndMediaFromTheCapabilities) {
    struct Answer {
        int status;
        std::string body;
    };
    // The handler holds these by reference, so changing them between calls changes what the server
    // answers next.
    Answer cost{200, ""}, media{200, ""};
    testing::LocalHttpServer server([&](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        const Answer& a = std::string(req.target()) == "/cost" ? cost : media;
        testing::write_raw(s, testing::simple_response(a.status, a.body, {}, "application/llsd+xml"));
    });
    RecordingSession r({{"GetObjectCost", server.url("/cost")}, {"ObjectMedia", server.url("/media")}});
    const std::string upper = "5F1E0000-0000-4000-8000-000000000001";
    // The reply names the object in upper case while the command used lower case, so the lookup
    // must ignore case.
    cost.body = "<llsd><map><key>" + upper +
                "</key><map><key>linked_set_resource_cost</key><real>2.5</real><key>resource_cost</key><integer>7</integer>"
                "<key>linked_set_physics_cost</key><real>0.25</real></map></map></llsd>";
    // Four entries yield one item. The undef still takes index 0, so the first map is 1. Its
    // current_url is blank, so home_url is used with its spaces trimmed. The second map repeats
    // that URL and is left out, and the plain string is skipped.
    media.body = "<llsd><map><key>object_media_data</key><array><undef /><map><key>current_url</key><string>  </string>"
                 "<key>home_url</key><string> https://example.org/a </string></map><map><key>current_url</key>"
                 "<string>https://example.org/a</string></map><string>x</string></array></map></llsd>";
    auto out = call(r, "sl_object_extra", {{"objectId", kObject}});
    // Halves round away from zero: land impact 2.5 becomes 3, and physics cost 0.25 becomes 0.3 at
    // one decimal.
    EXPECT_EQ(out.value, (Json{{"ok", true}, {"id", kObject}, {"landImpact", 3.0}, {"objectCost", 7.0}, {"physicsCost", 0.3},
                               {"media", {"1|https://example.org/a"}}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body(), R"(<?xml version="1.0"?><llsd><map><key>object_ids</key><array><uuid>)" + std::string(kObject) +
                                      "</uuid></array></map></llsd>");
    EXPECT_EQ(requests[1].body(), R"(<?xml version="1.0"?><llsd><map><key>verb</key><string>GET</string><key>object_id</key><uuid>)" +
                                      std::string(kObject) + "</uuid></map></llsd>");
    EXPECT_EQ(requests[0].find("X-SecondLife-Session-ID"), requests[0].end());

    // Bad statuses and bodies: no cost keys, an empty media list.
    cost = {500, "oops"};
    media = {404, "<html>gone</html>"};
    // The nil id is accepted here, unlike in sl_object_details, and is echoed back.
    out = call(r, "sl_object_extra", {{"objectId", "00000000-0000-0000-0000-000000000000"}});
    EXPECT_EQ(out.value, (Json{{"ok", true}, {"id", "00000000-0000-0000-0000-000000000000"}, {"media", Json::array()}}));

    Json answer = Json::object();
    // The same rounding below zero, -2.5 to -3, and 1.04 down to 1.0. With no resource_cost in the
    // reply, objectCost is left out rather than set to zero.
    read_object_costs(answer, Json{{kObject, {{"linked_set_resource_cost", -2.5}, {"linked_set_physics_cost", 1.04}}}}, kObject);
    EXPECT_EQ(answer, (Json{{"landImpact", -3.0}, {"physicsCost", 1.0}}));

    RecordingSession bare;
    // Without the capabilities the media key is missing altogether, whereas a failed fetch above
    // gives an empty list.
    EXPECT_EQ(call(bare, "sl_object_extra", {{"objectId", kObject}}).value, (Json{{"ok", true}, {"id", kObject}}));
}

}  // namespace
}  // namespace zoph
