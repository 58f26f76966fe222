#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/session/state.hpp"
#include "shell/opener.hpp"
#include "shell/page_channel.hpp"
#include "shell/process.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

using namespace zoph;

namespace {

// Sends one message and returns the answer (sync commands and shell operations answer at once).
std::optional<Json> send(const std::string& text) {
    std::optional<Json> answer;
    handle_page_message(text, [&](std::string wire) { answer = Json::parse(wire); });
    return answer;
}

}  // namespace

TEST(PageChannel, MessagesWithoutNumericIdAreDropped) {
    for (const char* text : {"", "not json", "[]", "{}", R"({"cmd":"cancel_close"})", R"({"id":"1","cmd":"cancel_close"})",
                             R"({"id":null,"cmd":"cancel_close"})"}) {
        bool called = false;
        EXPECT_FALSE(handle_page_message(text, [&](std::string) { called = true; })) << text;
        EXPECT_FALSE(called) << text;
    }
}

// A lone surrogate (or a byte that is not UTF-8) in the arguments makes the text unreadable as
// JSON; the call is answered all the same, with an error, and a well-formed pair still works.
TEST(PageChannel, UnreadableTextIsAnsweredWithAnError) {
    StateRegistry::instance().clear_for_tests();
    StateRegistry::instance().manage(std::make_shared<AppState>());
    const std::string refusal = "the text holds an unpaired surrogate or is not valid UTF-8";
    struct Row {
        std::string message;
        Json id;
    } rows[] = {
        {R"({"id":21,"cmd":"settings_save","args":{"settings":{"k":"a\ud800b"}}})", 21},
        {R"({"id":22,"cmd":"settings_save","args":{"settings":{"k":"\udc00"}}})", 22},
        {R"({"id":23,"cmd":"settings_save","args":{"settings":{"k":"\ud83d\u0041"}}})", 23},
        {R"({"id":24,"cmd":"settings_save","args":{"settings":{"k":"\ud83d"}}})", 24},
        {"{\"id\":25,\"cmd\":\"settings_save\",\"args\":{\"k\":\"\xA9\"}}", 25},
        {R"({"args":{"k":"\ud800"},"id":26.5,"cmd":"settings_save"})", 26.5},
    };
    for (const auto& r : rows) {
        auto got = send(r.message);
        ASSERT_TRUE(got) << r.message;
        EXPECT_EQ(*got, Json({{"id", r.id}, {"error", "invalid args for command `settings_save`: " + refusal}})) << r.message;
    }
    // An escaped backslash before "u" is text, and a proper pair is one character: both read.
    auto fine = send(R"({"id":27,"cmd":"cancel_close","args":{"a":"\\ud800","b":"\ud83d\ude00"}})");
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, Json({{"id", 27}, {"ok", nullptr}}));
    // Without a readable id there is no one to answer.
    bool called = false;
    EXPECT_FALSE(handle_page_message(R"({"id":"x","cmd":"cancel_close","args":{"a":"\ud800"}})", [&](std::string) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(PageChannel, AnswersByName) {
    StateRegistry::instance().clear_for_tests();
    StateRegistry::instance().manage(std::make_shared<AppState>());
    int exited = -1;
    set_exit_handler([&](int code) { exited = code; });
    struct Row {
        const char* message;
        const char* expected;  // the answer, as JSON text
    };
    const Row rows[] = {
        {R"({"id":1,"cmd":"cancel_close","args":{}})", R"({"id":1,"ok":null})"},
        {R"({"id":2,"cmd":"cancel_close"})", R"({"id":2,"ok":null})"},
        {R"({"id":3,"cmd":"cancel_close","args":null})", R"({"id":3,"ok":null})"},
        {R"({"id":4,"cmd":"cancel_close","args":[1]})", R"({"id":4,"error":"invalid args for command `cancel_close`: expected a map"})"},
        {R"({"id":5,"args":{}})", R"({"id":5,"error":"message needs a command name"})"},
        {R"({"id":6,"cmd":"nope_cmd"})", R"({"id":6,"error":"command nope_cmd not found"})"},
        {R"({"id":7,"cmd":"plugin:app|name"})", R"({"id":7,"ok":"Zoph Client"})"},
        {R"({"id":8,"cmd":"plugin:app|version"})", R"({"id":8,"ok":")" ZOPH_VERSION R"("})"},
        {R"({"id":9,"cmd":"plugin:window|set_title","args":{"title":"x"}})", R"({"id":9,"error":"plugin:window|set_title not allowed"})"},
        {R"({"id":10,"cmd":"plugin:window|close"})", R"({"id":10,"error":"plugin:window|close not allowed"})"},
        {R"({"id":11,"cmd":"plugin:process|exit","args":{"code":4294967296}})", R"({"id":11,"error":"exit code out of range"})"},
        {R"({"id":12,"cmd":"plugin:process|exit","args":{"code":3}})", R"({"id":12,"ok":null})"},
        {R"({"id":13,"cmd":"set_close_guard","args":{"guard":"yes"}})",
         R"({"id":13,"error":"invalid args `guard` for command `set_close_guard`: invalid type: string \"yes\", expected a boolean"})"},
        {R"({"id":14.5,"cmd":"cancel_close"})", R"({"id":14.5,"ok":null})"},
    };
    for (const auto& r : rows) {
        auto got = send(r.message);
        ASSERT_TRUE(got) << r.message;
        EXPECT_EQ(*got, Json::parse(r.expected)) << r.message;
    }
    EXPECT_EQ(exited, 3);
    set_exit_handler(nullptr);
    StateRegistry::instance().clear_for_tests();
}

// A message nested deeper than any command's arguments is answered with an error before it is
// read whole, and the next message is answered as usual.
TEST(PageChannel, DeeplyNestedMessagesAreAnsweredWithAnError) {
    StateRegistry::instance().clear_for_tests();
    StateRegistry::instance().manage(std::make_shared<AppState>());
    auto deep = [](std::string head, int levels) {
        std::string text = std::move(head);
        for (int i = 0; i < levels; ++i) text += "{\"k\":";
        text += "1";
        for (int i = 0; i < levels; ++i) text += "}";
        return text + "}}";
    };
    const std::string refusal = ": nested deeper than 64 levels";
    auto got = send(deep(R"({"id":31,"cmd":"settings_save","args":{"settings":)", 100000));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Json({{"id", 31}, {"error", "invalid args for command `settings_save`" + refusal}}));
    // The id may come last, the text may hold bytes that are not UTF-8.
    got = send("{\"args\":{\"a\":" + std::string(70, '[') + "\"\xff\"" + std::string(70, ']') + R"(},"cmd":"sl_send","id":32})");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Json({{"id", 32}, {"error", "invalid args for command `sl_send`" + refusal}}));
    // Just within the bound: read and dispatched.
    got = send(deep(R"({"id":33,"cmd":"cancel_close","args":{"a":)", 62));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Json({{"id", 33}, {"ok", nullptr}}));
    bool called = false;
    EXPECT_FALSE(handle_page_message(deep(R"({"id":"x","cmd":"cancel_close","args":{"a":)", 100000), [&](std::string) { called = true; }));
    EXPECT_FALSE(called);
    got = send(R"({"id":34,"cmd":"cancel_close"})");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Json({{"id", 34}, {"ok", nullptr}}));
    StateRegistry::instance().clear_for_tests();
}

