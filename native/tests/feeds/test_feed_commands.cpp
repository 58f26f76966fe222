// bridge_feed, bridge_destinations and bridge_events_calendar against the test grid's web pages.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/feeds/feeds.hpp"
#include "bridge/http/http.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/session/state.hpp"
#include "caps_service.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "options.hpp"

using namespace zoph;

namespace {

// Sends commands to a test grid and puts back the process-wide settings it changes. The runtime,
// the registry, the maturity ceiling, the feed timeout and the feed origin all outlive a single
// test, so a setting left behind would alter the next one.
class FeedCommands : public ::testing::Test {
protected:
    void SetUp() override {
        start_runtime();
        // The test grid is reached over plain http, which is refused while this is off. The last
        // check of ArgumentErrorsAndPlainHttpRefused shows the refusal.
        set_allow_private_hosts(true);
        StateRegistry::instance().clear_for_tests();
        auto app = std::make_shared<AppState>();
        app->user_agent = "ZophTest/1.0";
        StateRegistry::instance().manage(app);
        std::string error;
        ASSERT_TRUE(caps.start(error)) << error;
        // The feed origin is derived from a login address, which is asked of the grid only once it
        // has started.
        set_feed_origin_from_login(caps.url("/login"), "");
        saved_maturity = MAX_MATURITY.load();
    }
    // googletest runs this even when SetUp stops at its ASSERT, so each step must also work on a
    // half-prepared fixture.
    void TearDown() override {
        MAX_MATURITY = saved_maturity;
        set_feed_timeout_for_tests(std::chrono::seconds(25));
        set_feed_origin_from_login("", "");
        caps.stop();
        StateRegistry::instance().clear_for_tests();
        set_allow_private_hosts(false);
    }

    // Blocks until the command has answered, whichever thread the callback runs on. The callback
    // must be copyable and a promise is not, hence the shared pointer. A command that fails is
    // recorded as a test failure here, so an "error" a test expects from call() is part of a
    // successful answer's value.
    Json call(const std::string& name, Json args) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        EXPECT_TRUE(dispatch_command(name, std::move(args), [promise](const CommandResult& r) { promise->set_value(r); }));
        CommandResult r = future.get();
        EXPECT_TRUE(r.ok) << r.error;
        return r.value;
    }

    grid::CapsService caps;
    // Holds a value from the start because TearDown stores it back even if SetUp ended before
    // reading the real one.
    std::uint8_t saved_maturity = 1;
};

}  // namespace

TEST_F(FeedCommands, FeedsByNormalisedName) {
    // Names are trimmed and lowercased before the lookup, and the answer carries the normalised
    // name: " Blogs " comes back as "blogs".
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
    // Part of a name is not enough: "news" and "zavora" do not find "zavora-news". The command
    // itself still succeeds, with the error as its value.
    for (const char* name : {"", "news", "zavora"}) EXPECT_EQ(call("bridge_feed", {{"feed", name}}), Json({{"error", "unknown feed"}}));
}

TEST_F(FeedCommands, FeedFailuresAreAnswers) {
    struct Case {
        std::string control, prefix;
    } cases[] = {
        // A refusal gives its status; a fetch that failed, or a document that is not a feed, says why.
        {"feeds status 404", "feed fetch failed: HTTP 404"},
        {"feeds status 410", "feed fetch failed: HTTP 410"},
        {"feeds status 503", "feed fetch failed: HTTP 503"},
        {"feeds garbage", "feed parse failed: "},
        {"feeds html", "feed parse failed: "},
        {"feeds doctype", "feed parse failed: a document type declaration is not accepted"},
        {"feeds big", "feed fetch failed: the answer is larger than 8388608 bytes"},
    };
    // Each control shapes the one fetch that follows it, so every case sets its own and the calls
    // after the loop start from a healthy grid.
    for (const auto& c : cases) {
        ASSERT_TRUE(caps.control(c.control));
        Json answer = call("bridge_feed", {{"feed", "grid-status"}});
        // The error is the sole key: a failed feed has neither "ok" nor an empty item list.
        ASSERT_EQ(answer.size(), 1u) << c.control << answer.dump();
        // rfind with position 0 tests for a prefix. The rest of the text is left open, since the
        // parser's own detail may follow.
        EXPECT_EQ(answer["error"].get<std::string>().rfind(c.prefix, 0), 0u) << c.control << answer.dump();
    }
    // Makes the silent server fail after 300 ms rather than the usual 25 seconds. The healthy
    // fetch at the end has to fit in the same limit.
    set_feed_timeout_for_tests(std::chrono::milliseconds(300));
    ASSERT_TRUE(caps.control("feeds slow"));
    Json slow = call("bridge_feed", {{"feed", "grid-status"}});
    EXPECT_EQ(slow["error"].get<std::string>().rfind("feed fetch failed: ", 0), 0u) << slow.dump();
    // The grid is fine again afterwards.
    EXPECT_EQ(call("bridge_feed", {{"feed", "grid-status"}})["ok"], true);
}

