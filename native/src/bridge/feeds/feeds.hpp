#pragma once
// News feeds (RSS and Atom turned into plain-text items) and the destination guide's feeds
// (JSON lists of places, filtered by the resident's content rating).
#include <pugixml.hpp>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

// Bodies larger than this are refused: a feed is a page of items, not a download.
inline constexpr std::uint64_t kMaxFeedBytes = 8u * 1024u * 1024u;
inline constexpr std::size_t kMaxFeedItems = 40;
inline constexpr std::string_view kFeedAccept = "application/rss+xml, application/atom+xml, application/xml, text/xml";

// Trimmed, ASCII letters lower-cased.
std::string normalize_feed_name(std::string_view name);

// The items of an RSS or Atom document (each a FeedItem object), or "feed parse failed: ...".
Outcome<Json> parse_feed(std::string_view document);

std::string decode_html_entities(std::string_view text);
std::string child_text(const pugi::xml_node& element, std::string_view local);
std::vector<std::string> category_texts(const pugi::xml_node& element);
// An item's HTML body as plain lines (at most one empty line between blocks).
std::string html_to_text(std::string_view body);
// The text on one line, at most 260 characters plus "...".
std::string feed_summary(std::string_view text);

// The answer of bridge_destinations for a fetched body, filtered for the maximum level
// (0 general, 1 moderate, 2 adult).
Json destinations_answer(const std::string& feed, std::string_view body, std::uint8_t max_level);
bool is_destination_feed(std::string_view normalized);

// Where the services are. Before any login, and after a login to the main or beta grid, the
// configured hosts; after a login through a login URL, that URL's origin serves all four.
void set_feed_origin_from_login(std::string_view login_url, std::string_view grid);
std::string feed_url(std::string_view normalized);          // "" for an unknown feed
std::string destinations_url(std::string_view normalized);
// The events calendar page for a grid ("" before any login): the one named on the command line
// on every grid, else the main grid's configured page before a login and on the main grid, else
// none ("").
std::string events_calendar_url(std::string_view grid);

struct WebText {
    long status = 0;
    std::string body;  // UTF-8, invalid sequences replaced
};
// One GET with the given Accept header, the user agent and the time limit, through the core's
// guarded client (every hop checked and pinned); the error text is the guard's refusal, the
// size text of an oversized body, or one text for a server that cannot be reached.
boost::asio::awaitable<Outcome<WebText>> fetch_web_text(std::string url, std::string accept, std::string user_agent);

// Tests shorten the 25 s time limit.
void set_feed_timeout_for_tests(std::chrono::milliseconds limit);

}  // namespace zoph
