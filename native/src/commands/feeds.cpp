// Commands of news feeds and the destination guide. Rows go into this area's list; commands/table.cpp joins it.
// Both need no session; every failure of the remote service is an answer whose only key is "error".
#include "commands/feeds.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "bridge/feeds/feeds.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/session/state.hpp"
#include "diaglog.hpp"

namespace zoph::commands {

namespace {

Json error_answer(std::string text) { return Json{{"error", std::move(text)}}; }

// A fetch that brought no document, in words a resident reads as they stand: a grid without the
// service (404 or 410: many grids run none of these) says so; any other failure says what went wrong.
std::optional<std::string> fetch_failure(const Outcome<WebText>& got, std::string_view service, std::string_view none) {
    if (!got) return std::string(service) + " could not be loaded: " + got.error + ".";
    if (got->status == 404 || got->status == 410) return std::string(none);
    if (got->status < 200 || got->status > 299)
        return std::string(service) + " could not be loaded: the server answered HTTP " + std::to_string(got->status) + ".";
    return std::nullopt;
}

// A news feed's failures keep the feed's own words: "feed fetch failed: ..." for a fetch that
// brought no document (the HTTP status alone for a refusal), and parse_feed's
// "feed parse failed: ..." for one that is not a feed.
Json feed_answer(const std::string& feed, const Outcome<WebText>& got) {
    if (!got) return error_answer("feed fetch failed: " + got.error);
    if (got->status < 200 || got->status > 299) return error_answer("feed fetch failed: HTTP " + std::to_string(got->status));
    auto items = parse_feed(got->body);
    if (!items) return error_answer(items.error);
    diaglog_write(kCoreLogTag, "feed " + feed + ": " + std::to_string(items->size()) + " item(s)");
    return Json{{"ok", true}, {"feed", feed}, {"items", std::move(*items)}};
}

Json guide_answer(const std::string& feed, const Outcome<WebText>& got) {
    if (auto failure = fetch_failure(got, "The Destination Guide", "This grid offers no Destination Guide.")) {
        // A grid without the guide is a fact to tell, not a failure to retry.
        Json answer = error_answer(*failure);
        if (got && (got->status == 404 || got->status == 410)) answer["none"] = true;
        return answer;
    }
    const std::uint8_t stored = MAX_MATURITY.load(std::memory_order_relaxed);
    Json answer = destinations_answer(feed, got->body, stored == 0 ? 0 : stored == 2 ? 2 : 1);
    if (answer.contains("error")) return error_answer("The Destination Guide could not be read: its answer is not a list of places.");
    return answer;
}

std::string user_agent_of(const Args& args) {
    auto app = args.app();
    return app ? app->user_agent : std::string();
}

}  // namespace

// One co_return each (GCC 12 and the temporaries of early co_returns).
boost::asio::awaitable<CommandResult> bridge_feed(Args args) {
    const std::string feed = normalize_feed_name(args.text("feed"));
    const std::string url = feed_url(feed);
    Json answer = error_answer("unknown feed");
    if (!url.empty()) answer = feed_answer(feed, co_await fetch_web_text(url, std::string(kFeedAccept), user_agent_of(args)));
    co_return answer;
}

boost::asio::awaitable<CommandResult> bridge_destinations(Args args) {
    const std::string feed = normalize_feed_name(args.text("feed"));
    Json answer = error_answer("invalid feed");
    if (is_destination_feed(feed))
        answer = guide_answer(feed, co_await fetch_web_text(destinations_url(feed), "application/json", user_agent_of(args)));
    co_return answer;
}

// {url}: the events calendar page of the grid logged in to ("" when it has none), asked for
// once first: {url, error} when it does not answer with a page, so the view says so plainly
// instead of framing a browser error.
boost::asio::awaitable<CommandResult> bridge_events_calendar(Args args) {
    std::string grid;
    if (auto app = args.app()) {
        std::lock_guard lock(app->grid_mutex);
        grid = app->grid;
    }
    const std::string url = events_calendar_url(grid);
    Json answer{{"url", url}};
    if (!url.empty()) {
        auto got = co_await fetch_web_text(url, "text/html", user_agent_of(args));
        if (!got) answer["error"] = got.error;
        else if (got->status < 200 || got->status > 299) answer["error"] = "its server answered HTTP " + std::to_string(got->status);
    }
    co_return answer;
}

std::span<const CommandEntry> feeds_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("bridge_feed", bridge_feed),
        async_command("bridge_destinations", bridge_destinations),
        async_command("bridge_events_calendar", bridge_events_calendar),
    };
    return kRows;
}

}  // namespace zoph::commands