TEST_F(FeedCommands, DestinationsFilteredByMaturity) {
    // The ceiling is read at each call, so changing it between two calls is enough. At 0 two of
    // the four places remain and two are counted as hidden; at 2 all four remain and "hidden" is
    // left out altogether.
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
    // A 404 is taken to mean that the grid has no guide, marked by "none", while a 503 is a guide
    // that failed to load and carries no such mark.
    ASSERT_TRUE(caps.control("feeds status 404"));
    EXPECT_EQ(call("bridge_destinations", {{"feed", "new"}}), Json({{"error", "This grid offers no Destination Guide."}, {"none", true}}));
    ASSERT_TRUE(caps.control("feeds status 503"));
    EXPECT_EQ(call("bridge_destinations", {{"feed", "new"}}),
              Json({{"error", "The Destination Guide could not be loaded: the server answered HTTP 503."}}));
    ASSERT_TRUE(caps.control("feeds html"));
    EXPECT_EQ(call("bridge_destinations", {{"feed", "new"}}),
              Json({{"error", "The Destination Guide could not be read: its answer is not a list of places."}}));
    // The guide has the same limit as the feeds: 8388608 bytes is 8 x 1024 x 1024.
    ASSERT_TRUE(caps.control("feeds big"));
    EXPECT_EQ(call("bridge_destinations", {{"feed", "new"}})["error"],
              "The Destination Guide could not be loaded: the answer is larger than 8388608 bytes.");
}

TEST_F(FeedCommands, ArgumentErrorsAndPlainHttpRefused) {
    // Dispatched by hand because call() expects success, and an argument of the wrong type fails
    // the command itself instead of giving an "error" value.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    dispatch_command("bridge_feed", Json{{"feed", 5}}, [promise](const CommandResult& r) { promise->set_value(r); });
    EXPECT_FALSE(future.get().ok);
    set_allow_private_hosts(false);
    EXPECT_EQ(call("bridge_feed", {{"feed", "blogs"}}), Json({{"error", "feed fetch failed: only https addresses are fetched"}}));
}

// A feed's redirect is followed only where the guard lets any request go: the same hop check as
// every request of the core's client, so none of these private targets is reached.
TEST(FeedRedirects, PrivateTargetsAreRefused) {
    namespace asio = boost::asio;
    // This test does not use the fixture, so it starts the runtime and sets the guard itself.
    start_runtime();
    set_allow_private_hosts(false);
    // Stands in for DNS so that names resolve to known public and private addresses without a
    // network. The host is taken by value because a coroutine's frame keeps its own copy, where a
    // reference could outlive the string.
    set_resolver_for_tests([](std::string host, std::uint16_t) -> asio::awaitable<ResolveAnswer> {
        ResolveAnswer a;
        const std::map<std::string, std::string> table{{"news.example.test", "93.184.216.34"},
                                                       {"cdn.example.test", "93.184.216.35"},
                                                       {"lan.example.test", "192.168.1.20"},
                                                       {"loop.example.test", "127.0.0.1"}};
        if (auto it = table.find(host); it != table.end()) a.addresses.push_back(boost::asio::ip::make_address(it->second));
        else a.error = "no such host";
        co_return a;
    });
    // Resolves one redirect as if the public news host had sent it. get() blocks this thread until
    // the coroutine has finished on the runtime.
    auto hop = [](std::string location) {
        return asio::co_spawn(runtime(), redirect_hop("https://news.example.test/rss", std::move(location)), asio::use_future).get();
    };
    const char* refused[] = {
        "https://10.1.2.3/feed",           "https://127.0.0.1/feed",        "https://[::1]/feed",
        "https://localhost/feed",          "https://lan.example.test/feed", "https://loop.example.test/feed",
        "https://2130706433/feed",         "https://[::ffff:127.0.0.1]/feed", "https://0x7f.1/feed",
        "https://169.254.169.254/latest",  "//127.0.0.1:22/",               "https://224.0.0.251/feed",
        "http://cdn.example.test/feed",
    };
    for (const char* target : refused) {
        auto r = hop(target);
        EXPECT_FALSE(r) << target;
        EXPECT_FALSE(r.error.empty()) << target;
    }
    auto ok = hop("https://cdn.example.test/feed");
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(ok->url, "https://cdn.example.test/feed");
    // Without the pin, a second lookup at connect time could return an address that was never
    // checked.
    ASSERT_TRUE(ok->pin);
    EXPECT_EQ(ok->pin->address.address().to_string(), "93.184.216.35");  // the connection goes where the check looked
    auto relative = hop("/moved");
    ASSERT_TRUE(relative) << relative.error;
    EXPECT_EQ(relative->url, "https://news.example.test/moved");
    // The resolver serves the whole process, so later tests must not inherit this table.
    set_resolver_for_tests(nullptr);
}

