// bridge_feed and bridge_destinations against the test grid's web pages.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "bridge/feeds/feeds.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/session/state.hpp"
#include "caps_service.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "options.hpp"

using namespace zoph;

namespace {

class FeedCommands : public ::testing::Test {
protected:
    void SetUp() override {
        start_runtime();
        set_allow_private_hosts(true);
        StateRegistry::instance().clear_for_tests();
        auto app = std::make_shared<AppState>();
        app->user_agent = "ZophTest/1.0";
        StateRegistry::instance().manage(app);
        std::string error;
        ASSERT_TRUE(caps.start(error)) << error;
        set_feed_origin_from_login(caps.url("/login"), "");
        saved_maturity = MAX_MATURITY.load();
    }
    void TearDown() override {
        MAX_MATURITY = saved_maturity;
        set_feed_timeout_for_tests(std::chrono::seconds(25));
        set_feed_origin_from_login("", "");
        caps.stop();
        StateRegistry::instance().clear_for_tests();
        set_allow_private_hosts(false);
    }

    Json call(const std::string& name, Json args) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        EXPECT_TRUE(dispatch_command(name, std::move(args), [promise](const CommandResult& r) { promise->set_value(r); }));
        CommandResult r = future.get();
        EXPECT_TRUE(r.ok) << r.error;
        return r.value;
    }

    grid::CapsService caps;
    std::uint8_t saved_maturity = 1;
};

}  // namespace

TEST_F(FeedCommands, FeedsByNormalisedName) {
    Json blogs = call("bridge_feed", {{"feed", " Blogs "}});
    EXPECT_EQ(blogs["ok"], true);
    EXPECT_EQ(blogs["feed"], "blogs");
    ASSERT_EQ(blogs["items"].size(), 1u);
    EXPECT_EQ(blogs["items"][0]["link"], "https://example.com/blog/mainland-walk");
    Json news = call("bridge_feed", {{"feed", "ZAVORA-news"}});
    ASSERT_EQ(news["items"].size(), 2u);
    EXPECT_EQ(news["items"][0]["categories"].size(), 5u);
    EXPECT_EQ(news["items"][1]["text"], "The winter fair opens - come along.\n\nSecond paragraph.");
    EXPECT_EQ(call("bridge_feed", {{"feed", "grid-status"}})["items"][0]["title"], "Scheduled maintenance");
    for (const char* name : {"", "news", "zavora"}) EXPECT_EQ(call("bridge_feed", {{"feed", name}}), Json({{"error", "unknown feed"}}));
}

TEST_F(FeedCommands, FeedFailuresAreAnswers) {
    struct Case {
        std::string control, prefix;
    } cases[] = {
        {"feeds status 404", "feed fetch failed: HTTP 404"},
        {"feeds status 503", "feed fetch failed: HTTP 503"},
        {"feeds garbage", "feed parse failed: "},
        {"feeds html", "feed parse failed: "},
        {"feeds doctype", "feed parse failed: "},
        {"feeds big", "feed fetch failed: the answer is larger than 8388608 bytes"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(caps.control(c.control));
        Json answer = call("bridge_feed", {{"feed", "grid-status"}});
        ASSERT_EQ(answer.size(), 1u) << c.control << answer.dump();
        EXPECT_EQ(answer["error"].get<std::string>().rfind(c.prefix, 0), 0u) << c.control << answer.dump();
    }
    set_feed_timeout_for_tests(std::chrono::milliseconds(300));
    ASSERT_TRUE(caps.control("feeds slow"));
    Json slow = call("bridge_feed", {{"feed", "grid-status"}});
    EXPECT_EQ(slow["error"].get<std::string>().rfind("feed fetch failed: ", 0), 0u) << slow.dump();
    // The grid is fine again afterwards.
    EXPECT_EQ(call("bridge_feed", {{"feed", "grid-status"}})["ok"], true);
}

TEST_F(FeedCommands, DestinationsFilteredByMaturity) {
    MAX_MATURITY = 0;
    Json general = call("bridge_destinations", {{"feed", "POPULAR "}});
    EXPECT_EQ(general["feed"], "popular");
    ASSERT_EQ(general["items"].size(), 2u);
    EXPECT_EQ(general["items"][0]["name"], "Popular Plaza");
    EXPECT_EQ(general["hidden"], 2);
    EXPECT_EQ(general["note"], "Moderate and Adult-rated destinations are hidden (Preferences › General).");
    MAX_MATURITY = 2;
    Json adult = call("bridge_destinations", {{"feed", "mobile"}});
    EXPECT_EQ(adult["items"].size(), 4u);
    EXPECT_FALSE(adult.contains("hidden"));
    for (const char* name : {"featured", ""}) EXPECT_EQ(call("bridge_destinations", {{"feed", name}}), Json({{"error", "invalid feed"}}));
    ASSERT_TRUE(caps.control("feeds status 503"));
    EXPECT_EQ(call("bridge_destinations", {{"feed", "new"}}), Json({{"error", "destinations fetch failed: HTTP 503"}}));
    ASSERT_TRUE(caps.control("feeds html"));
    EXPECT_EQ(call("bridge_destinations", {{"feed", "new"}}), Json({{"error", "invalid destinations response"}}));
    ASSERT_TRUE(caps.control("feeds big"));
    EXPECT_EQ(call("bridge_destinations", {{"feed", "new"}})["error"], "destinations fetch failed: the answer is larger than 8388608 bytes");
}

TEST_F(FeedCommands, ArgumentErrorsAndPlainHttpRefused) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    dispatch_command("bridge_feed", Json{{"feed", 5}}, [promise](const CommandResult& r) { promise->set_value(r); });
    EXPECT_FALSE(future.get().ok);
    set_allow_private_hosts(false);
    EXPECT_EQ(call("bridge_feed", {{"feed", "blogs"}}), Json({{"error", "feed fetch failed: only https addresses are fetched"}}));
}
