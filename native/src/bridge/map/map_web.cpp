/*
 * Looks up regions over HTTP, by name or by grid square, and downloads map tiles. Each request
 * goes through fetch, which checks the target and returns a Fetched for the caller to judge.
 * Lookups try the map_api address first and the legacy address next, and coordinates found for a
 * name count only once region_name_at gives the same name back. The service addresses sit in one
 * mutex-guarded record that login replaces and operations copy, so set_map_services_from_login
 * must run before requests meant for another grid.
 */
#include "bridge/map/map_web.hpp"

#include <chrono>
#include <mutex>

#include "bridge/http/curl_engine.hpp"
#include "bridge/http/guard.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"
#include "options.hpp"
#include "text_patterns.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

// Milliseconds for one request, not for a whole lookup. region_by_name may make two name requests,
// each followed by two coordinate requests, so its request limits add up to 2 * (25 + 2 * 12) = 98
// seconds.
constexpr long kByNameMs = 25000, kByCoordsMs = 12000, kTileMs = 20000;
// 1 MiB, for the short text replies of the lookups; tiles have their own limit.
constexpr std::uint64_t kLookupBodyLimit = 1 << 20;
// Largest value parse_coords_reply still reads as a region index rather than as metres.
constexpr std::int64_t kGridIndexLimit = 16383;

// The deployment settings of the two named grids.
const MapServices kMainGrid{"https://cap.secondlife.com", "b713fe80-283b-4585-af4d-a3b7d9a32492",
                            "4f7d4bb3-2f53-4d0b-8c0e-6a1d5b3c9e21", "http://slurl.com", "https://map.secondlife.com",
                            "https://secondlife.com/", ZOPH_STATISTICS_FEED_URL};
const MapServices kBetaGrid{"https://cap.aditi.lindenlab.com", "b713fe80-283b-4585-af4d-a3b7d9a32492",
                            "4f7d4bb3-2f53-4d0b-8c0e-6a1d5b3c9e21", "http://slurl.aditi.lindenlab.com",
                            "https://map.aditi.lindenlab.com", "https://aditi.lindenlab.com/",
                            ""};  // no statistics feed

// Guards g_services. The record is copied or replaced whole under it, so a reader cannot see one
// grid's address beside another grid's keys.
std::mutex g_services_mutex;
MapServices g_services = kMainGrid;

// Read error and too_large before the rest: when either is set, the body and headers were not
// filled in. An HTTP error status is not an error here; callers check the range themselves.
struct Fetched {
    long status = 0;
    std::string content_type;
    std::string location;
    std::string body;
    std::string error;       // a transport failure
    bool body_failed = false;  // the failure came after the response head
    bool too_large = false;
};

// Header names are compared without regard to case and the first match wins. The pointer leads
// into the given vector and is valid only as long as that vector is unchanged.
const std::string* header_of(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return &v;
    return nullptr;
}

