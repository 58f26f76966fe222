// Display-name lookups against a local GetDisplayNames service and a loopback stand-in for the
// simulator: the name rule, chunks, caching, announcements and the UDP fallback.
#include <gtest/gtest.h>

#include "bridge/names/display_names.hpp"
#include "bridge/names/names.hpp"
#include "names/names_test_support.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

using namespace testing;

// A well-formed id for the URL test: its hyphens and hex digits need no escaping, so it must
// appear in the query unchanged.
const std::string kTarget = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";

// Each row passes one service entry through display_name_record and compares the whole record, so
// an extra or missing key fails too. A true default flag blanks displayName and lets the user name
// supply name; the strings "1" and "TRUE" count as true, the number 1.0 does not. Without a user
// name, first and last name are joined to make one, and a blank legacy_last_name falls through to
// legacyLastName.
TEST(DisplayNames, NameRule) {
    struct Case {
        const char* what;
        Json entry;
        Json record;  // null: skipped
    } cases[] = {
        {"display name used", {{"id", "x"}, {"display_name", " Ann "}, {"username", "ann.t"}, {"is_display_name_default", false}},
         {{"id", "x"}, {"name", "Ann"}, {"displayName", "Ann"}, {"userName", "ann.t"}}},
        {"default flag true", {{"id", "x"}, {"display_name", "Ann"}, {"username", "ann.t"}, {"is_display_name_default", true}},
         {{"id", "x"}, {"name", "ann.t"}, {"displayName", ""}, {"userName", "ann.t"}}},
        {"default flag \"1\"", {{"id", "x"}, {"display_name", "Ann"}, {"user_name", "ann.t"}, {"is_display_name_default", "1"}},
         {{"id", "x"}, {"name", "ann.t"}, {"displayName", ""}, {"userName", "ann.t"}}},
        {"default flag \"TRUE\"", {{"id", "x"}, {"display_name", "Ann"}, {"username", "ann.t"}, {"is_display_name_default", "TRUE"}},
         {{"id", "x"}, {"name", "ann.t"}, {"displayName", ""}, {"userName", "ann.t"}}},
        {"default flag 1.0 is false", {{"id", "x"}, {"display_name", "Ann"}, {"is_display_name_default", 1.0}},
         {{"id", "x"}, {"name", "Ann"}, {"displayName", "Ann"}, {"userName", ""}}},
        {"last name Resident dropped",
         {{"agent_id", "x"}, {"legacy_first_name", "Ann"}, {"legacy_last_name", "RESIDENT"}, {"is_display_name_default", true}},
         {{"id", "x"}, {"name", "Ann"}, {"displayName", ""}, {"userName", "Ann"}}},
        {"first and last", {{"id", "x"}, {"legacyFirstName", "Ann"}, {"legacy_last_name", " "}, {"legacyLastName", "Tester"}},
         {{"id", "x"}, {"name", "Ann Tester"}, {"displayName", ""}, {"userName", "Ann Tester"}}},
        {"user name wins over first and last",
         {{"id", "x"}, {"username", "ann.t"}, {"legacy_first_name", "Ann"}, {"legacy_last_name", "Tester"}},
         {{"id", "x"}, {"name", "ann.t"}, {"displayName", ""}, {"userName", "ann.t"}}},
        {"id present but not text: agent_id not consulted", {{"id", 3}, {"agent_id", "x"}, {"username", "u"}}, nullptr},
        {"no name at all", {{"id", "x"}, {"display_name", 5}}, nullptr},
        {"empty id", {{"id", ""}, {"username", "u"}}, nullptr},
    };
    for (const auto& c : cases) {
        auto record = display_name_record(c.entry);
        // A skipped entry comes back as an empty optional; turning it into a null Json lets it
        // compare equal to the rows that expect nullptr.
        EXPECT_EQ(record ? *record : Json(), c.record) << c.what;
    }
}

