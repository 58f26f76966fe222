/*
 * Answers the HTTP posts a simulator makes to a circuit's port and turns each usable one into an
 * "http-message" event. The listener task accepts connections, refuses peers other than the
 * circuit's current simulator address with 403 and a full house with 503, and starts a detached
 * handler for each remaining one. The handler gathers bytes until the request is whole, has them
 * parsed into a payload, emits that and answers 200. Handlers share one permit counter with their
 * listener and hold the circuit only weakly.
 */
#include "bridge/circuit/http_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "core/runtime.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t HTTP_READ_CHUNK = 8192;
constexpr auto HTTP_REQUEST_TIMEOUT = std::chrono::seconds(15);
constexpr int HTTP_LISTEN_BACKLOG = 128;

constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Content-Length counts the body below: 24 characters of markup plus the line feed make 25, so the
// two must change together.
constexpr std::string_view kServed =
    "HTTP/1.1 200 OK\r\nContent-Type: application/llsd+xml\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
    "<llsd><map></map></llsd>\n";

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Lines split at line feed, one trailing carriage return removed.
template <class F>
void each_line(std::string_view text, F&& fn) {
    // The piece after the last line feed is passed on as well, so "a\r\nb" gives "a" and "b", and
    // an empty text gives one empty line.
    while (true) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Body length announced by the headers; 0 when the header is absent or its value is not a plain
// number. When the header is repeated, the last one decides.
std::uint64_t content_length(std::string_view headers) {
    std::uint64_t length = 0;
    each_line(headers, [&](std::string_view line) {
        std::string l = ascii_lower(line);
        if (l.rfind("content-length:", 0) != 0) return;
        std::string_view v = trim(std::string_view(l).substr(15));
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        std::uint64_t n = 0;
        bool ok = !v.empty();
        for (char c : v) {
            // The bound is tested before multiplying: the largest n let through, times ten plus
            // nine, still fits 64 bits, so a long run of digits ends as 0 instead of wrapping
            // round.
            if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        length = ok ? n : 0;
    });
    return length;
}

// Replaces invalid UTF-8 with U+FFFD.
std::string utf8_text(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        auto b = static_cast<unsigned char>(in[i]);
        // A length of 0 marks bytes that cannot start a sequence: continuation bytes, C0, C1 and
        // everything above F4.
        std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            auto c1 = static_cast<unsigned char>(in[i + 1]);
            // Refuses overlong three-byte forms (E0 followed by less than A0) and UTF-16
            // surrogates (ED followed by more than 9F).
            ok = !(b == 0xE0 && c1 < 0xA0) && !(b == 0xED && c1 > 0x9F);
        }
        if (ok && len == 4) {
            auto c1 = static_cast<unsigned char>(in[i + 1]);
            // Refuses overlong four-byte forms and code points above U+10FFFF.
            ok = !(b == 0xF0 && c1 < 0x90) && !(b == 0xF4 && c1 > 0x8F);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a broken sequence
            // survives: E2 82 41 becomes two replacement characters and then "A".
            ++i;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

// The first "/message/<name>" or "/trusted-message/<name>" (any letter case) in the path: the name
// runs to the next "/" or "?" and is not empty. A plain scan, so a long path costs linear time.
std::optional<std::string> message_name_in_path(std::string_view path) {
    auto starts_with_nocase = [&](std::size_t at, std::string_view word) {
        // `at` is at most path.size(), because callers pass the index after a slash they found, so
        // the subtraction cannot wrap. Only the path is lower-cased; `word` must already be lower
        // case.
        if (path.size() - at < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(path[at + k])) != word[k]) return false;
        return true;
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        for (std::string_view word : {std::string_view("trusted-message/"), std::string_view("message/")}) {
            if (!starts_with_nocase(i + 1, word)) continue;
            const std::size_t from = i + 1 + word.size();
            std::size_t to = from;
            while (to < path.size() && path[to] != '/' && path[to] != '?') ++to;
            // An empty name does not end the search: in "/message//message/Foo" the first match is
            // passed over and "Foo" is returned.
            if (to > from) return std::string(path.substr(from, to - from));
        }
    }
    return std::nullopt;
}

// Counts the running handlers of one listener. A failed exchange reloads `n`, so the limit is
// tested again before each new try and the count never passes MAX_HTTP_HANDLERS.
struct Permits {
    std::atomic<std::size_t> in_use{0};
    bool try_take() {
        auto n = in_use.load();
        while (n < MAX_HTTP_HANDLERS)
            if (in_use.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }
    void give_back() { in_use.fetch_sub(1); }
};

// Takes the socket by value so that the coroutine owns it after the accept loop has moved on.
// `answer` is only a view and must outlive the write, as the constants above do.
asio::awaitable<void> write_and_close(tcp::socket socket, std::string_view answer) {
    co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

asio::awaitable<void> circuit_http_handler(tcp::socket socket, std::shared_ptr<Permits> permits, std::weak_ptr<Circuit> owner,
                                           std::string session_id) {
    // Returns the permit on every way out, the early return on a timeout included.
    struct Permit {
        std::shared_ptr<Permits> p;
        ~Permit() { p->give_back(); }
    } permit{permits};
    beast::tcp_stream stream(std::move(socket));
    // Set once before the loop, so the 15 seconds cover all reads together; a peer sending a byte
    // now and then gains no extra time.
    stream.expires_after(HTTP_REQUEST_TIMEOUT);
    std::string buffer;
    std::vector<char> chunk(HTTP_READ_CHUNK);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec == beast::error::timeout) co_return;  // no answer, no event
        // The peer closing its side ends the reading but not the handling: what has arrived is
        // still parsed and answered.
        if (ec || n == 0) break;
        buffer.append(chunk.data(), n);
        if (http_request_complete(buffer) || buffer.size() > HTTP_REQUEST_CAP) break;
    }
    if (auto payload = http_message_payload(buffer, session_id)) {
        // The weak reference is locked only here, so a slow peer does not keep the circuit alive.
        // If the circuit is gone the event is dropped, yet the peer still gets its 200.
        if (auto circuit = owner.lock()) emit_if_live(circuit.get(), "http-message", *payload);
    }
    stream.expires_never();
    co_await asio::async_write(stream, asio::buffer(kServed.data(), kServed.size()), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

}  // namespace

bool http_request_complete(std::string_view buffer) {
    auto p = buffer.find("\r\n\r\n");
    if (p == std::string_view::npos) return false;
    // Only the part before the blank line is searched for the length, so body text cannot pass for
    // a header. With the header end at offset 100 and a length of 25, the request is whole at 129
    // bytes.
    return buffer.size() >= p + 4 + content_length(buffer.substr(0, p));
}

std::optional<Json> http_message_payload(std::string_view request, const std::string& session_id) {
    auto p = request.find("\r\n\r\n");
    if (p == std::string_view::npos) return std::nullopt;
    // The split is made on the raw bytes first, since replacing invalid bytes changes lengths and
    // would shift the offset `p`.
    std::string headers = utf8_text(request.substr(0, p));
    std::string body = utf8_text(request.substr(p + 4));
    std::string_view request_line = std::string_view(headers).substr(0, headers.find('\n'));
    if (!request_line.empty() && request_line.back() == '\r') request_line.remove_suffix(1);
    std::string upper(request_line);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper.rfind("POST ", 0) != 0) return std::nullopt;
    // The path: the second white-space-separated word.
    std::string_view rest = request_line;
    auto skip_ws = [&] {
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    };
    auto word = [&] {
        skip_ws();
        std::size_t e = 0;
        while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
        auto w = rest.substr(0, e);
        rest.remove_prefix(e);
        return w;
    };
    // Drops the method, which was checked above; the next call yields the path.
    word();
    std::string path(word());
    auto name = message_name_in_path(path);
    if (!name || body.empty()) return std::nullopt;
    // Used when no Content-Type header is present. A given value comes from the lower-cased line,
    // so its letter case is not kept.
    std::string content_type = "application/llsd+xml";
    each_line(headers, [&](std::string_view line) {
        std::string l = ascii_lower(line);
        if (l.rfind("content-type:", 0) == 0) content_type = std::string(trim(std::string_view(l).substr(13)));
    });
    return Json{{"sessionId", session_id}, {"name", *name}, {"body", body}, {"contentType", content_type}};
}

asio::awaitable<void> circuit_http_listener_task(std::shared_ptr<Circuit> circuit, std::uint16_t port) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec) acceptor.listen(HTTP_LISTEN_BACKLOG, ec);
    // Covers a failed open, bind or listen, since each step runs only if the one before it
    // succeeded.
    if (ec) co_return;  // the circuit works on without the endpoint
    auto permits = std::make_shared<Permits>();
    // The event's sessionId is the circuit key, not the login session id held in CircuitState.
    const std::string session_id = circuit->key();
    std::weak_ptr<Circuit> owner = circuit;
    for (;;) {
        // The accepted socket is bound to the shared runtime, where its handler runs, and not to
        // this task's own executor.
        auto [aec, socket] = co_await acceptor.async_accept(runtime(), asio::as_tuple(asio::use_awaitable));
        if (aec == asio::error::operation_aborted) co_return;
        if (aec) continue;
        boost::system::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        // The address is read anew for each connection, so the check follows the circuit to
        // another simulator. Ports are not compared, as the peer's TCP port has no relation to the
        // simulator's UDP port.
        if (pec || peer.address() != circuit->sim_address().address()) {
            asio::co_spawn(runtime(), write_and_close(std::move(socket), kForbidden), asio::detached);
            continue;
        }
        // Taken after the address check, so refused peers use up no permit. From here the handler
        // owes the return of it.
        if (!permits->try_take()) {
            asio::co_spawn(runtime(), write_and_close(std::move(socket), kBusy), asio::detached);
            continue;
        }
        asio::co_spawn(runtime(), circuit_http_handler(std::move(socket), permits, owner, session_id), asio::detached);
    }
}

}  // namespace zoph