TEST(PageChannel, OpenerRefusesFileAndFtp) {
    int launched = 0;
    set_url_launcher_for_tests([&](const std::string&) -> std::optional<std::string> {
        ++launched;
        return std::nullopt;
    });
    for (const char* url : {"file:///etc/passwd", "ftp://example.com/x"}) {
        auto got = send(Json{{"id", 1}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}}.dump());
        ASSERT_TRUE(got);
        EXPECT_TRUE((*got)["error"].is_string()) << url;
    }
    auto ok = send(R"({"id":2,"cmd":"plugin:opener|open_url","args":{"url":"mailto:a@example.com"}})");
    EXPECT_EQ(*ok, Json::parse(R"({"id":2,"ok":null})"));
    EXPECT_EQ(launched, 1);
    set_url_launcher_for_tests(nullptr);
}

// Both hosts hand messages to the page strand: they are taken in the order sent, on a runtime
// thread (never the caller's, the window's main loop), and one that cannot be answered says so.
TEST(PageChannel, PostedMessagesAreTakenInOrderOffTheCallersThread) {
    start_runtime();
    std::mutex mutex;
    std::vector<long long> ids;
    bool on_caller = false;
    const auto caller = std::this_thread::get_id();
    for (int i = 1; i <= 20; ++i) {
        post_page_message(R"({"id":)" + std::to_string(i) + R"(,"cmd":"plugin:app|name"})", [&](std::string wire) {
            std::lock_guard lock(mutex);
            ids.push_back(Json::parse(wire)["id"].get<long long>());
            on_caller = on_caller || std::this_thread::get_id() == caller;
        });
    }
    std::promise<void> refused;
    post_page_message("{}", [](std::string) { ADD_FAILURE() << "a message without id was answered"; }, [&] { refused.set_value(); });
    ASSERT_EQ(refused.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(mutex);
    std::vector<long long> want;
    for (int i = 1; i <= 20; ++i) want.push_back(i);
    EXPECT_EQ(ids, want);
    EXPECT_FALSE(on_caller);
}

TEST(PageChannel, EventWireText) {
    EXPECT_EQ(Json::parse(event_wire_text("corvale-viewer://chat", R"({"text":"hi"})")),
              Json::parse(R"({"event":"corvale-viewer://chat","payload":{"text":"hi"}})"));
    EXPECT_EQ(Json::parse(event_wire_text("corvale-viewer://close-requested", "null")),
              Json::parse(R"({"event":"corvale-viewer://close-requested","payload":null})"));
}
