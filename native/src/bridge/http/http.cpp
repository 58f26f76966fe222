/*
 * Runs an HTTP request from its first checks to its final answer, following redirects itself so
 * that a new target is judged before anything is sent to it. execute_http_request validates the
 * caller's texts, obtains a pin and a client, then loops: one exchange, then either a redirect_hop
 * that yields the next URL and pin, or the response or failure. URL, method, body flag, headers,
 * pin and client are loop state that a redirect may change, while a single deadline spans the
 * loop. normalize_cap_url repairs absolute redirect targets, and resolve_pinned_address offers
 * callers a pin for simulator hosts.
 */
#include "bridge/http/http.hpp"

#include <boost/asio/this_coro.hpp>

#include "bridge/http/curl_engine.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

// Changes only a to z, whatever the locale; other bytes pass through, so a malformed method stays
// malformed for is_token to catch.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower. The neighbours of the letters stay outside the
    // range: '@' becomes 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// A header value may hold visible characters, spaces, tabs and bytes of UTF-8; never CR, LF,
// NUL or another control character.
bool is_safe_header_value(std::string_view s) {
    // The unsigned type matters: as signed chars, bytes of 128 and up would be negative and fail
    // the test against 32, refusing UTF-8 text.
    for (unsigned char c : s)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

// Stricter than is_safe_header_value, as bytes above 126 fail too. Applied to what servers send
// (Location, Content-Type); an empty text passes.
bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (!((c >= 32 && c <= 126) || c == '\t')) return false;
    return true;
}

// `name` must be given in lower case, since only the stored names are folded. The first of several
// equal headers wins. The pointer refers into `headers` and lasts only as long as that vector is
// left unchanged.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    const std::string* found = nullptr;
    for (const auto& [n, v] : headers)
        if (ascii_lower(n) == name && !found) found = &v;
    return found;
}

// Headers that identify the user to the server they were meant for.
bool is_credential_header(std::string_view name) {
    const std::string n = ascii_lower(name);
    return n == "x-secondlife-session-id" || n == "authorization" || n == "proxy-authorization" || n == "cookie";
}

std::string origin_of(const UrlParts& p) { return p.scheme + "://" + p.host + ":" + std::to_string(target_port(p)); }