// Accepts tab and 0x20 to 0x7E; other control bytes and all bytes above ASCII fail. Empty text
// passes, so callers test for that separately.
bool visible_or_tab(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// One GET through the guard, on a client pinned to the address that passed it. A redirect is
// answered as it came (never followed here).
asio::awaitable<Fetched> fetch(const std::string& user_agent, const std::string& url,
                               std::vector<std::pair<std::string, std::string>> headers, long timeout_ms,
                               std::uint64_t max_body, bool* refused = nullptr) {
    Fetched out;
    // Runs for every call, so each hop of a redirect chain is checked anew before a connection is
    // made to it.
    auto checked = co_await check_redirect_target(url);
    if (!checked) {
        out.error = checked.error;
        // Marks a failure that came before any request was sent, which fetch_map_tile reports
        // without its usual prefix.
        if (refused) *refused = true;
        co_return out;
    }
    auto client = cached_http_client(user_agent, *checked);
    if (!client) {
        out.error = client.error;
        if (refused) *refused = true;
        co_return out;
    }
    auto x = std::make_shared<detail::CurlExchange>();
    x->method = "GET";
    x->url = url;
    x->headers = std::move(headers);
    x->client = *client;
    x->timeout_ms = timeout_ms;
    x->max_body = max_body;
    // A redirect's body is of no use, so the transfer stops once the head shows a status from 300
    // to 399.
    x->stop_after_head = [](long status, const std::vector<std::pair<std::string, std::string>>&) {
        return status >= 300 && status <= 399;
    };
    co_await detail::run_exchange(x);
    using Stop = detail::CurlExchange::Stop;
    // Tested ahead of the curl code, so a stop for size is reported as too_large and not as a
    // transport failure.
    if (x->stop == Stop::TooLarge || x->stop == Stop::AnnouncedTooLarge) {
        out.status = x->status;
        out.too_large = true;
        co_return out;
    }
    // The deliberate stop after a redirect's head also ends the transfer early, so a curl error
    // code counts as success in that one case, provided the head is complete.
    if (x->code != CURLE_OK && !(x->stop == Stop::AfterHead && x->head_done)) {
        out.error = x->error.empty() ? curl_easy_strerror(x->code) : x->error;
        out.body_failed = x->head_done;
        co_return out;
    }
    out.status = x->status;
    // The marker byte keeps an absent header apart from one that is present but empty;
    // fetch_map_tile tests for it.
    if (const std::string* type = header_of(x->response_headers, "content-type")) out.content_type = *type;
    else out.content_type = "\x01";  // absent
    if (const std::string* loc = header_of(x->response_headers, "location")) out.location = *loc;
    out.body = std::move(x->response_body);
    co_return out;
}

// Lookup URLs carry the service keys in their path, so they pass through here before being logged.
// Only the first occurrence of each key is replaced.
std::string masked(const std::string& url, const MapServices& s) {
    std::string out = url;
    for (const std::string& key : {s.by_name_key, s.by_coords_key})
        if (auto at = out.find(key); at != std::string::npos) out.replace(at, key.size(), "****");
    return out;
}

const std::vector<std::pair<std::string, std::string>> kLookupHeaders{{"Accept", "text/plain,*/*"}};

}  // namespace

// Returns a copy, so a coroutine can keep using it across its waits without holding the lock.
MapServices map_services() {
    std::lock_guard lock(g_services_mutex);
    return g_services;
}

void set_map_services_from_login(std::string_view login_url, std::string_view grid) {
    // An unknown grid starts from the main grid's record, and its lookup keys stay in place. If
    // the login URL cannot be used, the main grid's addresses stay too.
    MapServices next = grid == "aditi" ? kBetaGrid : kMainGrid;
    if (grid != "agni" && grid != "aditi") {
        // A grid named by its login URL serves its map from that URL's origin.
        if (auto p = parse_url(login_url); p && !p->host.empty() && (p->scheme == "https" || p->scheme == "http")) {
            // Only scheme, host and an explicit port are kept; the login path is dropped. Port
            // 9000 therefore ends up as :9000 after the host.
            std::string origin = p->scheme + "://" + p->host;
            if (p->port) origin += ":" + std::to_string(*p->port);
            next.map_api = next.legacy = next.tiles = origin;
            next.referer = origin + "/";
        }
        next.statistics.clear();
        next.location_host.clear();
    }
    // The new record is built before the lock is taken, which is held just for the swap.
    std::lock_guard lock(g_services_mutex);
    g_services = std::move(next);
}

std::string statistics_feed_url() {
    // A configured address wins over the grid's own. The result is empty when neither exists, so
    // callers must allow for no feed.
    if (auto set = statistics_feed_setting(); !set.empty()) return set;
    return map_services().statistics;
}

std::optional<std::pair<std::int64_t, std::int64_t>> parse_coords_reply(std::string_view text) {
    // Checked first, so a reply that reports an error is not searched for numbers.
    if (pattern_test(TextPattern::CoordsError, text)) return std::nullopt;
    auto mx = pattern_first(TextPattern::CoordsX, text), my = pattern_first(TextPattern::CoordsY, text);
    if (!mx || !my) return std::nullopt;
    auto x = parse_i64_text(mx->group(1)), y = parse_i64_text(my->group(1));
    if (!x || !y) return std::nullopt;
    // Values past the last grid index are metres.
    if (*x > kGridIndexLimit || *y > kGridIndexLimit) return std::pair{*x / 256, *y / 256};
    // One value past the limit makes both count as metres, as in the branch above: 256000 and
    // 256512 become 1000 and 1002, while 1000 and 1002 are returned unchanged.
    return std::pair{*x, *y};
}