TEST_F(FeedCommands, RedirectsAreFollowedUnderTheGuard) {
    // The title expected is the one grid-status gives, which shows that the items came from the
    // redirect's target.
    ASSERT_TRUE(caps.control("feeds redirect /history.rss"));
    EXPECT_EQ(call("bridge_feed", {{"feed", "zavora-news"}})["items"][0]["title"], "Scheduled maintenance");
    // Allowing private hosts does not widen the schemes: ftp is refused even for the grid's own
    // machine.
    ASSERT_TRUE(caps.control("feeds redirect ftp://127.0.0.1/rss"));
    EXPECT_EQ(call("bridge_feed", {{"feed", "zavora-news"}}), Json({{"error", "feed fetch failed: scheme not allowed: ftp"}}));
}

// A closed port and a server that never answers read the same: the page learns nothing of ports.
TEST_F(FeedCommands, UnreachableServersReadAlike) {
    set_feed_timeout_for_tests(std::chrono::milliseconds(300));
    ASSERT_TRUE(caps.control("feeds slow"));
    const Json silent = call("bridge_feed", {{"feed", "grid-status"}});
    // Moves the feed origin to a port where nothing is expected to listen. The fixture clears it
    // afterwards.
    set_feed_origin_from_login("http://127.0.0.1:9/login", "");
    const Json closed = call("bridge_feed", {{"feed", "grid-status"}});
    EXPECT_EQ(silent, Json({{"error", "feed fetch failed: the server could not be reached"}}));
    EXPECT_EQ(closed, silent);
}

// The calendar of each grid, and the one named on the command line on every grid.
TEST(EventsCalendar, OneForTheMainGridOrTheNamedOne) {
    // An empty grid name counts as the main grid, the same as "agni". Other grids have no calendar
    // of their own and get an empty address.
    const std::string main_grid = events_calendar_url("");
    EXPECT_EQ(main_grid.rfind("https://", 0), 0u);
    EXPECT_EQ(events_calendar_url("agni"), main_grid);
    EXPECT_EQ(events_calendar_url("aditi"), "");
    EXPECT_EQ(events_calendar_url("127.0.0.1:9000"), "");
    set_events_calendar_setting("https://events.example/week");
    for (const char* grid : {"", "agni", "127.0.0.1:9000"}) EXPECT_EQ(events_calendar_url(grid), "https://events.example/week") << grid;
    // The setting is process-wide and outranks the grid's own calendar, so it is cleared for the
    // tests that follow.
    set_events_calendar_setting("");
}

// The calendar is asked for once before it is framed: a page answers with its address alone, a
// refusal or a silent server with why it cannot be shown.
TEST_F(FeedCommands, EventsCalendarSaysWhyItCannotBeShown) {
    const std::string page = caps.url("/calendar/embed");
    set_events_calendar_setting(page);
    EXPECT_EQ(call("bridge_events_calendar", Json::object()), Json({{"url", page}}));
    // A failure keeps the address and adds the reason beside it, so the caller still knows which
    // page was meant.
    ASSERT_TRUE(caps.control("feeds status 503"));
    EXPECT_EQ(call("bridge_events_calendar", Json::object()), Json({{"url", page}, {"error", "its server answered HTTP 503"}}));
    set_events_calendar_setting("http://127.0.0.1:9/calendar");
    EXPECT_EQ(call("bridge_events_calendar", Json::object())["error"], "the server could not be reached");
    set_events_calendar_setting("");
    {
        auto app = StateRegistry::instance().get<AppState>();
        // grid_mutex guards the grid name. The block ends before the command is dispatched, so the
        // lock is not held while call() waits for an answer.
        std::lock_guard lock(app->grid_mutex);
        app->grid = "127.0.0.1:9000";
    }
    // With no setting and a grid without a calendar the address is empty, and that is not reported
    // as an error.
    EXPECT_EQ(call("bridge_events_calendar", Json::object()), Json({{"url", ""}}));
}
