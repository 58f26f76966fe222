// The AgentProfile fetch and notes PUT and the legacy profile requests, against a local HTTP
// server and a loopback socket standing in for the simulator.
#include <gtest/gtest.h>

#include "bridge/names/profile_fetch.hpp"
#include "bridge/names/profile_requests.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "diaglog.hpp"
#include "names/names_test_support.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

namespace http = boost::beast::http;
using namespace testing;

// Written in lower case, so that passing upper(kTarget) shows which functions fold the id and
// which send it as given.
const std::string kTarget = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";

// Fetches one profile per row and checks four things: the command's result, the profile event, the
// group event, and the mark that later suppresses a legacy notes reply. The ids differ between
// rows, which lets the server choose its answer by id and keeps the marks of one row from showing
// up in another.
TEST(AgentProfile, RepliesBecomeProfileAndGroupEvents) {
    // One resident per reply shape; the server answers by the last path segment.
    struct Case {
        const char* what;
        std::string id;
        int status;
        std::string content_type;
        std::string body;
        // If set, the result must carry this error and ok is not looked at. A reply that arrives
        // but cannot be used, such as one about another resident or a JSON array, is no error: it
        // answers false.
        std::string error;     // expected command error
        bool ok;               // the answer's ok when no error
        Json profile;          // expected "avatar-profile" (null: none)
        Json groups;           // expected "avatar-groups" (null: none)
        // Depends on the notes key being in the reply, not on its text: the first row has empty
        // notes and is marked, the other rows have no such key and are not.
        bool marked;           // notes recorded as coming by capability
    };
    // Two digits short of a full id; the lambda below supplies them, padding 1 to "01", so n must
    // stay between 0 and 99.
    const std::string base = "a0000000-0000-4000-8000-0000000000";
    auto id = [&](int n) { return base + (n < 10 ? "0" : "") + std::to_string(n); };
    // Empty strings count as missing, so an empty sl_image_id gives way to image_id. hide_age and
    // online are taken from real booleans: the number 1 reads as false for hideAge, and "yes"
    // drops online altogether. Groups need both an id and a name, under either spelling of the
    // keys, and are listed in the profile unless the reply says otherwise; if none qualifies, no
    // group event is sent.
    std::vector<Case> cases = {
        {"keys fall through, hide_age 1 is no boolean, default flag TRUE blanks the display name", id(1), 200,
         "application/json",
         R"({"id":")" + id(1) + R"(","sl_image_id":"","image_id":"img","hide_age":1,"display_name":"Ann",
             "is_display_name_default":"TRUE","about":"hi","about_text":"","member_since":"2010-01-02",
             "online":"yes","username":"ann.tester","account_level":"premium","charter_member":"",
             "caption":"Cap","notes":""})",
         "", true,
         {{"avatarId", id(1)}, {"source", "cap"}, {"hideAge", false}, {"displayName", ""}, {"imageId", "img"},
          {"about", "hi"}, {"bornOn", "2010-01-02"}, {"userName", "ann.tester"}, {"customerType", "premium"},
          {"caption", "Cap"}, {"notes", ""}},
         nullptr, true},
        {"a 1.0 or \"yes\" default flag keeps the display name; unnamed groups give no group event", id(2), 200,
         "application/json",
         R"({"agent_id":")" + id(2) + R"(","display_name":"Bob","is_display_name_default":1.0,"hide_age":true,
             "online":false,"groups":[{"group_id":"g1"},{"name":"no id"},3]})",
         "", true,
         {{"avatarId", id(2)}, {"source", "cap"}, {"hideAge", true}, {"displayName", "Bob"}, {"online", false}},
         nullptr, false},
        {"an id in other case is accepted and reported as the reply has it; LLSD XML body", id(3), 200,
         "application/llsd+xml",
         "<llsd><map><key>id</key><string>" + upper(id(3)) +
             "</string><key>display_name</key><string>Cy</string><key>is_display_name_default</key><string>yes</string>"
             "<key>groups</key><array><map><key>id</key><string>g2</string><key>group_name</key><string>Builders</string>"
             "<key>list_in_profile</key><boolean>false</boolean></map><map><key>group_id</key><string>g3</string>"
             "<key>name</key><string>Readers</string><key>group_insignia_id</key><string>ins</string></map></array>"
             "</map></llsd>",
         "", true,
         {{"avatarId", upper(id(3))}, {"source", "cap"}, {"hideAge", false}, {"displayName", "Cy"}},
         {{"avatarId", upper(id(3))},
          {"groups",
           {{{"id", "g2"}, {"name", "Builders"}, {"insigniaId", ""}, {"powers", ""}, {"listInProfile", false}},
            {{"id", "g3"}, {"name", "Readers"}, {"insigniaId", "ins"}, {"powers", ""}, {"listInProfile", true}}}}},
         false},
        {"an empty 200 body is an empty profile", id(4), 200, "text/html", "", "", true,
         {{"avatarId", id(4)}, {"source", "cap"}, {"hideAge", false}, {"displayName", ""}}, nullptr, false},
        {"a reply about someone else is discarded", id(5), 200, "application/json", R"({"id":")" + id(6) + R"("})", "",
         false, nullptr, nullptr, false},
        {"a body that is no object", id(7), 200, "application/json", "[1,2]", "", false, nullptr, nullptr, false},
        {"an error status emits nothing", id(8), 404, "text/html", R"({"id":")" + id(8) + R"("})", "AgentProfile HTTP 404",
         false, nullptr, nullptr, false},
        {"a malformed id is never sent", "../" + id(9), 200, "", "", "No avatar", false, nullptr, nullptr, false},
        {"a nil id is never sent", "00000000-0000-0000-0000-000000000000", 200, "", "", "No avatar", false, nullptr,
         nullptr, false},
    };
    // The handler refers to cases directly, so the vector must stay alive and unchanged while the
    // server runs.
    testing::LocalHttpServer server([&](const testing::Request& req, asio::ip::tcp::socket& s) {
        std::string target(req.target());
        const std::string last = target.substr(target.rfind('/') + 1);
        for (const auto& c : cases)
            if (c.id == last) return testing::respond(s, testing::simple_response(c.status, c.body, "", c.content_type));
        // An id that matches no row gets a 500, which would surface as an unexpected error in the
        // row under test.
        testing::respond(s, testing::simple_response(500, ""));
    });
    testing::LiveSession session({{"AgentProfile", "  " + server.url("/cap/profile") + " "}});
    testing::EventLog log;
    std::size_t requests = 0;
    for (const auto& c : cases) {
        // Taken before the fetch, so the events looked at below are those of this row alone.
        const std::size_t mark = log.all().size();
        auto result = testing::run(fetch_agent_profile(session.app, c.id));
        if (!c.error.empty()) {
            EXPECT_EQ(result.error, c.error) << c.what;
        } else {
            // Stops the test on an unexpected error, since the next line dereferences the result.
            ASSERT_TRUE(result) << c.what << ": " << result.error;
            EXPECT_EQ(*result, c.ok) << c.what;
        }
        Json profile, groups;
        for (const auto& [name, payload] : since(log, mark)) {
            if (name == "avatar-profile") profile = payload;
            if (name == "avatar-groups") groups = payload;
        }
        EXPECT_EQ(profile, c.profile) << c.what;
        EXPECT_EQ(groups, c.groups) << c.what;
        bool marked = false;
        // The mark is stored under the lower-cased id, the same form that the legacy notes reply
        // is folded to.
        session.circuit->with_state([&](CircuitState& st) { marked = st.names.notes_from_cap.count(ascii_lower(c.id)) > 0; });
        EXPECT_EQ(marked, c.marked) << c.what;
        // Rows with a malformed or nil id are refused before any request is made, so seven of the
        // nine rows reach the server.
        if (c.error != "No avatar") ++requests;
    }
    // One GET per well-formed id, on the trimmed capability with one "/" and the id; no body.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), requests);
    EXPECT_EQ(seen[0].method(), http::verb::get);
    EXPECT_EQ(std::string(seen[0].target()), "/cap/profile/" + id(1));
    // The display-name requests carry this header; the profile request must go out without it.
    EXPECT_EQ(seen[0].find("X-SecondLife-Session-ID"), seen[0].end());
}

