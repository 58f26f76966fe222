#include "bridge/http/stream_relay.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "bridge/http/guard.hpp"
#include "bridge/http/http.hpp"
#include "codec/text.hpp"
#include "core/runtime.hpp"
#include "diaglog.hpp"
#include "platform/system.hpp"

namespace zoph {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::string_view kStreamPath = "/stream/";
constexpr std::size_t kTokenBytes = 16;
// A live stream runs as long as the resident listens; the page ends it by letting go.
constexpr auto kStreamTimeLimit = std::chrono::hours(12);
// A page that takes no bytes for this long has stopped listening.
constexpr auto kWriteLimit = std::chrono::seconds(60);
constexpr auto kRequestLimit = std::chrono::seconds(10);
// What an error answer of the stream's server may bring (it is not played).
constexpr std::uint64_t kErrorBodyLimit = 64 * 1024;

// One page connection's stream: the fetch fills it from the transfer thread, the writer (on the
// connection's strand) empties it.
using Strand = asio::strand<asio::io_context::executor_type>;

struct Pipe {
    explicit Pipe(Strand s) : strand(s), wake(s) {}
    Strand strand;
    asio::steady_timer wake;  // touched on the strand only
    bool superseded = false;  // strand only
    beast::tcp_stream* stream = nullptr;  // strand only, while the writer holds it
    // Ends the fetch (emitted on the strand). Held here, so that it outlives the fetch that
    // listens to it.
    asio::cancellation_signal cancel_fetch;

    std::mutex mutex;
    std::deque<std::string> chunks;
    std::size_t held = 0;
    bool notified = false;
    bool overflow = false;
    bool done = false;
    bool ok = false;  // ended with a 2xx answer
    std::string content_type;
    std::string error;
};

void notify(const std::shared_ptr<Pipe>& pipe) {
    asio::post(pipe->strand, [pipe] { pipe->wake.cancel(); });
}

struct Entry {
    std::string token;
    std::string url;
    std::string user_agent;
    std::weak_ptr<Pipe> active;
};

// One accepted connection, as the bound on connections sees it.
struct Conn {
    explicit Conn(Strand s) : strand(s) {}
    Strand strand;
    beast::tcp_stream* stream = nullptr;  // strand only, while its serving task runs
    bool evicted = false;                 // strand only
};

struct Relay {
    std::mutex mutex;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::list<Entry> entries;  // oldest first
    std::vector<std::string> page_origins;
    // Every open connection, oldest first; `idle` those that have not yet asked for a stream.
    std::list<std::pair<std::shared_ptr<Conn>, bool>> conns;
};

Relay& relay() {
    static Relay* r = new Relay();  // reachable to the end: connections may outlive statics
    return *r;
}

// Ends the pipe's connection (and so its fetch).
void stop_pipe(const std::shared_ptr<Pipe>& pipe) {
    asio::post(pipe->strand, [pipe] {
        pipe->superseded = true;
        if (pipe->stream) pipe->stream->cancel();
        pipe->wake.cancel();
    });
}

void supersede(const std::weak_ptr<Pipe>& weak) {
    if (auto old = weak.lock()) stop_pipe(old);
}

// Only the media types a player takes pass; anything else is plain bytes, never a page.
std::string media_type(std::string_view given) {
    std::string t;
    for (char c : given) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("/+.-_;= ").find(c) != std::string_view::npos;
        if (!plain) return "application/octet-stream";
        t += c;
    }
    const std::string lower = ascii_lower(t);
    if (lower.starts_with("audio/") || lower.starts_with("video/") || lower.starts_with("application/ogg")) return t;
    return "application/octet-stream";
}

asio::awaitable<void> fetch_into(std::shared_ptr<Pipe> pipe, std::string url, std::string user_agent) {
    HttpRequest req;
    req.url = std::move(url);
    req.user_agent = std::move(user_agent);
    req.timeout = kStreamTimeLimit;
    req.accept = "audio/*, application/ogg;q=0.9, */*;q=0.5";
    req.keep_bytes = true;
    req.max_body = kErrorBodyLimit;
    req.body_sink = [pipe](std::string_view type, std::string_view bytes) {
        bool wake = false;
        {
            std::lock_guard lock(pipe->mutex);
            if (pipe->held + bytes.size() > kRelayBufferBytes) {
                pipe->overflow = true;
                return false;
            }
            if (pipe->content_type.empty()) pipe->content_type = media_type(type);
            pipe->chunks.emplace_back(bytes);
            pipe->held += bytes.size();
            wake = !pipe->notified;
            pipe->notified = true;
        }
        if (wake) notify(pipe);
        return true;
    };
    std::string error;
    bool ok = false;
    try {
        auto r = co_await execute_http_request(std::move(req));
        if (!r) error = r.error;
        else if (r->status < 200 || r->status > 299) error = "HTTP " + std::to_string(r->status);
        else ok = true;
    } catch (const std::exception& e) {
        error = e.what();  // the page let go: nobody reads this
    }
    {
        std::lock_guard lock(pipe->mutex);
        pipe->done = true;
        pipe->ok = ok;
        pipe->error = pipe->overflow ? "the page did not keep up with the stream" : error;
    }
    notify(pipe);
}