std::optional<std::string> parse_region_reply(std::string_view text) {
    auto m = pattern_first(TextPattern::RegionVar, text);
    // A reply whose region name is empty counts as no answer, which lets region_name_at try the
    // next service.
    if (!m || m->group(1).empty()) return std::nullopt;
    return m->group(1);
}

// Reads pairs such as "1000,1000;1001,1000". A malformed or out-of-range piece is skipped and the
// rest of the list still counts; duplicates are kept.
std::vector<std::pair<std::int64_t, std::int64_t>> parse_tile_list(std::string_view text) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    std::size_t start = 0;
    // Only accepted tiles count towards the cap. Each pass moves start beyond the separator or
    // beyond the end of the text, which ends the loop.
    while (start <= text.size() && out.size() < kMaxTilesPerCall) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view piece = trim_ws(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t comma = piece.find(',');
        if (comma == std::string_view::npos) continue;
        const std::size_t second = piece.find(',', comma + 1);
        const std::string_view xs = trim_ws(piece.substr(0, comma));
        // A second comma ends the y value, so "1000,1001,3" is read as 1000 and 1001.
        const std::string_view ys = trim_ws(piece.substr(comma + 1, second == std::string_view::npos ? std::string_view::npos : second - comma - 1));
        auto x = parse_i64_text(xs), y = parse_i64_text(ys);
        if (!x || !y || *x < 0 || *x > 65535 || *y < 0 || *y > 65535) continue;
        out.emplace_back(*x, *y);
    }
    return out;
}

// Only ASCII letters are matched without regard to case; other bytes must be identical.
bool same_region_name(std::string_view asked, std::string_view found) {
    return asked.size() == found.size() && ascii_iequals(asked, found);
}

// The arguments are taken by value because the coroutine needs them after it suspends.
asio::awaitable<std::optional<std::string>> region_name_at(std::string user_agent, std::int64_t x, std::int64_t y) {
    const MapServices s = map_services();
    const std::string square = "grid_x=" + std::to_string(x) + "&grid_y=" + std::to_string(y);
    for (const std::string& url : {s.map_api + "/cap/0/" + s.by_coords_key + "?var=region&" + square,
                                   s.legacy + "/get-region-name-by-coords?var=region&" + square}) {
        Fetched f = co_await fetch(user_agent, url, kLookupHeaders, kByCoordsMs, kLookupBodyLimit);
        // A failed request, an oversized body, a status outside 200 to 299 or, below, a reply
        // without a name all lead to the next address; none is returned only after both have
        // failed.
        if (!f.error.empty() || f.too_large || f.status < 200 || f.status > 299) continue;
        if (auto name = parse_region_reply(lossy_utf8(f.body))) co_return name;
    }
    co_return std::nullopt;
}

