// Chat-session requests: the LLSD bodies byte for byte, and what the five commands answer for
// each kind of reply of the capability (and without one).
#include <gtest/gtest.h>

#include <future>

#include "bridge/http/chat_session_request.hpp"
#include "commands/dispatch.hpp"
#include "support/eq_test_support.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

// Kept apart from the expected bodies so that a table row lists only what follows the declaration;
// the comparisons put it back in front.
const std::string kDecl = "<?xml version=\"1.0\"?>";

// Whole strings are compared, so key order (method, session-id, params) and the absence of white
// space count too. An empty session leaves out session-id. An empty id list without a mute leaves
// out params, but a list holding only empty ids still writes an empty array.
TEST(ChatSessionRequestBody, ByteForByte) {
    using Ids = std::vector<std::string>;
    struct Case {
        std::string method, session;
        // Empty ids are skipped and duplicates kept: {"a\"&<b>", "", "a\"&<b>"} gives two uuid
        // elements, with &, < and > escaped and the quote left as it is.
        Ids ids;
        // When set, params becomes a map with agent_id and mute_info instead of an array of ids.
        std::optional<ChatSessionMute> mute;
        std::string expected;  // after the declaration
    } cases[] = {
        {"mute update", "S1", {}, ChatSessionMute{"A1", true},
         "<llsd><map><key>method</key><string>mute update</string><key>session-id</key><uuid>S1</uuid><key>params</key>"
         "<map><key>agent_id</key><uuid>A1</uuid><key>mute_info</key><map><key>text</key><boolean>1</boolean></map></map>"
         "</map></llsd>"},
        {"invite", "S1", {"A1", "A2"}, std::nullopt,
         "<llsd><map><key>method</key><string>invite</string><key>session-id</key><uuid>S1</uuid><key>params</key>"
         "<array><uuid>A1</uuid><uuid>A2</uuid></array></map></llsd>"},
        {"mute update", "S1", {}, ChatSessionMute{"A1", false},
         "<llsd><map><key>method</key><string>mute update</string><key>session-id</key><uuid>S1</uuid><key>params</key>"
         "<map><key>agent_id</key><uuid>A1</uuid><key>mute_info</key><map><key>text</key><boolean>0</boolean></map></map>"
         "</map></llsd>"},
        {"accept invitation", "", {}, std::nullopt, "<llsd><map><key>method</key><string>accept invitation</string></map></llsd>"},
        {"invite", "S1", {"", ""}, std::nullopt,
         "<llsd><map><key>method</key><string>invite</string><key>session-id</key><uuid>S1</uuid><key>params</key>"
         "<array></array></map></llsd>"},
        {"start conference", "T", {"a\"&<b>", "", "a\"&<b>"}, std::nullopt,
         "<llsd><map><key>method</key><string>start conference</string><key>session-id</key><uuid>T</uuid><key>params</key>"
         "<array><uuid>a\"&amp;&lt;b&gt;</uuid><uuid>a\"&amp;&lt;b&gt;</uuid></array></map></llsd>"},
        {"start conference", "T", {}, std::nullopt,
         "<llsd><map><key>method</key><string>start conference</string><key>session-id</key><uuid>T</uuid></map></llsd>"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_session_request_body(c.method, c.session, c.ids, c.mute), kDecl + c.expected);
}

// The capability's recorded requests and its next answer.
struct FakeCap {
    // Guards seen and answer, which both the server's handler and the test body use.
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;  // body, session header
    std::string answer = testing::simple_response(200, "<llsd><map><key>ok</key><boolean>1</boolean></map></llsd>", "",
                                                  "application/llsd+xml");
    // Declared last, so it is built after the fields its handler uses and destroyed before them.
    // The handler holds a pointer to this object, which therefore has to stay where it is.
    testing::LocalHttpServer server{[this](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        std::string reply;
        {
            // The request is recorded before the reply is written, so a test that has its
            // command's answer also finds the request in seen. The lock ends before the socket
            // write.
            std::lock_guard l(m);
            auto it = req.find("X-SecondLife-Session-ID");
            // A request without the header is recorded with an empty string, so it still counts in
            // seen.
            seen.emplace_back(req.body(), it == req.end() ? "" : std::string(it->value()));
            reply = answer;
        }
        testing::write_raw(s, reply);
    }};
    std::string url() { return "http://127.0.0.1:" + std::to_string(server.port()) + "/cap/chat"; }
};

// Turns the callback of dispatch_command into a blocking call. The callback has to run exactly
// once: without it f.get() waits for ever, and a second set_value would throw.
CommandResult call(const std::string& name, Json args) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatch_command(name, std::move(args), [&p](const CommandResult& r) { p.set_value(r); }));
    return f.get();
}

