// Abuse reports: the checks of what the resident filled in, the report's texts and cuts, the
// SendUserReport body as exact text, and both ways of filing (POST only when the region grants
// the capability, else UserReport field by field).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/grid_session_fixture.hpp"
#include "support/local_http_server.hpp"

#include <cmath>
#include <limits>

#include "bridge/currency/abuse.hpp"
#include "bridge/util.hpp"
#include "caps_service.hpp"
#include "codec/mod.hpp"
#include "parts/currency.hpp"

namespace zoph {
namespace {

// The ids are in lower case because ids are compared as exact text. kLoginSession is the SessionID
// expected in the UserReport message.
constexpr const char* kAgent = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kLoginSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kAbuser = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";
constexpr const char* kRegionId = "c0ffee00-1111-4222-8333-444455556666";

TEST(AbuseReportTexts, GreenfieldExample) {
    // Halves round away from zero, so 64.5 becomes 65, while 128.4 becomes 128.
    const Vec3d at{128.4, 64.5, 22.0};
    const std::string location = report_location_text("Greenfield", at);
    EXPECT_EQ(location, "Greenfield (128, 65, 22)");
    auto [summary, details] = build_report_texts("Greenfield", location, "Fraud > L$ or USD $", "Ann Other",
                                                 "took my money", "Offered a deal, then left.", "0.12.0");
    // The location text already holds the region name and its own parentheses, so both appear
    // twice. The spacing is part of the format: two spaces stand before the name and two before
    // the quoted summary.
    EXPECT_EQ(summary, " |Greenfield| (Greenfield (128, 65, 22)) [Fraud > L$ or USD $]  {Ann Other}  \"took my money\"");
    EXPECT_EQ(details,
              "V0.12.0\n\nAbuser name: Ann Other \nAbuser location: Greenfield (128, 65, 22) \nOffered a deal, then left.");
}

TEST(AbuseReportTexts, LocationRounding) {
    // Negative halves also move away from zero: -0.5 gives -1 and -1.5 gives -2. NaN becomes 0,
    // and values beyond the signed 64-bit range, infinities included, stop at its limits.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Vec3d at;
        std::string text;
    } cases[] = {
        {{127.5, -0.5, 22}, "R (128, -1, 22)"},
        {{0.49, -1.5, 2.5}, "R (0, -2, 3)"},
        {{std::nan(""), 1e30, -1e30}, "R (0, 9223372036854775807, -9223372036854775808)"},
        {{inf, -inf, 0}, "R (9223372036854775807, -9223372036854775808, 0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(report_location_text("R", c.at), c.text);
    // Before any position and with no region name.
    EXPECT_EQ(build_report_texts("", report_location_text("", {}), "Intolerance", "", "x", "", "1").first.substr(0, 6),
              " || ( ");
}

TEST(AbuseReportTexts, CutOnCharacterBoundaries) {
    // The fixed parts around an empty region, location, label, name and summary.
    const std::size_t frame = build_report_texts("", "", "", "", "", "", "").first.size();
    const std::string e_acute = "\xC3\xA9";
    // The frame is 17 bytes: 16 before the summary and the closing quotation mark. After 233
    // letters the two-byte character fills bytes 250 and 251, so a cut at 250 would split it; it
    // is dropped whole and 249 bytes remain. The three-byte character starts at byte 249, which
    // leaves 248.
    struct Case {
        std::string summary;
        std::size_t bytes;  // of the summary text
    } cases[] = {
        {std::string(250 - frame, 'a'), 250},                   // fits as it is
        {std::string(251 - frame, 'a'), 250},                   // the closing quotation mark goes
        {std::string(250 - frame, 'a') + e_acute, 249},         // then 251 bytes ending in a two-byte character
        {std::string(252 - frame, 'a'), 250},                   // or in an ASCII one
        {std::string(249 - frame, 'a') + "\xE2\x82\xAC", 248},  // a three-byte character ending at byte 251
    };
    for (const auto& c : cases) {
        const std::string text = build_report_texts("", "", "", "", c.summary, "", "").first;
        EXPECT_EQ(text.size(), c.bytes) << c.summary.size();
        // The expected text is the uncut one shortened to the same size, so the cut may only take
        // bytes from the end.
        EXPECT_EQ(text, (" || () []  {}  \"" + c.summary + "\"").substr(0, c.bytes));
    }
    // 10000 bytes of details: the head is intact and the whole is at most 8192 bytes.
    const auto details = build_report_texts("Greenfield", "Greenfield (1, 2, 3)", "Intolerance", "Ann", "s",
                                            std::string(9999, 'd') + e_acute, "0.0.0.0")
                             .second;
    // The cut falls among the one-byte letters, so the limit is reached exactly; the two-byte
    // character lies far beyond it.
    EXPECT_EQ(details.size(), 8192u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(details.rfind("V0.0.0.0\n\nAbuser name: Ann \nAbuser location: Greenfield (1, 2, 3) \nddd", 0), 0u);
}

// The id is checked first, then the category, then the summary. Rows that break two rules at once
// show which message wins: a bad id with an empty summary reports the id, and category 100 with an
// empty summary reports the category.
TEST(AbuseReportInput, ChecksInTheirOrder) {
    const std::string nil(kNilId);
    // An id needs the hyphenated form with hyphens in their places and must not be nil; capitals
    // and outer white space are allowed. Category 31 exists and 32 does not, so a number near a
    // valid one is not enough. The last summary is white space only, with an ideographic space in
    // it, and counts as empty.
    struct Case {
        std::string id;
        std::int64_t category;
        std::string summary;
        std::string error;  // "" : accepted
    } cases[] = {
        {"  8E2F3041-5B6C-4D7E-9FA0-1B2C3D4E5F60 \t", 50, "spam", ""},
        {"00000000-0000-0000-0000-000000000001", 31, "x", ""},
        {nil, 50, "spam", "Not a resident"},
        {"8e2f30415-b6c-4d7e-9fa0-1b2c3d4e5f60", 50, "spam", "Not a resident"},  // hyphens moved
        {"8e2f30415b6c4d7e9fa01b2c3d4e5f60", 50, "spam", "Not a resident"},      // 32 digits
        {"{8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60}", 50, "spam", "Not a resident"},
        {"8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5g60", 50, "spam", "Not a resident"},
        {"not an id", 50, "", "Not a resident"},  // the id comes first
        {kAbuser, 32, "spam", "Pick a category"},
        {kAbuser, 0, "spam", "Pick a category"},
        {kAbuser, -1, "spam", "Pick a category"},
        {kAbuser, 100, "", "Pick a category"},  // the category before the summary
        {kAbuser, 67, " \t\n\u3000", "A short summary is required"},
    };
    for (const auto& c : cases) {
        auto r = make_abuse_report({c.id, "", c.category, c.summary, ""}, "R", "", {}, Json::object());
        if (c.error.empty()) {
            // This must stop the test on failure, because the next line dereferences the report.
            ASSERT_TRUE(r) << c.id << " " << r.error;
            // The id is kept trimmed and in lower case, whatever form was typed.
            EXPECT_EQ(r->abuser_id, ascii_lower(std::string(trim_ws(c.id))));
        } else {
            EXPECT_FALSE(r) << c.id << " " << c.category;
            EXPECT_EQ(r.error, c.error) << c.id << " " << c.category;
        }
    }
}

TEST(AbuseReportInput, TrimsAndTakesTheVersionText) {
    // Name, summary and details are trimmed before the texts are built, so no stray space or line
    // break ends up inside the braces or quotation marks.
    auto r = make_abuse_report({kAbuser, "  Ann Other ", 61, "  rude  ", "\n said things \n"}, "Greenfield", kRegionId,
                               {1, 2, 3}, Json{{"version", "0.12.0"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "0.12.0");
    EXPECT_EQ(r->summary_text, " |Greenfield| (Greenfield (1, 2, 3)) [Intolerance]  {Ann Other}  \"rude\"");
    EXPECT_EQ(r->details_text, "V0.12.0\n\nAbuser name: Ann Other \nAbuser location: Greenfield (1, 2, 3) \nsaid things");
    for (const Json& version : {Json::object(), Json{{"version", 12}}, Json("0.12.0")}) {
        auto plain = make_abuse_report({kAbuser, "", 61, "s", ""}, "", "", {}, version);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->version, "0.0.0.0");
        EXPECT_EQ(plain->details_text.rfind("V0.0.0.0\n\n", 0), 0u);
    }
}

// The whole body is compared as one string, so the order of the keys, the spelling of the numbers
// and the XML escapes are all fixed here. Markup characters in the summary are escaped, but its
// quotation marks stay as they are.
TEST(AbuseReportBody, ExactText) {
    AbuseReport r;
    r.category = 45;
    r.abuser_id = kAbuser;
    r.position = {127.5, -0.5, 22};
    r.region_id = kRegionId;  // the body carries the nil id all the same
    r.summary_text = " |R| (R (128, -1, 22)) [x]  {A & B}  \"<s>\"";
    r.details_text = "V0.0.0.0\n\nd";
    r.version = "0.0.0.0";
    EXPECT_EQ(report_llsd_body(r),
              "<?xml version=\"1.0\"?><llsd><map><key>report-type</key><integer>2</integer>"
              "<key>category</key><integer>45</integer>"
              "<key>position</key><array><real>127.5</real><real>-0.5</real><real>22</real></array>"
              "<key>check-flags</key><integer>0</integer>"
              "<key>screenshot-id</key><uuid>00000000-0000-0000-0000-000000000000</uuid>"
              "<key>object-id</key><uuid>00000000-0000-0000-0000-000000000000</uuid>"
              "<key>abuser-id</key><uuid>8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60</uuid>"
              "<key>abuse-region-name</key><string></string>"
              "<key>abuse-region-id</key><uuid>00000000-0000-0000-0000-000000000000</uuid>"
              "<key>summary</key><string> |R| (R (128, -1, 22)) [x]  {A &amp; B}  \"&lt;s&gt;\"</string>"
              "<key>version-string</key><string>0.0.0.0</string>"
              "<key>details</key><string>V0.0.0.0\n\nd</string></map></llsd>");
    // Reals are written without an exponent, so 1e21 comes out as all 22 digits, and NaN is
    // written as a word.
    r.position = {0.1, 1e21, std::nan("")};
    const std::string body = report_llsd_body(r);
    EXPECT_NE(body.find("<real>0.1</real><real>1000000000000000000000</real><real>NaN</real>"), std::string::npos);
}

// The commands on a live session of the in-process grid.
class AbuseCommands : public GridSessionTest {
protected:
    // Starts a session with the given capabilities and waits until the region has reported a
    // position. The capabilities decide how a report is filed: with SendUserReport it is posted,
    // without it the UserReport message is sent.
    void start_session(const Json& caps) {
        auto r = start_session_of(kAgent, caps, 4242, Json{{"agent", {{"id", kAgent}}}});
        ASSERT_TRUE(r.ok) << r.error;
        auto live = app->current_session();
        ASSERT_TRUE(live);
        // The region's arrival sets the agent's place; ours is laid over it once it has come.
        for (int i = 0; i < 1500 && !live->known_agent_position(); ++i) {
            // The grid runs on a test clock that moves only when advanced, while the short real
            // sleep lets other threads work. At most 1500 rounds are made, about three seconds of
            // real sleep.
            clock->advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        live->with_state([](CircuitState& s) {
            s.region_name = "Greenfield";
            s.region_id = kRegionId;
            // These halves tell the two forms of the place apart: the texts show the rounded 128
            // and -1, while the position field keeps 127.5 and -0.5.
            s.position = Vec3d{127.5, -0.5, 22};
        });
    }

    // A valid report that passes every input check, so a test can spoil one part and know what
    // caused the error. Category 45 has the label "Disturbing the peace > Repetitive spam", which
    // appears in the summary text.
    static Json report(const std::string& summary = "spam") {
        return Json{{"abuserId", kAbuser},
                    {"abuserName", "Second Tester"},
                    {"category", 45},
                    {"summary", summary},
                    {"details", "again and again"}};
    }
};

TEST_F(AbuseCommands, CategoriesNeedNoSession) {
    auto r = call("sl_abuse_categories", Json::object());
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value["categories"].size(), 14u);
    // The first and last entries fix the order of the list as well as its contents.
    EXPECT_EQ(r.value["categories"][0], (Json{{"value", 31}, {"label", "Age > Age play"}}));
    EXPECT_EQ(r.value["categories"][13], (Json{{"value", 67}, {"label", "Skill Gaming Policy Violation"}}));
}

TEST_F(AbuseCommands, ArgumentsAndSession) {
    Json fractional = report();
    // 31 is a valid category, so the refusal comes from the floating-point type and not from the
    // value. The other argument set lacks required keys.
    fractional["category"] = 31.0;
    for (const Json& args : {fractional, Json{{"abuserId", kAbuser}}}) {
        auto r = call("sl_report_abuse", args);
        EXPECT_EQ(r.error.rfind("invalid args `", 0), 0u) << r.error;
    }
    // With valid arguments the call gets as far as the session check, so argument errors are
    // reported before a missing session.
    EXPECT_EQ(call("sl_report_abuse", report()).error, "No active session");
}

TEST_F(AbuseCommands, TheGridRecordsTheBody) {
    grid::CapsService caps;
    std::string error;
    ASSERT_TRUE(caps.start(error)) << error;
    start_session(Json{{"SendUserReport", caps.url("/cap/report")}});
    // The recorded bodies are counted before the call, since the list is not tied to this test's
    // own service; only the growth by one is checked.
    const std::size_t before = grid::recorded_reports().size();
    auto r = call("sl_report_abuse", report());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (Json{{"ok", true}}));
    auto bodies = grid::recorded_reports();
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_NE(bodies.back().find("<key>category</key><integer>45</integer>"), std::string::npos);
    EXPECT_NE(bodies.back().find("<real>127.5</real><real>-0.5</real><real>22</real>"), std::string::npos);
    EXPECT_NE(bodies.back().find("Greenfield (128, -1, 22)"), std::string::npos);
    // A report that was posted must not also go out as a message.
    EXPECT_EQ(sim->count("UserReport"), 0u);
    caps.stop();
}

TEST_F(AbuseCommands, AFailingPostIsNotSentAgainOverUdp) {
    testing::LocalHttpServer server([](const testing::Request&, boost::asio::ip::tcp::socket& s) {
        testing::write_raw(s, testing::simple_response(500, "no"));
    });
    start_session(Json{{"SendUserReport", server.url("/report")}});
    // An HTTP error ends the attempt. Falling back to UserReport here could file the same report
    // twice, so the message stays reserved for regions without the capability.
    EXPECT_EQ(call("sl_report_abuse", report()).error, "The report could not be sent");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method_string(), "POST");
    EXPECT_EQ(sim->count("UserReport"), 0u);
    // Input errors come before anything is sent.
    EXPECT_EQ(call("sl_report_abuse", report("   ")).error, "A short summary is required");
    // The count is still one, which shows that the blank summary was refused before any request
    // was made.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AbuseCommands, WithoutTheCapabilityUserReportIsSent) {
    // The version is set before the report is filed, because it goes into both the details text
    // and VersionString.
    app->version_info = Json{{"version", "0.12.0"}};
    start_session(Json::object());
    auto r = call("sl_report_abuse", report());
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(sim->wait_for_count("UserReport", 1));
    // Keeps the last UserReport among everything that arrived, since the session sends other
    // messages too.
    grid::Arrival a;
    for (const auto& each : sim->arrivals())
        if (each.message["name"] == "UserReport") a = each;
    EXPECT_TRUE(a.message["reliable"].get<bool>());
    const Json& blocks = a.message["blocks"];
    EXPECT_EQ(blocks["AgentData"][0]["AgentID"], kAgent);
    EXPECT_EQ(blocks["AgentData"][0]["SessionID"], kLoginSession);
    const Json& d = blocks["ReportData"][0];
    EXPECT_EQ(d["ReportType"], 2);
    EXPECT_EQ(d["Category"], 45);
    EXPECT_EQ(d["CheckFlags"], 0);
    EXPECT_EQ(d["Position"], (Json::array({127.5, -0.5, 22.0})));
    EXPECT_EQ(d["ScreenshotID"], kNilId);
    EXPECT_EQ(d["ObjectID"], kNilId);
    EXPECT_EQ(d["AbuserID"], kAbuser);
    // The message carries the real region id, unlike the posted body, which has the nil id. The
    // region name is empty in both.
    EXPECT_EQ(d["AbuseRegionID"], kRegionId);
    // Text fields arrive as JSON that stands for bytes. Turning them into a string of the same
    // length makes a stray trailing NUL show up as a difference.
    auto bytes = [](const Json& v) {
        auto b = json_to_bytes(&v);
        return std::string(b.begin(), b.end());
    };
    // The texts as they are, with no terminating NUL.
    EXPECT_EQ(bytes(d["AbuseRegionName"]), "");
    EXPECT_EQ(bytes(d["Summary"]),
              " |Greenfield| (Greenfield (128, -1, 22)) [Disturbing the peace > Repetitive spam]  {Second Tester}  \"spam\"");
    EXPECT_EQ(bytes(d["Details"]),
              "V0.12.0\n\nAbuser name: Second Tester \nAbuser location: Greenfield (128, -1, 22) \nagain and again");
    EXPECT_EQ(bytes(d["VersionString"]), "0.12.0");
}

}  // namespace
}  // namespace zoph