TEST(AgentProfile, NoSessionOrCapability) {
    {
        testing::LiveSession session;  // no AgentProfile
        // A session exists here but has no capabilities, so the missing AgentProfile is what gets
        // reported.
        EXPECT_EQ(testing::run(fetch_agent_profile(session.app, kTarget)).error, "AgentProfile capability unavailable");
        // With the session cleared the error changes, which shows that the session is checked
        // before the capability.
        session.app->set_current_session(std::nullopt);
        EXPECT_EQ(testing::run(fetch_agent_profile(session.app, kTarget)).error, "No active session");
    }
}

TEST(ProfileNotes, PutBodyAndStatuses) {
    // Set before each PUT and read by the handler when it answers, so one server can serve all the
    // rows; being atomic, it may be read from another thread.
    std::atomic<int> status{200};
    testing::LocalHttpServer server([&](const testing::Request&, asio::ip::tcp::socket& s) {
        // The long body must not find its way into the error text, which names the status alone.
        testing::respond(s, testing::simple_response(status.load(), std::string(300, 'x')));
    });
    testing::LiveSession session({{"AgentProfile", server.url("/cap/p/")}});
    // 200 and 204 count as success; 300 is already a refusal.
    struct Case {
        int status;
        std::string error;
    } cases[] = {{200, ""}, {204, ""}, {300, "The server refused the notes update (HTTP 300)."},
                 {404, "The server refused the notes update (HTTP 404)."},
                 {500, "The server refused the notes update (HTTP 500)."}};
    for (const auto& c : cases) {
        status = c.status;
        auto r = testing::run(put_profile_notes(session.app, session.circuit, upper(kTarget), "a & b <c> \"d\""));
        EXPECT_EQ(r.error, c.error) << c.status;
        EXPECT_EQ(bool(r), c.error.empty()) << c.status;
    }
    auto seen = server.requests();
    // Five rows and five requests: a refused update is not sent again.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].method(), http::verb::put);
    // A capability ending in "/" is followed directly by the id, in lower case.
    EXPECT_EQ(std::string(seen[0].target()), "/cap/p/" + kTarget);
    EXPECT_EQ(seen[0][http::field::content_type], "application/llsd+xml");
    // The characters & < > are escaped, while double quotes may stay as they are in element text.
    EXPECT_EQ(seen[0].body(),
              "<?xml version=\"1.0\"?><llsd><map><key>notes</key><string>a &amp; b &lt;c&gt; \"d\"</string></map></llsd>");
    // Empty notes still produce the notes element with an empty string, so the request says what
    // the new text is.
    EXPECT_EQ(profile_notes_document(""), "<?xml version=\"1.0\"?><llsd><map><key>notes</key><string></string></map></llsd>");
}

