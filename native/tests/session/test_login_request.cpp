/*
 * Checks the way from what the user typed to the login call's XML, and the reading of the grid's
 * answer. build_login_request turns a version record and a payload into a request, filling gaps
 * with defaults; write_login_xml then turns that request into the body. login_url_refusal and
 * classify_login_reply are checked by themselves, with tables of cases. The private-hosts switch
 * is shared by the whole process, so the test that changes it sets it back.
 */
#include <gtest/gtest.h>

#include "bridge/session/login.hpp"
#include "codec/xmlrpc.hpp"
#include "options.hpp"
#include "platform/machine_id.hpp"

using namespace zoph;

TEST(LoginRequest, UsernameSplit) {
    struct Row {
        const char* in;
        const char* first;
        const char* last;
    } rows[] = {
        {"Test Resident", "Test", "Resident"}, {"jane.doe", "jane", "doe"},    {"jane_doe", "jane", "doe"},
        {"single", "single", "Resident"},      {"word.", "word", "Resident"},  {"a b c", "a", "b c"},
        {"  Pad  Ded  ", "Pad", "Ded"},        {"", "", "Resident"},           {"tab\there", "tab\there", "Resident"},
    };
    // The split is at the first blank, dot or underscore after the ends are trimmed, and the rest
    // is the last name: "a b c" gives "a" and "b c". A missing or empty last name becomes
    // "Resident", as for "word.". A tab does not separate names.
    for (const auto& row : rows) {
        auto p = split_username(row.in);
        EXPECT_EQ(p.first, row.first) << row.in;
        EXPECT_EQ(p.last, row.last) << row.in;
    }
}

TEST(LoginRequest, RequestMembers) {
    Json version{{"channel", "Chan"}, {"version", "1.2.3"}};
    auto r = build_login_request(version, Json{{"username", "Test Resident"},
                                               {"password", " pass word "},
                                               {"grid", "aditi"},
                                               {"agreeToTos", true},
                                               {"token", "123456"},
                                               {"mfaHash", 7}});
    EXPECT_EQ(r["url"], "https://login.aditi.lindenlab.com/cgi-bin/login.cgi");
    // Blanks around the password belong to it and must not be trimmed; it is still in clear text
    // in the request and is hashed when the body is written.
    EXPECT_EQ(r["passwd"], " pass word ");
    // The payload names no start place, so the default is used.
    EXPECT_EQ(r["start"], "last");
    EXPECT_EQ(r["channel"], "Chan");
    EXPECT_EQ(r["version"], "1.2.3");
    EXPECT_EQ(r["platform"], "Lin");
    // The expected text is made from the request's own version, so the test holds on whatever
    // system version it runs.
    EXPECT_EQ(r["platform_string"], "Linux " + r["platform_version"].get<std::string>());
    EXPECT_EQ(r["agree_to_tos"], true);
    EXPECT_EQ(r["read_critical"], false);
    EXPECT_EQ(r["token"], "123456");
    EXPECT_EQ(r["mfa_hash"], "");  // wrong type counts as missing
    // The number of options asked for is fixed here; adding or dropping one in the request means
    // changing this count too.
    EXPECT_EQ(r["options"].size(), 22u);

    // An empty loginUrl counts as missing, and a filled one is used as it stands. A grid name in
    // another case, "Aditi", is unknown and falls back to the agni address, as does a payload that
    // is no object.
    struct UrlRow {
        Json payload;
        const char* url;
    } urls[] = {
        {Json{{"loginUrl", ""}, {"grid", "Aditi"}}, "https://login.agni.lindenlab.com/cgi-bin/login.cgi"},
        {Json{{"grid", "agni"}}, "https://login.agni.lindenlab.com/cgi-bin/login.cgi"},
        {Json{{"loginUrl", "https://example.org/login"}}, "https://example.org/login"},
        {Json("not an object"), "https://login.agni.lindenlab.com/cgi-bin/login.cgi"},
    };
    for (const auto& u : urls) EXPECT_EQ(build_login_request(Json::object(), u.payload)["url"], u.url) << u.payload.dump();

    // With neither version nor usable payload, the request is still complete: the number 42 is
    // treated like an empty payload.
    auto bare = build_login_request(Json::object(), Json(42));
    EXPECT_EQ(bare["first"], "");
    EXPECT_EQ(bare["last"], "Resident");
    EXPECT_EQ(bare["channel"], "Zoph-Client Release");
    EXPECT_EQ(bare["version"], "0.0.0");
    // The comparison ignores outer blanks and case, so " Unknown " counts as no version, like the
    // empty text.
    EXPECT_EQ(normalize_os_version(" Unknown "), "0.0.0");
    EXPECT_EQ(normalize_os_version(""), "0.0.0");
}