TEST(DisplayNames, UrlForms) {
    EXPECT_EQ(display_names_url("http://h/cap/names", {"a", "b"}), "http://h/cap/names/?ids=a&ids=b");
    // Blanks around the capability are trimmed, and its closing slash is not doubled.
    EXPECT_EQ(display_names_url(" http://h/cap/names/ ", {"a"}), "http://h/cap/names/?ids=a");
    // A "?" is already present, so the ids are joined with "&"; the slash is still appended at the
    // very end, after x=1.
    EXPECT_EQ(display_names_url("http://h/cap?x=1", {"a"}), "http://h/cap?x=1/&ids=a");
    // Escaping works byte by byte: the two UTF-8 bytes of the accented letter become %C3%A9, while
    // ~ . _ - stay as they are.
    EXPECT_EQ(display_names_url("http://h/c/", {kTarget, "a b&c/\xC3\xA9~._-"}),
              "http://h/c/?ids=" + kTarget + "&ids=a%20b%26c%2F%C3%A9~._-");
}

// The ids of every GetDisplayNames request, in order.
std::vector<std::vector<std::string>> requested_ids(const testing::LocalHttpServer& server) {
    std::vector<std::vector<std::string>> out;
    for (const auto& req : server.requests()) {
        std::string q(req.target());
        q = q.substr(q.find('?') + 1);
        std::vector<std::string> ids;
        // Assumes that the query consists of "ids=" pairs and skips four characters unchecked. For
        // "ids=a&ids=b", at runs 0, 6, 12: the first pass takes one character at 4, the second one
        // at 10, and 12 is past the size of 11, which ends the loop.
        for (std::size_t at = 0; at <= q.size();) {
            std::size_t end = q.find('&', at);
            if (end == std::string::npos) end = q.size();
            ids.push_back(q.substr(at + 4, end - at - 4));  // after "ids="
            at = end + 1;
        }
        out.push_back(ids);
    }
    return out;
}

// Checks that each message is a reliable UUIDNameRequest and flattens the ids in sending order.
// The split between messages is lost here, so callers check the message count themselves.
std::vector<std::string> udp_ids(const std::vector<Json>& messages) {
    std::vector<std::string> ids;
    for (const Json& m : messages) {
        EXPECT_EQ(m["name"], "UUIDNameRequest");
        EXPECT_TRUE(m["reliable"].get<bool>());
        for (const Json& b : m["blocks"]["UUIDNameBlock"]) ids.push_back(b["ID"]);
    }
    return ids;
}

// The number fills the last group with twelve digits, making 24 + 12 = 36 characters, which fit in
// buf with the terminator. The server handler below relies on both lengths when it cuts out an id
// and its digits.
std::string nth_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "c0000000-0000-4000-8000-%012d", n);
    return buf;
}