// `origin`: the page's origin, which may read the answer (a media element in CORS mode).
std::string head(int status, std::string_view reason, std::string_view type, std::string_view origin = {}) {
    std::string cors;
    if (!origin.empty()) cors = "Access-Control-Allow-Origin: " + std::string(origin) + "\r\nVary: Origin\r\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " + std::string(type) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n" + cors +
           "Connection: close\r\n\r\n";
}

bool own_host(std::string_view host, std::uint16_t port) {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

// One of the origins of the page the shell serves, exactly.
bool page_origin(std::string_view origin) {
    std::lock_guard lock(relay().mutex);
    for (const auto& own : relay().page_origins)
        if (origin == own) return true;
    return false;
}

// Makes room for one more connection: lets the oldest idle one go. False when every held
// connection is serving a stream.
bool make_room() {
    std::shared_ptr<Conn> idle;
    {
        std::lock_guard lock(relay().mutex);
        if (relay().conns.size() < kMaxRelayConnections) return true;
        auto it = std::find_if(relay().conns.begin(), relay().conns.end(), [](const auto& c) { return c.second; });
        if (it == relay().conns.end()) return false;
        idle = it->first;
        relay().conns.erase(it);
    }
    asio::post(idle->strand, [idle] {
        idle->evicted = true;
        if (idle->stream) idle->stream->cancel();
    });
    return true;
}

// Holds a connection's place in the bound while its serving task runs.
struct ConnPlace {
    std::shared_ptr<Conn> conn;
    ~ConnPlace() {
        std::lock_guard lock(relay().mutex);
        std::erase_if(relay().conns, [this](const auto& c) { return c.first == conn; });
    }
    void busy() {
        std::lock_guard lock(relay().mutex);
        for (auto& c : relay().conns)
            if (c.first == conn) c.second = false;
    }
};

// The stream the token names (registering this connection as its one reader), or none.
std::optional<Entry> claim(std::string_view token, const std::shared_ptr<Pipe>& pipe) {
    std::weak_ptr<Pipe> previous;
    std::optional<Entry> found;
    {
        std::lock_guard lock(relay().mutex);
        for (auto& e : relay().entries) {
            if (e.token.size() != token.size() || CRYPTO_memcmp(e.token.data(), token.data(), token.size()) != 0) continue;
            previous = e.active;
            e.active = pipe;
            found = e;
            break;
        }
    }
    supersede(previous);  // a player asking again replaces its earlier connection
    return found;
}

asio::awaitable<void> write_text(beast::tcp_stream& stream, std::string text) {
    stream.expires_after(kWriteLimit);
    co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(use_awaitable));
}