TEST(LoginRequest, BodyFieldByField) {
    // The "<" in the first name makes the test cover escaping: it must come back from the XML as
    // the same character.
    auto request = build_login_request(Json{{"channel", "C"}, {"version", "9"}},
                                       Json{{"username", "A<b B"}, {"password", "secret"}, {"start", "home"},
                                            {"readCritical", true}, {"mfaHash", "h"}});
    std::string body = write_login_xml(request);
    // The response parser also reads the call's body, which gives back its members as Json to
    // compare.
    auto parsed = parse_xmlrpc_response(body);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const auto& ids = platform::machine_identifiers();
    // The whole struct is compared, so an extra member fails the test as surely as a missing or
    // altered one. The password appears here as "$1$" followed by its MD5 digest in hex.
    Json expected{{"first", "A<b"},
                  {"last", "B"},
                  {"passwd", "$1$" + platform::md5_hex("secret")},
                  {"start", "home"},
                  {"channel", "C"},
                  {"version", "9"},
                  {"platform", "Lin"},
                  {"mac", ids.mac},
                  {"id0", ids.id0},
                  {"platform_version", request["platform_version"]},
                  {"platform_string", request["platform_string"]},
                  {"address_size", 64},
                  {"extended_errors", true},
                  {"last_exec_event", 0},
                  {"last_exec_duration", 0},
                  {"last_exec_session_id", ""},
                  {"agree_to_tos", false},
                  {"read_critical", true},
                  {"token", ""},
                  {"mfa_hash", "h"},
                  {"options", request["options"]}};
    EXPECT_EQ(parsed.value, expected);
    // Member order is fixed and the clear password never appears.
    const char* order[] = {"first", "last", "passwd", "start", "channel", "version", "platform", "mac", "id0",
                           "platform_version", "platform_string", "address_size", "extended_errors",
                           "last_exec_event", "last_exec_duration", "last_exec_session_id", "agree_to_tos",
                           "read_critical", "token", "mfa_hash", "options"};
    std::size_t pos = 0;
    for (const char* name : order) {
        // Each search starts where the last name was found, so a name that stands too early is not
        // found. The closing tag in the search text keeps "platform" from matching
        // "platform_version".
        auto at = body.find("<name>" + std::string(name) + "</name>", pos);
        ASSERT_NE(at, std::string::npos) << name;
        pos = at;
    }
    EXPECT_EQ(body.find("secret"), std::string::npos);
    EXPECT_EQ(body.find("host_id"), std::string::npos);
    // rfind from position 0 can match just at the start, so this checks the body's opening text.
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\"?><methodCall><methodName>login_to_simulator</methodName>", 0), 0u);
    EXPECT_EQ(platform::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(LoginRequest, LoginUrlScheme) {
    struct Row {
        const char* url;
        bool private_allowed;
        bool refused;
    } rows[] = {
        {"https://login.example.org/cgi", false, false},
        {"http://login.example.org/cgi", false, true},
        {"http://login.example.org/cgi", true, true},
        {"http://127.0.0.1:9000/", false, true},
        {"http://127.0.0.1:9000/", true, false},
        {"http://192.168.1.5/", true, false},
        {"http://[::1]:8002/", true, false},
        {"ftp://127.0.0.1/", true, true},
        {"not a url", true, true},
    };
    for (const auto& row : rows) {
        set_allow_private_hosts(row.private_allowed);
        EXPECT_EQ(login_url_refusal(row.url).has_value(), row.refused) << row.url << " " << row.private_allowed;
    }
    // Back to off, so that later tests in this process don't inherit the last row's setting.
    set_allow_private_hosts(false);
}

TEST(LoginRequest, Classification) {
    struct Row {
        Json reply;
        const char* type;
        const char* message;
    } rows[] = {
        {Json{{"login", "true"}}, nullptr, nullptr},
        {Json{{"login", "TRUE"}}, "error", "Login failed."},
        {Json{{"login", "false"}, {"reason", "TOS"}, {"message", "Agree"}}, "tos", "Agree"},
        {Json{{"login", "false"}, {"status", "critical"}}, "critical", "Login failed."},
        {Json{{"login", "false"}, {"reason", "update"}}, "update", "Login failed."},
        {Json{{"login", "false"}, {"reason", "mfa_challenge"}}, "mfa", "Login failed."},
        {Json{{"login", "false"}, {"reason", "key"}, {"message", "Enter your Two-Factor code"}}, "mfa",
         "Enter your Two-Factor code"},
        {Json{{"login", "false"}, {"reason", "key"}, {"mfa_hash", "abc"}, {"message", "x"}}, "mfa", "x"},
        {Json{{"login", "false"}, {"reason", "key"}, {"message", ""}}, "error", ""},
        {Json{{"login", "false"}, {"message_id", "ID"}}, "error", "ID"},
    };
    // The login member must be exactly "true"; "TRUE" is a failure. The status member can stand in
    // for the reason, as in the "critical" row. The reason "key" means mfa when an mfa_hash is
    // there or the message asks for the Two-Factor code, and otherwise a plain error. The text is
    // message, then message_id, then "Login failed."; an empty message that is present stays
    // empty.
    for (const auto& row : rows) {
        auto c = classify_login_reply(row.reply);
        // A null type marks the accepted login, whose result must hold "ok" and nothing else.
        if (!row.type) {
            EXPECT_EQ(c, (Json{{"ok", true}}));
            continue;
        }
        EXPECT_EQ(c["ok"], false);
        EXPECT_EQ(c["type"], row.type) << row.reply.dump();
        EXPECT_EQ(c["message"], row.message) << row.reply.dump();
    }
    // Reasons are reported in lower case.
    EXPECT_EQ(classify_login_reply(Json{{"reason", "TOS"}})["reason"], "tos");
    EXPECT_EQ(classify_login_reply(Json{{"mfa_hash", "abc"}})["mfaHash"], "abc");
}
