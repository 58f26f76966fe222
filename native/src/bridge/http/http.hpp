#pragma once
// The one HTTP executor of the core: every capability request, the event-queue poll, the login
// and XML-RPC calls and the page's proxied requests go through execute_http_request.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/circuit/traffic.hpp"
#include "bridge/http/guard.hpp"

namespace zoph {

inline constexpr std::uint32_t kMaxRedirects = 6;
inline constexpr std::uint64_t kMaxResponseBytes = 67108864;
inline constexpr std::string_view kLlsdAccept = "application/llsd+xml, application/xml";
// The start of the failure text of an answer over the size limit.
inline constexpr std::string_view kResponseTooLarge = "Response too large";
// The start of the failure text of an exchange that went below its low-speed limit.
inline constexpr std::string_view kTooSlowPrefix = "the server sent less than ";
// The failure text of a request with `opaque_transport_errors` whose server could not be reached.
inline constexpr std::string_view kServerUnreachable = "the server could not be reached";

struct HttpRequest {
    std::optional<PinnedTarget> pin;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::string user_agent;
    std::string method = "GET";
    std::string url;
    std::string body;  // bytes; sent only for POST, PUT and PATCH
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    bool block_private_targets = true;
    // The body carries a credential (a password or its digest): it is never re-sent to another
    // origin by a redirect.
    bool secret_body = false;
    std::string accept;                      // the Accept header; empty: kLlsdAccept
    std::uint64_t max_body = kMaxResponseBytes;
    bool keep_bytes = false;                 // the body as it came (a download), not made UTF-8
    // A connection or transfer that fails answers kServerUnreachable whatever the cause, so the
    // caller's page cannot tell an open port from a closed or filtered one.
    bool opaque_transport_errors = false;
    // When set, the body of a 2xx final response goes here as it arrives (with the response's
    // content type) instead of into HttpResponse::body, and max_body does not apply: the reader
    // bounds what it takes. Answering false ends the exchange as failed.
    std::function<bool(std::string_view content_type, std::string_view bytes)> body_sink;
    // When set, an exchange that moves fewer than low_speed_bytes a second for low_speed_time
    // ends as failed (kTooSlowPrefix...), well before `timeout`: a server that trickles holds no
    // one's turn for long.
    std::uint32_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;  // UTF-8, invalid sequences replaced by U+FFFD (unless keep_bytes)
    std::string url;   // final URL
    std::uint32_t redirects = 0;
};

// The engine counts body bytes in HTTP_BYTES_IN and HTTP_BYTES_OUT (bridge/circuit/traffic.hpp):
// bytes of every completed final response, and of every completed POST, PUT or PATCH body.

// Never blocks a runtime thread; cancelling the wait abandons the exchange.
boost::asio::awaitable<Outcome<HttpResponse>> execute_http_request(HttpRequest request);

// Where a redirect from `current` to `location` leads: the next URL and the pin its connection
// must use, or why it is refused (a simulator's request leaving the simulators, https to http,
// a target that is or resolves to a private, loopback or local address). Every hop of
// execute_http_request passes here.
struct RedirectHop {
    std::string url;
    std::optional<PinnedTarget> pin;
};
boost::asio::awaitable<Outcome<RedirectHop>> redirect_hop(std::string current, std::string location);

// Pins a request to a simulator host: `sim_ip` when it is public, else the host's first public
// IPv4 address. Answers the pin and the pinned IP text (empty without a pin).
boost::asio::awaitable<std::pair<std::optional<PinnedTarget>, std::string>> resolve_pinned_address(
    std::string url, std::string sim_ip);

// Repairs simulator capability URLs split after the digits of their host label and gives
// scheme-less texts https.
std::string normalize_cap_url(std::string_view text);

}  // namespace zoph
