/*
 * Parses URLs with libcurl's URL parser, judges whether their targets are public, and turns a
 * resolved host into a pinned socket address. The tests go from cheap to costly: the scheme and
 * the host as written come first, then name resolution and the addresses it gives. The pin and the
 * User-Agent together are the key to a small cache of client configurations. One mutex guards the
 * replaceable resolver and route, another the cache, and neither is held across a suspension.
 */
#include "bridge/http/guard.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

#include "options.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;

    // A NUL is refused because c_str() would end the string there and a shorter URL than the
    // caller's would be judged. CURLU_NON_SUPPORT_SCHEME lets schemes libcurl can't transfer parse
    // too, so that reject_private_target can name them. A handle that already holds a URL takes a
    // relative one as a reference against it.
    bool set(std::string_view url) {
        if (!h || url.find('\0') != std::string_view::npos) return false;
        std::string s(url);
        return curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Only a missing scheme makes this fail; an absent host becomes empty and an absent path "/".
// Scheme and host are lowered here so that later comparisons can be exact.
std::optional<UrlParts> parts_of(const CurlUrl& u) {
    UrlParts p;
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    p.scheme = ascii_lower(*scheme);
    p.host = ascii_lower(u.get(CURLUPART_HOST).value_or(""));
    if (auto port = u.get(CURLUPART_PORT)) {
        unsigned long v = std::strtoul(port->c_str(), nullptr, 10);
        if (v <= 65535) p.port = static_cast<std::uint16_t>(v);
    }
    p.path_query_fragment = u.get(CURLUPART_PATH).value_or("/");
    if (auto q = u.get(CURLUPART_QUERY)) p.path_query_fragment += "?" + *q;
    if (auto f = u.get(CURLUPART_FRAGMENT)) p.path_query_fragment += "#" + *f;
    p.serialized = u.get(CURLUPART_URL).value_or("");
    return p;
}

std::string strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// Gives an address when the host is itself one, as in "[::1]" with the brackets stripped; such a
// host needs no lookup.
std::optional<address> ip_literal(std::string_view host) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(strip_brackets(host), ec);
    if (ec) return std::nullopt;
    return a;
}

std::mutex g_resolver_mutex;
Resolver g_resolver;
PinRoute g_pin_route;

asio::awaitable<ResolveAnswer> system_resolve(std::string host, std::uint16_t port) {
    ResolveAnswer answer;
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // redirect_error puts a failed lookup into ec instead of throwing, so callers get it as
    // answer.error.
    auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        answer.error = ec.message();
        co_return answer;
    }
    for (const auto& r : results) answer.addresses.push_back(r.endpoint().address());
    co_return answer;
}

std::optional<PinnedTarget> first_public(const std::string& host, std::uint16_t port, const ResolveAnswer& r) {
    for (const auto& a : r.addresses)
        if (!is_private_address(a)) return PinnedTarget{host, {a, port}};
    return std::nullopt;
}

}  // namespace

// Cache lookups compare pins with this, so a host that now resolves to another address gets a
// client of its own.
bool PinnedTarget::operator==(const PinnedTarget& o) const {
    if (host != o.host || address != o.address) return false;
    // The endpoint comparison covers family, address and port; IPv6 scope is part of the address.
    return true;
}

std::optional<UrlParts> parse_url(std::string_view url) {
    CurlUrl u;
    if (!u.set(url)) return std::nullopt;
    return parts_of(u);
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view ref) {
    CurlUrl u;
    if (!u.set(base)) return std::nullopt;
    if (!u.set(ref)) return std::nullopt;
    return u.get(CURLUPART_URL);
}

std::uint16_t target_port(const UrlParts& u) {
    if (u.port) return *u.port;
    return u.scheme == "http" ? 80 : 443;
}

std::string url_origin_for_log(std::string_view url) {
    auto p = parse_url(url);
    if (!p) return "(unparsable url)";
    return p->scheme + "://" + p->host + ":" + std::to_string(target_port(*p));
}

std::optional<std::string> reject_private_target(std::string_view url) {
    auto p = parse_url(url);
    if (!p) return std::nullopt;
    // Tested before allow_private_hosts, so that setting does not open other schemes.
    if (p->scheme != "http" && p->scheme != "https") return "scheme not allowed: " + p->scheme;
    if (p->host.empty() || allow_private_hosts()) return std::nullopt;
    std::string host = p->host;
    if (!host.empty() && host.back() == '.') host.pop_back();  // "localhost." is localhost too
    if (host == "localhost" || ends_with_ci(host, ".localhost")) return std::string("target resolves to localhost");
    if (auto a = ip_literal(p->host); a && is_private_address(*a))
        return "target is a private/loopback address: " + a->to_string();
    return std::nullopt;
}

