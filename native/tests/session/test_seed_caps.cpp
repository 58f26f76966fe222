/*
 * Checks how a seed capability reply is read, how its request is written, and how recorded XML-RPC
 * login replies are sorted into accepted and refused. Recorded bodies are read from the
 * ZOPH_FIXTURES directory, while the odd cases are written inline. A login body goes through
 * parse_xmlrpc_response first, and only a reply that parsed goes on to classify_login_reply and,
 * if accepted, to login_reply_members.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/session/login.hpp"
#include "bridge/session/seed_caps.hpp"
#include "codec/xmlrpc.hpp"

using namespace zoph;

namespace {
// A file that cannot be opened yields an empty string, not an error, so a missing fixture shows up
// as failed expectations in the calling test.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

TEST(SeedCaps, RecordedGrant) {
    std::string body = fixture("seed-caps-response.xml");
    auto keys = seed_reply_keys(body);
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_TRUE(has_region_capability(keys));
    auto caps = seed_reply_caps(body);
    EXPECT_EQ(caps["EventQueueGet"], "http://127.0.0.1:9000/CE/a5dc503c-3bd2-4b31-a7b1-ba631539d4a9");
}

TEST(SeedCaps, ReplyRules) {
    std::string body =
        "<llsd><map><key>eventqueueget</key><uri>http://h/q?a=1&amp;b=&#50;&#x33;</uri>"
        "<key>Dup</key><string>one</string><key>Dup</key>  <string>two</string>"
        "<key>Num</key><integer>5</integer><key>Empty</key><string></string></map></llsd>";
    // The key list keeps the reply's order and its repeats. Num is left out because its value is
    // an integer, while Empty stays although its string is empty.
    auto keys = seed_reply_keys(body);
    EXPECT_EQ(keys, (std::vector<std::string>{"eventqueueget", "Dup", "Dup", "Empty"}));
    EXPECT_TRUE(has_region_capability(keys));  // any letter case
    // The map is stricter than the key list: the empty value is dropped and the last Dup wins.
    auto caps = seed_reply_caps(body);
    EXPECT_EQ(caps, (Json{{"eventqueueget", "http://h/q?a=1&b=23"}, {"Dup", "two"}}));
    EXPECT_FALSE(has_region_capability({"GetTexture", "ViewerAsset"}));
    // Unescaping is a single pass, so "&amp;amp;" ends as "&amp;" and not "&". Unknown names, code
    // 0 and the surrogate D800 stay as they were written.
    EXPECT_EQ(xml_unescape("&lt;&gt;&quot;&apos;&amp;amp; &bogus; &#0; &#xD800;"), "<>\"'&amp; &bogus; &#0; &#xD800;");
    // Values that are not strings are dropped. If none is left there is no map at all, not an
    // empty one.
    EXPECT_FALSE(seed_caps_map(Json{{"ok", true}, {"caps", {{"A", 1}}}}));
    EXPECT_EQ(seed_caps_map(Json{{"ok", true}, {"caps", {{"A", "u"}, {"B", 2}}}})->size(), 1u);
}

TEST(SeedCaps, RequestBodies) {
    EXPECT_EQ(seed_request_body(2), "<llsd><array><string>EventQueueGet</string><string>GetDisplayNames</string></array></llsd>\n");
    auto all = seed_request_body(SEED_CAPABILITY_NAMES.size());
    EXPECT_NE(all.find("<string>VoiceSignalingRequest</string></array>"), std::string::npos);
}

TEST(LoginReplies, RecordedShapes) {
    struct Row {
        const char* file;
        const char* type;  // null: accepted; "" : reader error
        const char* text;  // message, or the reader's error
    } rows[] = {
        {"login-response.xml", nullptr, nullptr},
        {"login-refusals/tos.xml", "tos", "You must read and agree to the Terms of Service."},
        {"login-refusals/critical.xml", "critical", "An important message is waiting."},
        {"login-refusals/mfa.xml", "mfa", "Enter your authenticator code"},
        {"login-refusals/key.xml", "error", "Sorry! We couldn't log you in."},
        {"login-refusals/update.xml", "update", "A required update is available."},
        {"login-refusals/presence.xml", "error", "You are already logged in."},
        {"login-refusals/truncated.xml", "", "Invalid XML-RPC response"},
    };
    for (const auto& row : rows) {
        auto reply = parse_xmlrpc_response(fixture(row.file));
        // The null test must come first, since accepted rows carry a null type.
        if (row.type && !*row.type) {
            EXPECT_FALSE(reply.ok) << row.file;
            EXPECT_EQ(reply.error, row.text) << row.file;
            continue;
        }
        ASSERT_TRUE(reply.ok) << row.file << ": " << reply.error;
        auto c = classify_login_reply(reply.value);
        if (!row.type) {
            EXPECT_EQ(c["ok"], true);
            auto login = login_reply_members(reply.value);
            EXPECT_TRUE(login.contains("seed_capability"));
            EXPECT_FALSE(login.contains("secure_session_id"));
            continue;
        }
        EXPECT_EQ(c["type"], row.type) << row.file;
        EXPECT_EQ(c["message"], row.text) << row.file;
    }
}