bool ieq(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

namespace {

bool all_digits(std::string_view s) {
    // An empty run is no match, so "simhost-" with no digits after it is left alone by the repair.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool all_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) return false;
    return true;
}

// "<hex>.<main grid domain>" followed by an optional ":<digits>"; answers the hex label, the
// port part and what follows.
struct SplitLabel {
    // `port` keeps its colon (":12043") or is empty, so the parts can be joined again without
    // further tests.
    std::string hex, port, rest;
};
// Example: "0a1b.agni.secondlife.io:12043/cap/x" gives hex "0a1b", port ":12043" and rest
// "/cap/x". The rest is not judged here: a domain that merely begins like the right one leaves its
// tail there, and callers must test how `rest` starts.
std::optional<SplitLabel> match_split_label(std::string_view s) {
    auto dot = s.find('.');
    if (dot == std::string_view::npos || !all_hex(s.substr(0, dot))) return std::nullopt;
    SplitLabel m;
    m.hex = std::string(s.substr(0, dot));
    std::string_view after = s.substr(dot + 1);
    if (after.size() < kMainGridSimulatorDomain.size() ||
        !ieq(after.substr(0, kMainGridSimulatorDomain.size()), kMainGridSimulatorDomain))
        return std::nullopt;
    after.remove_prefix(kMainGridSimulatorDomain.size());
    if (!after.empty() && after.front() == ':') {
        std::size_t k = 1;
        while (k < after.size() && after[k] >= '0' && after[k] <= '9') ++k;
        // A colon with no digit after it is no port, and the whole match fails.
        if (k == 1) return std::nullopt;
        m.port = std::string(after.substr(0, k));
        after.remove_prefix(k);
    }
    m.rest = std::string(after);
    return m;
}

// True when a colon is reached through scheme characters alone. In "a/b:c" the slash comes first,
// so the answer is false.
bool has_scheme(std::string_view s) {
    if (s.empty() || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':') return true;
        const bool ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return false;
}

}  // namespace

std::string normalize_cap_url(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return {};
    std::string s(text);
    if (!has_scheme(s)) {
        std::size_t k = s.find_first_not_of('/');
        s = "https://" + (k == std::string::npos ? std::string() : s.substr(k));
    }
    const std::string domain = "." + std::string(kMainGridSimulatorDomain);
    if (auto p = parse_url(s); p && !p->host.empty()) {
        const std::string_view host = p->host;
        if (host.size() > 8 && host.starts_with("simhost-") && all_digits(host.substr(8)) &&
            p->path_query_fragment.starts_with("/")) {
            if (auto m = match_split_label(std::string_view(p->path_query_fragment).substr(1));
                m && m->rest.starts_with("/cap/")) {
                // A port written after the domain wins over one attached to the truncated host;
                // with neither, the result has no port.
                std::string port = !m->port.empty() ? m->port : (p->port ? ":" + std::to_string(*p->port) : "");
                return "https://" + p->host + m->hex + domain + port + m->rest;
            }
        }
    }
    // "http(s)://simhost-<digits>/<hex>.<domain>[:port][/rest]"
    std::string_view v = s;
    // Second attempt, on the raw text, so it needs no successful parse and also accepts paths
    // other than "/cap/". The result is https even when the text said http.
    std::size_t skip = 0;
    if (v.size() >= 7 && ieq(v.substr(0, 7), "http://")) skip = 7;
    else if (v.size() >= 8 && ieq(v.substr(0, 8), "https://")) skip = 8;
    if (skip && v.size() > skip + 8 && ieq(v.substr(skip, 8), "simhost-")) {
        std::string_view after = v.substr(skip + 8);
        auto slash = after.find('/');
        if (slash != std::string_view::npos && all_digits(after.substr(0, slash))) {
            // Requiring an empty rest or a slash makes sure the domain really ended:
            // "agni.secondlife.iox" leaves "x" and is refused.
            if (auto m = match_split_label(after.substr(slash + 1)); m && (m->rest.empty() || m->rest.front() == '/'))
                return "https://simhost-" + std::string(after.substr(0, slash)) + m->hex + domain + m->port + m->rest;
        }
    }
    return s;
}

asio::awaitable<std::pair<std::optional<PinnedTarget>, std::string>> resolve_pinned_address(std::string url,
                                                                                            std::string sim_ip) {
    // One result and one co_return: GCC 12 mis-destroys temporaries of early co_returns here.
    std::pair<std::optional<PinnedTarget>, std::string> result;
    // A URL that does not parse or names no simulator host yields an empty pair, which means no
    // pin and is not an error.
    auto p = parse_url(url);
    if (p && !p->host.empty() && is_simulator_host(p->host)) {
        const std::uint16_t port = target_port(*p);
        if (!sim_ip.empty()) {
            boost::system::error_code ec;
            std::string ip = sim_ip;
            // An IPv6 address counts only in brackets; a bare one falls through to name
            // resolution. The length test keeps a lone "[" from being cut.
            const bool bracketed = ip.size() >= 2 && ip.front() == '[' && ip.back() == ']';
            if (bracketed) ip = ip.substr(1, ip.size() - 2);
            auto a = asio::ip::make_address(ip, ec);
            if (!ec && (a.is_v4() || bracketed) && !is_private_address(a)) {
                result.first = PinnedTarget{p->host, {a, port}};
                result.second = sim_ip;
            }
        }
        // Reached when `sim_ip` is empty, malformed or private. A resolver error is not reported;
        // it just leaves the result without a pin.
        if (!result.first) {
            ResolveAnswer answer = co_await resolve_host(p->host, port);
            if (answer.error.empty()) {
                for (const auto& a : answer.addresses) {
                    if (a.is_v4() && !is_private_address(a)) {
                        result.first = PinnedTarget{p->host, {a, port}};
                        result.second = a.to_string();
                        break;
                    }
                }
            }
        }
    }
    co_return result;
}

asio::awaitable<Outcome<RedirectHop>> redirect_hop(std::string current, std::string location) {
    using R = Outcome<RedirectHop>;
    std::string next;
    // An absolute location goes through the capability repair, a relative one is resolved against
    // the current URL. What fits neither is passed on as it stands, for check_redirect_target to
    // judge.
    if (auto abs = parse_url(location); abs && !abs->host.empty()) {
        next = normalize_cap_url(location);
    } else if (auto resolved = resolve_url(current, location)) {
        next = *resolved;
    } else {
        next = location;
    }
    auto cur_parts = parse_url(current);
    auto next_parts = parse_url(next);
    // A simulator may redirect to its own host or to another simulator, but nowhere else.
    if (cur_parts && next_parts && !cur_parts->host.empty() && !next_parts->host.empty() &&
        is_simulator_host(cur_parts->host) && !ieq(cur_parts->host, next_parts->host) &&
        !is_simulator_host(next_parts->host))
        co_return R::fail("simhost redirect left the sim (" + cur_parts->host + " -> " + next_parts->host + ")");
    if (cur_parts && next_parts && cur_parts->scheme == "https" && next_parts->scheme == "http")
        co_return R::fail("redirect from https to http refused (" + cur_parts->host + " -> " + next_parts->host + ")");
    // The tests on the text come first, so a hop they refuse costs no name resolution.
    auto checked = co_await check_redirect_target(next);
    if (!checked) co_return R::fail(checked.error);
    co_return R::ok(RedirectHop{std::move(next), *checked});
}

asio::awaitable<Outcome<HttpResponse>> execute_http_request(HttpRequest req) {
    using R = Outcome<HttpResponse>;
    std::string method = upper_ascii(req.method);
    // A malformed method is replaced, not refused: "PO ST" is sent as GET, and therefore without a
    // body.
    if (!is_token(method)) method = "GET";
    bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
    std::string current = req.url;
    std::uint32_t redirects = 0;

    // Header names and values must not smuggle further header lines into the request.
    for (const auto& [name, value] : req.headers) {
        // The message for a bad name leaves the name out; the one for a bad value quotes the name,
        // which has passed the token test by then.
        if (!is_token(name)) co_return R::fail("Proxy HTTP error: invalid header name");
        if (!is_safe_header_value(value)) co_return R::fail("Proxy HTTP error: invalid value for header " + name);
    }
    if (has_body && !is_safe_header_value(req.content_type))
        co_return R::fail("Proxy HTTP error: invalid value for header Content-Type");
    if (!is_safe_header_value(current)) co_return R::fail("Proxy HTTP error: invalid URL");

    std::optional<PinnedTarget> first_pin;
    if (!req.block_private_targets) {
        // With blocking off, only a complaint whose text contains "scheme" refuses the request;
        // others are ignored. Rewording the complaints in reject_private_target can therefore
        // change which requests fail here.
        if (auto complaint = reject_private_target(current); complaint && complaint->find("scheme") != std::string::npos)
            co_return R::fail(*complaint);
        first_pin = co_await check_outbound_target(current);
    } else {
        auto checked = co_await check_redirect_target(current);
        if (!checked) co_return R::fail(checked.error);
        first_pin = *checked;
    }
    // The caller's pin takes precedence, but the check above has still run and may already have
    // refused the URL.
    std::optional<PinnedTarget> pin = req.pin ? req.pin : first_pin;
    auto client = cached_http_client(req.user_agent, pin);
    if (!client) co_return R::fail(client.error);

    // A working copy, because a redirect to another origin removes entries from it.
    auto headers = req.headers;
    // Set once, so redirects and their name lookups share the one timeout instead of renewing it.
    // The first target check came earlier and is not counted.
    const auto deadline = std::chrono::steady_clock::now() + req.timeout;

    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto remaining = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                              : std::chrono::milliseconds(0);
        // The cast drops fractions, so under a millisecond left counts as expired. A zero must not
        // go further, as libcurl takes a timeout of 0 to mean no limit.
        if (remaining.count() <= 0) co_return R::fail(req.opaque_transport_errors ? std::string(kServerUnreachable) : "Proxy timeout");

        auto x = std::make_shared<detail::CurlExchange>();
        x->method = method;
        x->has_body = has_body;
        x->url = current;
        if (has_body) {
            // Copied, not moved: a redirect within the origin sends the body again, and its size
            // is counted at the end.
            x->body = req.body;
            x->content_type = req.content_type;
        }
        x->headers.emplace_back("Accept", req.accept.empty() ? std::string(kLlsdAccept) : req.accept);
        for (const auto& h : headers) x->headers.push_back(h);
        x->client = *client;
        x->timeout_ms = static_cast<long>(remaining.count());
        x->low_speed_bytes = static_cast<long>(req.low_speed_bytes);
        x->low_speed_seconds = static_cast<long>(req.low_speed_time.count());
        x->max_body = req.max_body;
        x->sink = req.body_sink;
        // With six redirects already followed this is false, so a seventh 3xx answer is not an
        // error but is returned to the caller as the final response.
        const bool may_follow = redirects < kMaxRedirects;
        // A 3xx without a Location, or with one holding unprintable bytes, is also treated as
        // final. Answering true only with a Location present is what allows the unchecked
        // dereference after the exchange.
        x->stop_after_head = [may_follow](long status, const std::vector<std::pair<std::string, std::string>>& h) {
            if (!may_follow || status < 300 || status > 399) return false;
            const std::string* loc = find_header(h, "location");
            return loc && visible_ascii_or_tab(*loc);
        };
        co_await detail::run_exchange(x);

        using Stop = detail::CurlExchange::Stop;
        if (x->stop == Stop::AfterHead) {
            auto hop = co_await redirect_hop(current, *find_header(x->response_headers, "location"));
            if (!hop) co_return R::fail(hop.error);
            std::string next = std::move(hop->url);
            auto cur_parts = parse_url(current);
            auto next_parts = parse_url(next);
            // A URL that does not parse counts as another origin, the stricter case.
            if (!cur_parts || !next_parts || origin_of(*cur_parts) != origin_of(*next_parts)) {
                // Credentials stay with the origin they were given to.
                if (has_body && req.secret_body)
                    co_return R::fail("redirect to another origin refused for a request carrying credentials");
                // The removal lasts: a later hop back to the first origin does not restore these
                // headers.
                std::erase_if(headers, [](const auto& h) { return is_credential_header(h.first); });
                // A body never goes to another origin: a 303, or a 301 or 302 answering a POST,
                // is followed as a GET without it; any other redirect (307, 308) is refused.
                if (has_body) {
                    const long status = x->status;
                    // Example: a POST answered with 302 goes on as GET, while a PUT answered with
                    // 302 is refused; with 303 both go on.
                    if (status != 303 && !((status == 301 || status == 302) && method == "POST"))
                        co_return R::fail("redirect to another origin refused for a request with a body (HTTP " +
                                          std::to_string(status) + ")");
                    method = "GET";
                    has_body = false;
                }
            }
            // While the host stays the pinned one, the pin and client are kept, so a pin given by
            // the caller outlives such redirects. Otherwise the pin just checked by redirect_hop
            // replaces it, possibly with none.
            const bool same_pinned_host = pin && next_parts && ieq(next_parts->host, pin->host);
            if (!same_pinned_host) {
                pin = hop->pin;
                client = cached_http_client(req.user_agent, pin);
                if (!client) co_return R::fail(client.error);
            }
            current = std::move(next);
            ++redirects;
            continue;
        }
        // The stop reasons are tested before the transfer code, so an exchange ended on purpose
        // reports its own cause and not a general transfer error.
        if (x->stop == Stop::AnnouncedTooLarge)
            co_return R::fail(std::string(kResponseTooLarge) + " (" + std::to_string(x->announced_length) +
                              " bytes, limit " + std::to_string(req.max_body) + ")");
        if (x->stop == Stop::TooLarge)
            co_return R::fail(std::string(kResponseTooLarge) + " (over " + std::to_string(req.max_body) + " bytes)");
        if (x->stop == Stop::SinkRefused) co_return R::fail("Response could not be read");
        if (x->code != CURLE_OK) {
            if (req.opaque_transport_errors) {
                // The cause goes only to the diagnostic log, with the URL cut to its origin
                // because a capability's path must not be logged.
                if (diaglog_enabled()) diaglog_write(kCoreLogTag, "http: " + url_origin_for_log(current) + " failed: " + x->error);
                co_return R::fail(std::string(kServerUnreachable));
            }
            // libcurl reports both the overall timeout and the low-speed limit with this code.
            // Time left before the deadline tells that the speed limit ended the exchange.
            if (x->code == CURLE_OPERATION_TIMEDOUT && x->low_speed_bytes > 0 && x->low_speed_seconds > 0 &&
                std::chrono::steady_clock::now() < deadline)
                co_return R::fail(std::string(kTooSlowPrefix) + std::to_string(req.low_speed_bytes) + " bytes a second for " +
                                  std::to_string(req.low_speed_time.count()) + " seconds");
            if (!x->head_done) co_return R::fail("Proxy HTTP error: " + x->error);
            co_return R::fail(x->error);
        }
        // Only a completed final response gets here, so redirects and failures add nothing. The
        // size must be read before the body is moved out below.
        HTTP_BYTES_IN.fetch_add(x->response_body.size() + x->streamed);
        // Counted once however many hops re-sent it, and not at all when a redirect turned the
        // request into a GET.
        if (has_body) HTTP_BYTES_OUT.fetch_add(req.body.size());
        HttpResponse resp;
        resp.status = static_cast<std::uint16_t>(x->status);
        // A type with bytes outside visible ASCII is dropped, leaving the field empty as if the
        // header were absent.
        if (const std::string* ct = find_header(x->response_headers, "content-type"); ct && visible_ascii_or_tab(*ct))
            resp.content_type = *ct;
        resp.body = req.keep_bytes ? std::move(x->response_body) : lossy_utf8(x->response_body);
        resp.url = x->effective_url.empty() ? current : x->effective_url;
        resp.redirects = redirects;
        co_return R::ok(std::move(resp));
    }
}

}  // namespace zoph