asio::awaitable<ResolveAnswer> resolve_host(std::string host, std::uint16_t port) {
    Resolver r;
    {
        std::lock_guard lock(g_resolver_mutex);
        // Copied out so that the lock is released before co_await; a mutex held across a
        // suspension could block other threads and be unlocked on a different one.
        r = g_resolver;
    }
    if (r) co_return co_await r(std::move(host), port);
    co_return co_await system_resolve(std::move(host), port);
}

void set_resolver_for_tests(Resolver r) {
    std::lock_guard lock(g_resolver_mutex);
    g_resolver = std::move(r);
}

asio::ip::tcp::endpoint pin_route(const asio::ip::tcp::endpoint& pinned) {
    PinRoute r;
    {
        std::lock_guard lock(g_resolver_mutex);
        r = g_pin_route;
    }
    // Called after the lock is released, so a route may itself use functions that take this mutex.
    if (r)
        if (auto routed = r(pinned)) return *routed;
    return pinned;
}

void set_pin_route_for_tests(PinRoute r) {
    std::lock_guard lock(g_resolver_mutex);
    g_pin_route = std::move(r);
}

asio::awaitable<std::optional<PinnedTarget>> check_outbound_target(std::string url) {
    auto p = parse_url(url);
    if (!p || p->host.empty() || ip_literal(p->host)) co_return std::nullopt;
    auto answer = co_await resolve_host(p->host, target_port(*p));
    if (!answer.error.empty()) co_return std::nullopt;
    co_return first_public(p->host, target_port(*p), answer);
}

asio::awaitable<Outcome<std::optional<PinnedTarget>>> check_redirect_target(std::string url) {
    using R = Outcome<std::optional<PinnedTarget>>;
    if (auto complaint = reject_private_target(url)) co_return R::fail(*complaint);
    auto p = parse_url(url);
    if (!p || p->host.empty() || ip_literal(p->host)) co_return R::ok(std::nullopt);
    const std::uint16_t port = target_port(*p);
    auto answer = co_await resolve_host(p->host, port);
    if (!answer.error.empty())
        co_return R::fail("could not resolve target host " + p->host + ": " + answer.error);
    if (answer.addresses.empty()) co_return R::fail("target host " + p->host + " resolved to no addresses");
    // One private answer refuses the whole host even when others are public, unlike first_public,
    // which skips past private ones.
    if (!allow_private_hosts()) {
        for (const auto& a : answer.addresses)
            if (is_private_address(a)) co_return R::fail("target resolves to a private/loopback address: " + a.to_string());
    }
    // The first IPv4 address wins wherever it stands: of v6, v4, v4 the second is taken. With IPv6
    // answers alone the first is kept.
    auto chosen = answer.addresses.front();
    for (const auto& a : answer.addresses)
        if (a.is_v4()) {
            chosen = a;
            break;
        }
    co_return R::ok(PinnedTarget{p->host, {chosen, port}});
}

// ---- client cache ----

namespace {
struct CacheEntry {
    std::string user_agent;
    std::optional<PinnedTarget> pin;
    std::shared_ptr<const HttpClient> client;
};
std::mutex g_cache_mutex;
// Least recently used at the front: a hit moves its entry to the back and eviction takes the
// front.
std::list<CacheEntry> g_cache;
}  // namespace

Outcome<std::shared_ptr<const HttpClient>> cached_http_client(const std::string& user_agent,
                                                             const std::optional<PinnedTarget>& pin) {
    using R = Outcome<std::shared_ptr<const HttpClient>>;
    std::lock_guard lock(g_cache_mutex);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
        if (it->user_agent == user_agent && it->pin == pin) {
            g_cache.splice(g_cache.end(), g_cache, it);
            return R::ok(g_cache.back().client);
        }
    }
    // Reached on a miss alone, since a cached User-Agent has already passed. Tabs are allowed; CR
    // or LF would otherwise end the header line early.
    for (unsigned char c : user_agent)
        if ((c < 32 && c != '\t') || c == 127) return R::fail("invalid User-Agent header value");
    auto client = std::make_shared<const HttpClient>(HttpClient{user_agent, pin});
    // Making room first keeps the list at eight entries at most: a ninth distinct key drops the
    // front one. Exchanges that hold that client's shared_ptr keep it alive.
    if (g_cache.size() >= kClientCacheCapacity) g_cache.pop_front();
    g_cache.push_back({user_agent, pin, client});
    return R::ok(client);
}

std::vector<std::shared_ptr<const HttpClient>> http_client_cache_snapshot() {
    std::lock_guard lock(g_cache_mutex);
    std::vector<std::shared_ptr<const HttpClient>> out;
    for (const auto& e : g_cache) out.push_back(e.client);
    return out;
}

void clear_http_client_cache_for_tests() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.clear();
}

bool is_simulator_host(std::string_view host) {
    std::string h = ascii_lower(host);
    // The prefix holds no dot and the suffix starts with one, so they can't overlap and the
    // shortest match has 22 characters.
    return h.size() >= 14 && h.starts_with("simhost-") && h.ends_with(kSimulatorDomainSuffix);
}

}  // namespace zoph