TEST(ChatSessionCommands, AnswersOfTheCapability) {
    FakeCap cap;
    testing::LiveSession live({{"ChatSessionRequest", cap.url()}});
    struct Case {
        std::string label, response;
        bool ok;
        Json value;
        std::string error;
    } cases[] = {
        {"200 with LLSD", testing::simple_response(200, "<llsd><map><key>x</key><integer>1</integer></map></llsd>", "", "application/llsd+xml"),
         true, {{"x", 1}}, ""},
        {"empty body", testing::simple_response(200, ""), true, Json::object(), ""},
        {"no LLSD", testing::simple_response(200, "<html>oops"), true, nullptr, ""},
        {"404 with LLSD", testing::simple_response(404, "<llsd><map><key>error</key><string>gone</string></map></llsd>", "", "application/llsd+xml"),
         false, nullptr, "ChatSessionRequest failed (HTTP 404)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard l(cap.m);
            cap.answer = c.response;
        }
        auto r = call("sl_chat_session_accept", {{"sessionId", "S1"}});
        ASSERT_EQ(r.ok, c.ok) << r.error;
        if (c.ok) { EXPECT_EQ(r.value, c.value); }
        else EXPECT_EQ(r.error, c.error);
    }
    std::lock_guard l(cap.m);
    ASSERT_EQ(cap.seen.size(), 4u);
    EXPECT_EQ(cap.seen[0].first, kDecl + "<llsd><map><key>method</key><string>accept invitation</string><key>session-id</key>"
                                         "<uuid>S1</uuid></map></llsd>");
    EXPECT_EQ(cap.seen[0].second, live.circuit->session_ids()->second);
}

TEST(ChatSessionCommands, EachCommandSendsItsMethod) {
    FakeCap cap;
    testing::LiveSession live({{"ChatSessionRequest", cap.url()}});
    // The invite row passes an empty array on purpose; its body, checked below, then has no params
    // at all.
    const std::pair<const char*, Json> calls[] = {
        {"sl_chat_session_decline", {{"sessionId", "S"}}},
        {"sl_chat_session_start_conference", {{"tempSessionId", "T"}, {"agentIds", {"A"}}}},
        {"sl_chat_session_invite", {{"sessionId", "S"}, {"agentIds", Json::array()}}},
        {"sl_chat_session_moderate", {{"sessionId", "S"}, {"agentId", "A"}, {"muteText", false}}},
    };
    // The calls run one after another, so seen[i] belongs to calls[i].
    for (const auto& [name, args] : calls) EXPECT_TRUE(call(name, args).ok) << name;
    std::lock_guard l(cap.m);
    ASSERT_EQ(cap.seen.size(), 4u);
    EXPECT_NE(cap.seen[0].first.find("<string>decline invitation</string>"), std::string::npos);
    EXPECT_NE(cap.seen[1].first.find("<string>start conference</string><key>session-id</key><uuid>T</uuid><key>params</key><array><uuid>A</uuid>"), std::string::npos);
    EXPECT_EQ(cap.seen[2].first, kDecl + "<llsd><map><key>method</key><string>invite</string><key>session-id</key><uuid>S</uuid></map></llsd>");
    // A false muteText is written as 0, not left out.
    EXPECT_NE(cap.seen[3].first.find("<boolean>0</boolean>"), std::string::npos);
}

TEST(ChatSessionCommands, RefusedBeforeAnyRequest) {
    FakeCap cap;
    {
        // A region without the capability.
        testing::LiveSession live;
        // Neither command falls back to another path when the region lacks the capability; both
        // name it in the error.
        for (const char* name : {"sl_chat_session_accept", "sl_chat_session_decline"}) {
            auto r = call(name, {{"sessionId", "S"}});
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, "ChatSessionRequest capability unavailable");
        }
        // Arguments missing or of the wrong type.
        const std::pair<const char*, Json> bad[] = {
            {"sl_chat_session_accept", Json::object()},
            {"sl_chat_session_start_conference", {{"tempSessionId", "T"}, {"agentIds", "A"}}},
            {"sl_chat_session_invite", {{"sessionId", "S"}, {"agentIds", {1}}}},
            {"sl_chat_session_moderate", {{"sessionId", "S"}, {"agentId", "A"}, {"muteText", "yes"}}},
        };
        for (const auto& [name, args] : bad) EXPECT_FALSE(call(name, args).ok) << name;
    }
    // No session at all.
    auto r = call("sl_chat_session_accept", {{"sessionId", "S"}});
    // The inner block has destroyed its LiveSession, so the call that named the missing capability
    // above now reports the missing session instead.
    EXPECT_EQ(r.error, "No active session");
    std::lock_guard l(cap.m);
    EXPECT_TRUE(cap.seen.empty());
}

}  // namespace
}  // namespace zoph
