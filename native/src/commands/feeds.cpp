// Commands of news feeds and the destination guide. Rows go into this area's list; commands/table.cpp joins it.
// Both need no session; every failure of the remote service is an answer whose only key is "error".
#include "commands/feeds.hpp"

#include "bridge/feeds/feeds.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/session/state.hpp"
#include "diaglog.hpp"

namespace zoph::commands {

boost::asio::awaitable<CommandResult> bridge_feed(Args args) {
    const std::string feed = normalize_feed_name(args.text("feed"));
    const std::string url = feed_url(feed);
    if (url.empty()) co_return Json{{"error", "unknown feed"}};
    auto app = args.app();
    auto got = co_await fetch_web_text(url, std::string(kFeedAccept), app ? app->user_agent : std::string());
    if (!got) co_return Json{{"error", "feed fetch failed: " + got.error}};
    if (got->status < 200 || got->status > 299) co_return Json{{"error", "feed fetch failed: HTTP " + std::to_string(got->status)}};
    auto items = parse_feed(got->body);
    if (!items) co_return Json{{"error", items.error}};
    diaglog_write(kCoreLogTag, "feed " + feed + ": " + std::to_string(items->size()) + " item(s)");
    co_return Json{{"ok", true}, {"feed", feed}, {"items", std::move(*items)}};
}

boost::asio::awaitable<CommandResult> bridge_destinations(Args args) {
    const std::string feed = normalize_feed_name(args.text("feed"));
    if (!is_destination_feed(feed)) co_return Json{{"error", "invalid feed"}};
    auto app = args.app();
    auto got = co_await fetch_web_text(destinations_url(feed), "application/json", app ? app->user_agent : std::string());
    if (!got) co_return Json{{"error", "destinations fetch failed: " + got.error}};
    if (got->status < 200 || got->status > 299)
        co_return Json{{"error", "destinations fetch failed: HTTP " + std::to_string(got->status)}};
    const std::uint8_t stored = MAX_MATURITY.load(std::memory_order_relaxed);
    co_return destinations_answer(feed, got->body, stored == 0 ? 0 : stored == 2 ? 2 : 1);
}

std::span<const CommandEntry> feeds_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("bridge_feed", bridge_feed),
        async_command("bridge_destinations", bridge_destinations),
    };
    return kRows;
}

}  // namespace zoph::commands
