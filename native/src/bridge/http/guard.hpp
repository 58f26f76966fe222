#pragma once
// Keeps outbound requests off this machine and the local networks, pins each connection to the
// address that passed the test, and caches the HTTP clients the executor draws from.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/outcome.hpp"
#include "platform/address_ranges.hpp"

namespace zoph {

// A host with the one socket address its connections must use.
struct PinnedTarget {
    std::string host;  // lower case
    boost::asio::ip::tcp::endpoint address;

    bool operator==(const PinnedTarget& o) const;
};

// The parts of a URL the guard and the executor look at, parsed the way the transfer will
// parse it (so the host we judge is the host we connect to).
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, brackets kept for IPv6 literals; empty when absent
    std::optional<std::uint16_t> port;  // explicit port
    std::string path_query_fragment;    // path + "?query" + "#fragment" as present
    std::string serialized;             // the URL as the parser writes it back
};
std::optional<UrlParts> parse_url(std::string_view url);
// Relative-reference resolution of `ref` against `base`; none when either does not parse.
std::optional<std::string> resolve_url(std::string_view base, std::string_view ref);
// Explicit port, else 80 for http, else 443.
std::uint16_t target_port(const UrlParts& u);
// "scheme://host:port" (the only part of a capability URL that may be logged).
std::string url_origin_for_log(std::string_view url);

// Synchronous test of the URL as written (no name resolution). Empty: pass.
std::optional<std::string> reject_private_target(std::string_view url);

// Lenient: a public address to pin to, or none. Never fails.
boost::asio::awaitable<std::optional<PinnedTarget>> check_outbound_target(std::string url);

// Strict: resolves the host and refuses any private answer; passes with an optional pin.
boost::asio::awaitable<Outcome<std::optional<PinnedTarget>>> check_redirect_target(std::string url);

// Name resolution, replaceable by tests. Answers the addresses in order or an error text.
struct ResolveAnswer {
    std::vector<boost::asio::ip::address> addresses;
    std::string error;  // non-empty on failure
};
using Resolver = std::function<boost::asio::awaitable<ResolveAnswer>(std::string host, std::uint16_t port)>;
boost::asio::awaitable<ResolveAnswer> resolve_host(std::string host, std::uint16_t port);
// Installs a resolver (null restores the system one). Tests only.
void set_resolver_for_tests(Resolver r);

// Where a connection pinned to `pinned` is made: there, unless a test has routed that address to
// a stand-in for an outside server on this machine.
using PinRoute = std::function<std::optional<boost::asio::ip::tcp::endpoint>(const boost::asio::ip::tcp::endpoint&)>;
boost::asio::ip::tcp::endpoint pin_route(const boost::asio::ip::tcp::endpoint& pinned);
// Installs a route (null removes it). Tests only.
void set_pin_route_for_tests(PinRoute r);

// An HTTP client configuration: default User-Agent and an optional pin. Redirects are never
// followed by the transfer itself. Shared by concurrent exchanges.
struct HttpClient {
    std::string user_agent;
    std::optional<PinnedTarget> pin;
};
inline constexpr std::size_t kClientCacheCapacity = 8;
Outcome<std::shared_ptr<const HttpClient>> cached_http_client(const std::string& user_agent,
                                                             const std::optional<PinnedTarget>& pin);
// The cached entries, least recently used first (tests).
std::vector<std::shared_ptr<const HttpClient>> http_client_cache_snapshot();
void clear_http_client_cache_for_tests();

// Simulator hosts: "simhost-" ... kSimulatorDomainSuffix.
inline constexpr std::string_view kSimulatorDomainSuffix = ".secondlife.io";
// The main grid's simulator domain (its name label followed by the suffix), without the dot.
inline constexpr std::string_view kMainGridSimulatorDomain = "agni.secondlife.io";
bool is_simulator_host(std::string_view host);

}  // namespace zoph