// Runs on `strand`, as does everything that touches the connection.
asio::awaitable<void> serve(tcp::socket socket, std::uint16_t port, Strand strand, std::shared_ptr<Conn> conn) {
    ConnPlace place{conn};
    auto pipe = std::make_shared<Pipe>(strand);
    beast::tcp_stream stream(std::move(socket));
    if (conn->evicted) co_return;
    conn->stream = &stream;
    struct Release {
        Conn& conn;
        ~Release() { conn.stream = nullptr; }
    } release{*conn};
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(8 * 1024);
    stream.expires_after(kRequestLimit);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec || conn->evicted) co_return;
    place.busy();
    const auto& req = parser.get();
    const auto host = req[bhttp::field::host];
    const bool has_origin = req.find(bhttp::field::origin) != req.end();
    const std::string origin(req[bhttp::field::origin]);
    if (!own_host(std::string_view(host.data(), host.size()), port) || !has_origin || !page_origin(origin)) {
        co_await write_text(stream, head(403, "Forbidden", "text/plain"));
        co_return;
    }
    if (req.method() != bhttp::verb::get) {
        co_await write_text(stream, head(405, "Method Not Allowed", "text/plain"));
        co_return;
    }
    const std::string_view target(req.target().data(), req.target().size());
    std::optional<Entry> entry;
    if (target.starts_with(kStreamPath)) entry = claim(target.substr(kStreamPath.size()), pipe);
    if (!entry) {
        co_await write_text(stream, head(404, "Not Found", "text/plain"));
        co_return;
    }

    // The fetch runs on this connection's strand, so that ending the connection can cancel it.
    struct Ender {
        std::shared_ptr<Pipe> pipe;
        ~Ender() {
            pipe->stream = nullptr;
            pipe->cancel_fetch.emit(asio::cancellation_type::terminal);
        }
    } ender{pipe};
    pipe->stream = &stream;
    asio::co_spawn(strand, fetch_into(pipe, entry->url, entry->user_agent),
                   asio::bind_cancellation_slot(pipe->cancel_fetch.slot(), asio::detached));

    bool head_sent = false;
    for (;;) {
        std::deque<std::string> take;
        bool done = false, ok = false;
        std::string type, error;
        {
            std::lock_guard lock(pipe->mutex);
            take.swap(pipe->chunks);
            pipe->held = 0;
            pipe->notified = false;
            done = pipe->done;
            ok = pipe->ok;
            type = pipe->content_type;
            error = pipe->error;
        }
        if (pipe->superseded) co_return;
        if (take.empty() && !done) {
            pipe->wake.expires_at(asio::steady_timer::time_point::max());
            co_await pipe->wake.async_wait(asio::as_tuple(use_awaitable));
            continue;
        }
        if (!head_sent) {
            if (take.empty() && !ok) {
                if (diaglog_enabled()) diaglog_write(kCoreLogTag, "stream relay: " + url_origin_for_log(entry->url) + " failed: " + error);
                co_await write_text(stream, head(502, "Bad Gateway", "text/plain"));
                co_return;
            }
            std::string h = head(200, "OK", type.empty() ? "application/octet-stream" : type, origin);
            stream.expires_after(kWriteLimit);
            auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(h), asio::as_tuple(use_awaitable));
            if (hec || pipe->superseded) co_return;
            head_sent = true;
        }
        for (const auto& chunk : take) {
            stream.expires_after(kWriteLimit);
            auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk), asio::as_tuple(use_awaitable));
            if (wec || pipe->superseded) co_return;
        }
        if (done) {
            if (!ok && diaglog_enabled())
                diaglog_write(kCoreLogTag, "stream relay: " + url_origin_for_log(entry->url) + " ended: " + error);
            beast::error_code sec;
            stream.socket().shutdown(tcp::socket::shutdown_send, sec);
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t port) {
    for (;;) {
        // The connection's stream, its timers and everything that touches it run on one strand.
        auto strand = asio::make_strand(runtime());
        auto [ec, accepted] = co_await acceptor->async_accept(strand, asio::as_tuple(use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            asio::steady_timer pause(runtime(), std::chrono::milliseconds(100));  // out of descriptors, say
            co_await pause.async_wait(asio::as_tuple(use_awaitable));
            continue;
        }
        if (!make_room()) {
            beast::error_code cec;
            accepted.close(cec);
            continue;
        }
        auto conn = std::make_shared<Conn>(strand);
        {
            std::lock_guard lock(relay().mutex);
            relay().conns.emplace_back(conn, true);
        }
        asio::co_spawn(strand, serve(tcp::socket(std::move(accepted)), port, strand, conn), asio::detached);
    }
}

}  // namespace

bool start_stream_relay() {
    std::lock_guard lock(relay().mutex);
    if (relay().acceptor) return true;
    boost::system::error_code ec;
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime()));
    const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), 0};
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        diaglog_write(kCoreLogTag, "stream relay: could not listen on 127.0.0.1: " + ec.message());
        return false;
    }
    relay().port = acceptor->local_endpoint().port();
    relay().acceptor = acceptor;
    asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, relay().port), asio::detached);
    return true;
}

std::string stream_relay_origin() {
    std::lock_guard lock(relay().mutex);
    if (!relay().acceptor) return {};
    return "http://127.0.0.1:" + std::to_string(relay().port);
}

void set_stream_relay_page_origins(std::vector<std::string> origins) {
    std::lock_guard lock(relay().mutex);
    relay().page_origins = std::move(origins);
}

void forget_relay_streams() {
    std::list<Entry> gone;
    {
        std::lock_guard lock(relay().mutex);
        gone.swap(relay().entries);
    }
    for (const auto& e : gone) supersede(e.active);
}

Outcome<std::string> relay_stream_url(std::string url, std::string user_agent) {
    using R = Outcome<std::string>;
    auto parts = parse_url(url);
    if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https"))
        return R::fail("not a stream address");
    std::weak_ptr<Pipe> dropped;
    std::string token;
    {
        std::lock_guard lock(relay().mutex);
        if (!relay().acceptor) return R::fail("the stream relay is not running");
        for (auto it = relay().entries.begin(); it != relay().entries.end(); ++it) {
            if (it->url != url || it->user_agent != user_agent) continue;
            token = it->token;
            relay().entries.splice(relay().entries.end(), relay().entries, it);
            break;
        }
        if (token.empty()) {
            token = platform::random_hex(kTokenBytes);
            relay().entries.push_back(Entry{token, std::move(url), std::move(user_agent), {}});
            if (relay().entries.size() > kMaxRelayStreams) {
                dropped = relay().entries.front().active;
                relay().entries.pop_front();
            }
        }
    }
    supersede(dropped);
    return R::ok(stream_relay_origin() + std::string(kStreamPath) + token);
}

}  // namespace zoph