// Sends three legacy requests and reads them back from the loopback socket in sending order.
// send_generic_message does its own sending, while the two block builders return JSON that the
// caller has to send, here with the reliable argument set.
TEST(ProfileRequests, BodiesFieldByField) {
    testing::LiveSession session;
    const std::string agent = "11111111-2222-3333-4444-555555555555";
    const std::string sess = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    const std::string nil(kNilId);
    testing::run(send_generic_message(session.circuit, agent, sess, "pickinforequest", {upper(kTarget), "P"}));
    testing::run(session.circuit->send_message("AvatarPropertiesRequest",
                                               avatar_properties_request_blocks(agent, sess, kTarget), true));
    testing::run(session.circuit->send_message("AvatarNotesUpdate", avatar_notes_update_blocks(agent, sess, kTarget, ""), true));
    auto got = drain(session);
    ASSERT_EQ(got.size(), 3u);

    const Json& g = got[0]["blocks"];
    EXPECT_EQ(got[0]["name"], "GenericMessage");
    EXPECT_TRUE(got[0]["reliable"].get<bool>());
    EXPECT_EQ(g["AgentData"][0]["AgentID"], agent);
    EXPECT_EQ(g["AgentData"][0]["SessionID"], sess);
    EXPECT_EQ(g["AgentData"][0]["TransactionID"], nil);
    // Method and parameters are text fields ending in a zero byte, which the comparison has to
    // include.
    EXPECT_EQ(raw(g["MethodData"][0]["Method"]), std::string("pickinforequest") + '\0');
    EXPECT_EQ(g["MethodData"][0]["Invoice"], nil);
    ASSERT_EQ(g["ParamList"].size(), 2u);
    EXPECT_EQ(raw(g["ParamList"][0]["Parameter"]), upper(kTarget) + '\0');  // sent as given
    EXPECT_EQ(raw(g["ParamList"][1]["Parameter"]), std::string("P") + '\0');

    const Json& p = got[1]["blocks"]["AgentData"][0];
    EXPECT_EQ(got[1]["name"], "AvatarPropertiesRequest");
    EXPECT_EQ(p["AgentID"], agent);
    EXPECT_EQ(p["SessionID"], sess);
    EXPECT_EQ(p["AvatarID"], kTarget);

    EXPECT_EQ(got[2]["name"], "AvatarNotesUpdate");
    EXPECT_EQ(got[2]["blocks"]["Data"][0]["TargetID"], kTarget);
    // Empty notes are sent as a lone terminator, not as a field of no bytes.
    EXPECT_EQ(raw(got[2]["blocks"]["Data"][0]["Notes"]), std::string(1, '\0'));

    // A valid id is accepted in any case and returned in lower case.
    EXPECT_EQ(canonical_agent_id(upper(kTarget)), kTarget);
    // Rejected are an empty and a short text, the nil id, an id ending in a digit that is not hex,
    // one in braces and one without hyphens.
    for (const char* bad : {"", "abc", "00000000-0000-0000-0000-000000000000", "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f6g",
                            "{8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f6}", "8e2f30415b6c4d7e9fa01b2c3d4e5f60"})
        EXPECT_FALSE(canonical_agent_id(bad)) << bad;
}

}  // namespace
}  // namespace zoph