TEST(DisplayNames, ChunksCacheAnnounceAndFallBack) {
    // Every id resolves to "Name <last digits>", except: chunk 2 fails at the transport, and
    // the service lists the last id as bad.
    testing::LocalHttpServer server([](const testing::Request& req, asio::ip::tcp::socket& s) {
        std::string q(req.target());
        // With 40 ids to a chunk, number 40 is the first id of the second one, so finding it
        // identifies that request. Closing without an answer makes the chunk fail without any HTTP
        // status.
        if (q.find(nth_id(40)) != std::string::npos) return s.close();  // the second chunk
        std::string agents, bad;
        for (std::size_t at = q.find("ids="); at != std::string::npos; at = q.find("ids=", at + 4)) {
            std::string id = q.substr(at + 4, 36);
            // The bad id is left out of agents, so the client learns no name for it and has to ask
            // elsewhere.
            if (id == nth_id(84)) {
                bad = "<string>" + id + "</string>";
                continue;
            }
            agents += "<map><key>id</key><string>" + id + "</string><key>display_name</key><string>Name " +
                      id.substr(24) + "</string><key>username</key><string>u" + id.substr(24) + "</string></map>";
        }
        // The LLSD body is labelled text/html and must be parsed all the same. The integer and the
        // empty string in bad_ids must not turn into UDP requests, which the exact id list checked
        // below would reveal.
        testing::respond(s, testing::simple_response(
                                200, "<llsd><map><key>agents</key><array>" + agents + "</array><key>bad_ids</key><array>" +
                                         bad + "<integer>1</integer><string></string></array></map></llsd>",
                                "", "text/html"));
    });
    testing::LiveSession session({{"GetDisplayNames", server.url("/cap/names")}});
    std::vector<std::string> ids;
    // 85 ids give chunks of 40, 40 and 5.
    for (int i = 0; i < 85; ++i) ids.push_back(nth_id(i));
    // One name is already cached as it will come back; one resident waits for a radar line.
    session.circuit->with_state([&](CircuitState& st) {
        // This equals the service's answer for id 1, so storing it again changes nothing and the
        // id must be missing from the announcement.
        cache_name(st, nth_id(1), "Name 000000000001");
        // The notice can become a chat line once the lookup brings a name for id 2.
        st.avatar.radar_notices.push_back(RadarNotice{nth_id(2), 12.0, 1000});
    });
    testing::EventLog log;
    testing::run(resolve_display_names(session.app, session.circuit, ids));

    auto chunks = requested_ids(server);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 40u);
    EXPECT_EQ(chunks[1].size(), 40u);
    EXPECT_EQ(chunks[2], (std::vector<std::string>{nth_id(80), nth_id(81), nth_id(82), nth_id(83), nth_id(84)}));
    EXPECT_EQ(chunks[0].front(), nth_id(0));
    EXPECT_EQ(server.requests()[0]["X-SecondLife-Session-ID"], "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

    // The radar line comes before "names-updated", which lists only new or changed names.
    auto events = log.all();
    // Both successful chunks share a single "names-updated", so with the radar line there are two
    // events, not three.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "chat");
    EXPECT_EQ(events[0].second["fromId"], nth_id(2));
    EXPECT_TRUE(events[0].second.contains("id"));
    EXPECT_EQ(events[1].first, "names-updated");
    const Json& names = events[1].second["names"];
    // Chunk 3 holds five ids, of which the bad one gives no name: 40 + 4 - 1 = 43.
    ASSERT_EQ(names.size(), 40u + 4u - 1u);  // chunks 1 and 3, less the unchanged name
    EXPECT_EQ(names[0], (Json{{"id", nth_id(0)}, {"name", "Name 000000000000"}, {"displayName", "Name 000000000000"},
                              {"userName", "u000000000000"}}));
    for (const Json& n : names) EXPECT_NE(n["id"], nth_id(1));

    // The failed chunk and the bad id are asked by UDP, 40 a message, after the events.
    std::vector<std::string> expected;
    for (int i = 40; i < 80; ++i) expected.push_back(nth_id(i));
    // The bad id comes after the failed chunk although it was reported by a later request. That
    // makes 41 ids, hence two messages of 40 and 1.
    expected.push_back(nth_id(84));
    auto udp = drain(session);
    ASSERT_EQ(udp.size(), 2u);
    EXPECT_EQ(udp_ids(udp), expected);

    // Asking again for names that are all known announces nothing.
    const std::size_t mark = log.all().size();
    // The cache already holds this very name, so whatever the lookup does, there is no change to
    // announce.
    testing::run(resolve_display_names(session.app, session.circuit, {nth_id(0)}));
    EXPECT_TRUE(since(log, mark).empty());
}

// With no GetDisplayNames capability, the 45 ids go straight to UDP as messages of 40 and 5 in the
// order given. No name is known at that point, so no event may appear.
TEST(DisplayNames, WithoutTheCapabilityEveryIdGoesByUdp) {
    testing::LiveSession session;
    std::vector<std::string> ids;
    for (int i = 0; i < 45; ++i) ids.push_back(nth_id(i));
    testing::EventLog log;
    testing::run(resolve_display_names(session.app, session.circuit, ids));
    auto udp = drain(session);
    ASSERT_EQ(udp.size(), 2u);
    EXPECT_EQ(udp[0]["blocks"]["UUIDNameBlock"].size(), 40u);
    EXPECT_EQ(udp_ids(udp), ids);
    EXPECT_TRUE(log.all().empty());
}

}  // namespace
}  // namespace zoph