asio::awaitable<Json> region_by_name(std::string user_agent, std::string name) {
    const MapServices s = map_services();
    const std::string encoded = percent_encoded(name);
    const bool log = diaglog_enabled();
    for (const std::string& url : {s.map_api + "/cap/0/" + s.by_name_key + "?var=coords&sim_name=" + encoded,
                                   s.legacy + "/get-region-coords-by-name?var=coords&sim_name=" + encoded}) {
        Fetched f = co_await fetch(user_agent, url, kLookupHeaders, kByNameMs, kLookupBodyLimit);
        const std::string shown = "region_by_name '" + name + "': " + masked(url, s) + " -> ";
        if (!f.error.empty() || f.too_large) {
            if (log) diaglog_write(kCoreLogTag, shown + "transport error: " + (f.too_large ? "response too large" : f.error));
            continue;
        }
        if (f.status < 200 || f.status > 299) {
            if (log) diaglog_write(kCoreLogTag, shown + "HTTP " + std::to_string(f.status));
            continue;
        }
        const std::string text = lossy_utf8(f.body);
        auto coords = parse_coords_reply(text);
        if (!coords) {
            if (log) diaglog_write(kCoreLogTag, shown + "200 but unparseable body (" + std::to_string(text.size()) + " bytes)");
            continue;
        }
        const auto [gx, gy] = *coords;
        // Asks the reverse question, so coordinates that belong to a differently named region are
        // not accepted; on a mismatch the next service is tried.
        auto confirmed = co_await region_name_at(user_agent, gx, gy);
        if (!confirmed || !same_region_name(name, *confirmed)) continue;
        // Returns the spelling the service gave, not the one typed. The global values are the
        // region's corner in metres: grid 1000 gives 256000.
        co_return Json{{"name", *confirmed}, {"globalX", gx * 256}, {"globalY", gy * 256}, {"gridX", gx}, {"gridY", gy}};
    }
    if (log) diaglog_write(kCoreLogTag, "region_by_name '" + name + "': all lookup services failed -> region not found");
    // Not finding a region is an ordinary result with an error field, so callers must look for
    // that field before reading coordinates.
    co_return Json{{"error", "region not found"}, {"name", name}};
}

asio::awaitable<Outcome<Json>> fetch_map_tile(std::string user_agent, std::int64_t level, std::int64_t x, std::int64_t y,
                                              std::optional<std::string> server) {
    using R = Outcome<Json>;
    if (x < 0 || x > 65535 || y < 0 || y > 65535) co_return R::fail("invalid tile coordinates");
    // Bad coordinates are refused, but a level out of range is pulled in: 0 becomes 1 and 12
    // becomes 8.
    level = std::clamp<std::int64_t>(level, 1, 8);
    std::string base(server ? trim_ws(*server) : std::string_view());
    // A missing server, or one without a lower-case http or https prefix, falls back to the grid's
    // own tile address. Trailing slashes are then removed because the path added below begins with
    // one.
    if (!(base.starts_with("http://") || base.starts_with("https://"))) base = map_services().tiles;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + "/map-" + std::to_string(level) + "-" + std::to_string(x) + "-" + std::to_string(y) + "-objects.jpg";
    const std::vector<std::pair<std::string, std::string>> headers{{"Accept", "image/jpeg,image/*,*/*"},
                                                                   {"Referer", map_services().referer}};
    // The first request is not a redirect, so up to kMaxTileRedirects + 1 requests are made. One
    // redirect more falls through to the status check and fails with its HTTP status.
    for (int redirects = 0;; ++redirects) {
        bool refused = false;
        Fetched f = co_await fetch(user_agent, url, headers, kTileMs, kMaxTileBytes, &refused);
        if (refused) co_return R::fail(f.error);
        if (f.too_large) co_return R::fail("map tile fetch failed: response too large");
        if (!f.error.empty()) co_return R::fail(f.body_failed ? f.error : "map tile fetch failed: " + f.error);
        if (f.status >= 300 && f.status <= 399 && redirects < kMaxTileRedirects) {
            std::optional<std::string> next;
            // Resolved against the URL just fetched, so a relative location on a later hop follows
            // that hop's address and not the first one.
            if (!f.location.empty() && visible_or_tab(f.location)) next = resolve_url(url, f.location);
            if (!next) co_return R::fail("map tile fetch failed: bad redirect");
            url = *next;
            continue;
        }
        if (f.status < 200 || f.status > 299) co_return R::fail("map tile fetch failed: HTTP " + std::to_string(f.status));
        // An absent, unprintable or non-image type is replaced by image/jpeg, so the result always
        // carries an image type; the bytes themselves are not examined.
        std::string type = f.content_type == "\x01" || !visible_or_tab(f.content_type) ? "image/jpeg" : f.content_type;
        if (!type.starts_with("image/")) type = "image/jpeg";
        co_return R::ok(Json{{"contentType", type}, {"b64", base64_encode(f.body)}});
    }
}

}  // namespace zoph
