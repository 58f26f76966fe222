#include "shell/browser_host.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>

#include "bridge/http/picture_fetch.hpp"
#include "bridge/http/stream_relay.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/listen_error.hpp"
#include "platform/system.hpp"
#include "core/runtime.hpp"
#include "shell/page_channel.hpp"
#include "shell/process.hpp"

namespace zoph {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// The largest command the page sends (a script or notecard text, an upload body) fits well
// within this; a bigger frame closes the channel.
constexpr std::size_t kMaxMessageBytes = 4u * 1024 * 1024;
// What may wait for a page, by count and by bytes (the message being written included): a page
// that stops reading past either has its channel closed, its session kept for the next page, as
// on a reload. A single message larger than the byte bound (a folder listing of tens of
// megabytes) is still sent when nothing else waits.
constexpr std::size_t kMaxQueuedMessages = 20000;
constexpr std::size_t kMaxQueuedBytes = 64u * 1024 * 1024;
// Writing one answer (the largest asset over loopback) never takes this long.
constexpr auto kWriteLimit = std::chrono::seconds(30);
// A page cannot set headers on a WebSocket request, but it can list subprotocols, so that list
// carries the token as well.
constexpr std::string_view kSubprotocol = "zoph-ipc";
constexpr std::string_view kTokenPrefix = "zoph-token.";

// The comparison takes the same time wherever the first difference lies, so timing tells nothing
// about the bytes. CRYPTO_memcmp reads one length from both sides, so the sizes must be equal
// first.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

class PageSocket;

// The bytes waiting for every page channel, and the channels let go for not reading.
std::atomic<std::uint64_t> all_queued_bytes{0};
std::atomic<std::uint64_t> channels_let_go{0};

}  // namespace

// Shared by BrowserHost and the running tasks, which hold it so that it outlives BrowserHost while
// they finish. The mutex guards sockets, unauthenticated and stopped. The port and the token are
// set before the accept loop starts and do not change after that.
struct BrowserHost::Impl : std::enable_shared_from_this<BrowserHost::Impl> {
    AssetSource assets;
    BrowserHostLimits limits;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::string token;
    std::mutex mutex;
    // A page is added once its handshake is done and removes itself when its channel ends, unless
    // stop has taken the whole set.
    std::set<std::shared_ptr<PageSocket>> sockets;
    // A connection that has not shown the token, as its serving task sees it: `stream` is set
    // and read on `executor` only, and is null once the task no longer holds the stream.
    struct Pending {
        asio::any_io_executor executor;
        beast::tcp_stream* stream = nullptr;
    };
    std::list<std::shared_ptr<Pending>> unauthenticated;  // oldest first
    bool stopped = false;

    // Both spellings are needed: the page may have been opened under either, and a policy treats
    // them as different origins.
    std::string extra_connect() const {
        return "ws://127.0.0.1:" + std::to_string(port) + " ws://localhost:" + std::to_string(port);
    }
    // The port is part of the match: with port 8080, "localhost:8080" passes and "localhost" does
    // not.
    bool own_host(std::string_view host) const {
        auto p = ":" + std::to_string(port);
        return host == "127.0.0.1" + p || host == "localhost" + p;
    }
    bool own_origin(std::string_view origin) const {
        auto p = ":" + std::to_string(port);
        return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
    }
    // The page presents the token as one of the subprotocols it offers, next to ours.
    bool offers_token(std::string_view header) const {
        // Both entries must be present, in any order: "zoph-ipc, zoph-token.T" passes when T is
        // the token, either one alone does not.
        bool ours = false, token_shown = false;
        while (!header.empty()) {
            auto comma = header.find(',');
            // Without a comma the length is npos, so substr takes the rest of the header.
            auto part = trim(header.substr(0, comma));
            header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
            if (part == kSubprotocol) ours = true;
            else if (part.starts_with(kTokenPrefix) && same_secret(part.substr(kTokenPrefix.size()), token))
                token_shown = true;
        }
        return ours && token_shown;
    }

    asio::awaitable<void> accept_loop();
    // A place among the connections without the token, given back when dropped.
    struct Slot {
        // The host is held weakly, so a slot does not keep it alive and its destructor does
        // nothing once the host is gone.
        Slot(std::weak_ptr<Impl> h, std::shared_ptr<Pending> p) : host(std::move(h)), pending(std::move(p)) {}
        ~Slot();
        std::weak_ptr<Impl> host;
        std::shared_ptr<Pending> pending;
    };
    // When every place is taken the oldest connection without the token is closed: it has had
    // its chance, and the newest is most likely the resident's page loading.
    std::unique_ptr<Slot> take_unauthenticated_slot(asio::any_io_executor executor);
    asio::awaitable<void> serve(tcp::socket socket, std::unique_ptr<Slot> unauthenticated_slot);
};

namespace {

// One page channel: WebSocket text frames of the wire format, answers and events queued and
// written one at a time on the connection's strand.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
public:
    explicit PageSocket(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}
    ~PageSocket() { all_queued_bytes.fetch_sub(queued_bytes_); }

    // Registers for events, then reads until the connection fails or is closed, and cleans up
    // after the loop. The callbacks hold the page weakly: an event or a late answer for a page
    // that has left is dropped instead of keeping the socket alive.
    asio::awaitable<void> run(std::weak_ptr<BrowserHost::Impl> host) {
        auto self = shared_from_this();
        std::weak_ptr<PageSocket> weak = self;
        int sink = add_event_sink([weak](const std::string& name, const std::string& payload) {
            if (auto s = weak.lock()) s->send(event_wire_text(name, payload));
        });
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
            if (ec) break;
            if (!ws_.got_text()) {
                // Binary frames are ignored, but their bytes must still be removed, since the next
                // read appends to the same buffer.
                buffer.consume(buffer.size());
                continue;
            }
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            post_page_message(std::move(text), [weak](std::string answer) {
                if (auto s = weak.lock()) s->send(std::move(answer));
            });
        }
        remove_event_sink(sink);
        if (auto h = host.lock()) {
            // Erasing works whether or not stop has already swapped the set away.
            std::lock_guard lock(h->mutex);
            h->sockets.erase(self);
        }
    }

    void send(std::string text) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->closed_) return;
            if (self->queue_.size() >= kMaxQueuedMessages ||
                (self->queued_bytes_ > 0 && self->queued_bytes_ + text.size() > kMaxQueuedBytes)) {
                // A page that stops reading is cut off rather than growing this queue forever.
                diaglog_write(kCoreLogTag, "shell: a page stopped reading its channel (" + std::to_string(self->queue_.size()) +
                                               " messages, " + std::to_string(self->queued_bytes_) +
                                               " bytes waiting); the channel is closed, the session kept");
                self->closed_ = true;
                self->queue_.clear();
                self->uncount(self->queued_bytes_);
                channels_let_go.fetch_add(1);
                beast::get_lowest_layer(self->ws_).close();
                return;
            }
            self->queued_bytes_ += text.size();
            all_queued_bytes.fetch_add(text.size());
            self->queue_.push_back(std::move(text));
            if (!self->writing_) {
                self->writing_ = true;
                asio::co_spawn(self->ws_.get_executor(), self->write_loop(), asio::detached);
            }
        });
    }

    // Drops the connection without a WebSocket closing handshake; the read in run then ends with
    // an error.
    void close() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->closed_ = true;
            beast::get_lowest_layer(self->ws_).close();
        });
    }

private:
    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        while (!queue_.empty() && !closed_) {
            std::string text = std::move(queue_.front());
            queue_.pop_front();
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
            uncount(text.size());
            if (ec) {
                queue_.clear();
                uncount(queued_bytes_);
                break;
            }
        }
        writing_ = false;
    }

    // Strand only.
    void uncount(std::size_t bytes) {
        bytes = std::min(bytes, queued_bytes_);
        queued_bytes_ -= bytes;
        all_queued_bytes.fetch_sub(bytes);
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;  // of queue_ and the message being written
    bool writing_ = false;
    bool closed_ = false;
};

// An empty answer that also ends the connection, used for refusals.
http::response<http::string_body> plain(http::status status, unsigned version) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_length, "0");
    res.keep_alive(false);
    return res;
}

}  // namespace

std::chrono::milliseconds browser_host_accept_pause(const boost::system::error_code& ec, std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    // no_descriptors means this process has used up its descriptors, ENFILE that the whole system
    // has.
    const bool out_of_resources = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                                  ec == asio::error::no_memory ||
                                  ec == boost::system::error_code(ENFILE, boost::system::system_category());
    if (!out_of_resources) return milliseconds(0);
    // Repeated failures wait 50, 100, 200, 400, 800 and then 1000 ms. Passing 0 as the previous
    // pause starts the series again.
    if (previous < milliseconds(50)) return milliseconds(50);
    return std::min(previous * 2, milliseconds(1000));
}

BrowserHost::Impl::Slot::~Slot() {
    if (auto h = host.lock()) {
        std::lock_guard lock(h->mutex);
        // Finds nothing when this connection was already pushed out to make room, which is fine.
        h->unauthenticated.remove(pending);
    }
}

std::unique_ptr<BrowserHost::Impl::Slot> BrowserHost::Impl::take_unauthenticated_slot(asio::any_io_executor executor) {
    std::lock_guard lock(mutex);
    // Room is made before the new entry is added: with two places both taken, one connection goes.
    // A limit of 0 still leaves one place, or no page could ever connect.
    while (!unauthenticated.empty() && unauthenticated.size() >= std::max<std::size_t>(limits.max_unauthenticated, 1)) {
        auto oldest = std::move(unauthenticated.front());
        unauthenticated.pop_front();
        // The stream belongs to another strand, so the closing is posted there. By the time it
        // runs the connection may have ended or shown the token; its pointer is then null and
        // nothing is closed.
        asio::post(oldest->executor, [oldest] {
            if (!oldest->stream) return;
            boost::system::error_code ignored;
            oldest->stream->socket().close(ignored);
        });
    }
    auto pending = std::make_shared<Pending>();
    pending->executor = std::move(executor);
    unauthenticated.push_back(pending);
    return std::make_unique<Slot>(weak_from_this(), std::move(pending));
}

asio::awaitable<void> BrowserHost::Impl::accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(acceptor->get_executor());
    std::chrono::milliseconds backoff(0);
    for (;;) {
        // Each connection gets a strand of its own, so its reads, writes and posted work never
        // overlap although the runtime may use several threads.
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(runtime()), asio::as_tuple(use_awaitable));
        if (ec) {
            // This is how stop ends the loop: it closes the acceptor, and the waiting accept is
            // aborted.
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            // Out of descriptors the waiting connection stays in the backlog and the listener
            // stays readable: wait before trying again instead of spinning.
            backoff = browser_host_accept_pause(ec, backoff);
            if (backoff.count() > 0) {
                pause.expires_after(backoff);
                co_await pause.async_wait(asio::as_tuple(use_awaitable));
            }
            continue;
        }
        // A success ends the series of growing pauses.
        backoff = std::chrono::milliseconds(0);
        // A connection counts as unauthenticated until it shows the token on /ipc.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // Answers and events are small writes that must leave at once: without this each one
        // waits for the page's delayed acknowledgement of the previous one.
        boost::system::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        // Taken before the socket is moved into the serving task, as a moved-from socket should
        // not be asked for it.
        auto ex = socket.get_executor();
        auto slot = take_unauthenticated_slot(ex);
        asio::co_spawn(ex, serve(std::move(socket), std::move(slot)), asio::detached);
    }
}

asio::awaitable<void> BrowserHost::Impl::serve(tcp::socket socket, std::unique_ptr<Slot> unauthenticated_slot) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // Lets the accept loop close this connection while it has not shown the token.
    struct Exposed {
        std::shared_ptr<Pending> pending;
        ~Exposed() { pending->stream = nullptr; }
    } exposed{unauthenticated_slot->pending};
    exposed.pending->stream = &stream;
    beast::flat_buffer buffer;
    // A browser sends its request as soon as it connects: one that has sent nothing gets less time.
    auto limit = std::min(limits.first_request, limits.unauthenticated_idle);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        stream.expires_after(limit);
        limit = limits.unauthenticated_idle;
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        auto req = parser.release();
        stream.expires_after(kWriteLimit);

        auto reply = [&](http::response<http::string_body> res) -> asio::awaitable<bool> {
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
            co_return !wec && res.keep_alive();
        };

        // Host and Origin must be ours (no DNS rebinding, no foreign page).
        const auto host = req[http::field::host];
        const bool has_origin = req.find(http::field::origin) != req.end();
        if (!own_host(std::string_view(host.data(), host.size())) ||
            (has_origin && !own_origin(std::string_view(req[http::field::origin].data(), req[http::field::origin].size())))) {
            co_await reply(plain(http::status::forbidden, req.version()));
            co_return;
        }

        auto target = boost::urls::parse_origin_form(std::string_view(req.target().data(), req.target().size()));
        if (!target) {
            co_await reply(plain(http::status::bad_request, req.version()));
            co_return;
        }
        boost::urls::url url(*target);
        std::string path(url.path());

        // The command channel is the one thing behind the token; the page's files are the same
        // for everyone and carry no secret.
        if (path == "/ipc") {
            if (!websocket::is_upgrade(req) || !has_origin) {
                co_await reply(plain(http::status::bad_request, req.version()));
                co_return;
            }
            const auto offered = req[http::field::sec_websocket_protocol];
            if (!offers_token(std::string_view(offered.data(), offered.size()))) {
                co_await reply(plain(http::status::forbidden, req.version()));
                co_return;
            }
            exposed.pending->stream = nullptr;
            unauthenticated_slot.reset();
            stream.expires_never();  // the WebSocket keeps its own time limits from here on
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
                res.set(http::field::sec_websocket_protocol, kSubprotocol);
            }));
            ws.read_message_max(kMaxMessageBytes);
            auto [aec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
            if (aec) co_return;
            auto page = std::make_shared<PageSocket>(std::move(ws));
            {
                std::lock_guard lock(mutex);
                if (stopped) co_return;
                sockets.insert(page);
            }
            co_await page->run(weak_from_this());
            co_return;
        }

        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = plain(http::status::method_not_allowed, req.version());
            res.set(http::field::allow, "GET, HEAD");
            co_await reply(std::move(res));
            co_return;
        }
        // A fetched picture is handed over once, to a GET.
        if (req.method() == http::verb::head && path.starts_with(kPicturePath)) {
            auto res = plain(http::status::method_not_allowed, req.version());
            res.set(http::field::allow, "GET");
            co_await reply(std::move(res));
            co_return;
        }
        auto content = serve_path(path, assets, extra_connect());
        if (content.picture) {
            // Written from where the fetch left it; the budget counts it until it is written.
            http::response<http::span_body<const char>> res{http::status::ok, req.version()};
            res.set(http::field::content_type, content.content_type);
            for (const auto& [k, v] : content.headers) res.set(k, v);
            res.set("Cross-Origin-Resource-Policy", "same-origin");
            res.keep_alive(req.keep_alive());
            res.body() = beast::span<const char>(content.picture->bytes.data(), content.picture->bytes.size());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
            if (wec || !res.keep_alive()) co_return;
            continue;
        }
        http::response<http::string_body> res{static_cast<http::status>(content.status), req.version()};
        res.set(http::field::content_type, content.content_type);
        for (const auto& [k, v] : content.headers) res.set(k, v);
        // Pages of other sites may not embed these files; the address with the token is not kept.
        res.set("Cross-Origin-Resource-Policy", "same-origin");
        if (!url.params().empty()) res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            res.content_length(content.body.size());
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
            if (wec || !res.keep_alive()) co_return;
            continue;
        }
        res.body() = std::move(content.body);
        if (!co_await reply(std::move(res))) co_return;
    }
}

BrowserHost::BrowserHost(AssetSource assets, BrowserHostLimits limits) : impl_(std::make_shared<Impl>()) {
    impl_->assets = std::move(assets);
    impl_->limits = limits;
}

// Calling stop beforehand does no harm, as a second call returns early.
BrowserHost::~BrowserHost() { stop(); }

// Returns an empty text on success, else a message for the user. Each step runs only while ec is
// clear, so the first failure is the one reported.
std::string BrowserHost::start(std::uint16_t port) {
    boost::system::error_code ec;
    auto& a = impl_->acceptor.emplace(asio::make_strand(runtime()));
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    a.open(ep.protocol(), ec);
    if (!ec) {
        ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
        // Lets a restarted client bind the same port while connections of the previous run are
        // still winding down.
        a.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    // With port 0 the system picks a free one, so the real number is read back; the Host and
    // Origin checks and the address depend on it.
    if (!ec) impl_->port = a.local_endpoint(ec).port();
    if (ec) {
        impl_->acceptor.reset();
        return listen_failure_text(port, ec, "--port");
    }
    // 32 random bytes give 64 characters. The token must exist before the accept loop starts.
    impl_->token = platform::random_hex(32);
    asio::co_spawn(impl_->acceptor->get_executor(), impl_->accept_loop(), asio::detached);
    return {};
}

void BrowserHost::stop() {
    std::set<std::shared_ptr<PageSocket>> sockets;
    {
        std::lock_guard lock(impl_->mutex);
        // The flag makes repeated calls harmless, such as an explicit stop followed by the
        // destructor.
        if (impl_->stopped) return;
        impl_->stopped = true;
        sockets.swap(impl_->sockets);
    }
    // Once the runtime has stopped, posted work would not run and the wait below would never end,
    // so the acceptor is closed directly.
    if (impl_->acceptor && runtime().stopped()) {
        boost::system::error_code ec;
        impl_->acceptor->close(ec);
    } else if (impl_->acceptor) {
        std::promise<void> done;
        // While the runtime is active the acceptor must be closed on its own strand, where the
        // accept loop uses it. Waiting keeps the captured references valid, and it means stop must
        // not be called from that strand.
        asio::post(impl_->acceptor->get_executor(), [this, &done] {
            boost::system::error_code ec;
            impl_->acceptor->close(ec);
            done.set_value();
        });
        done.get_future().wait();
    }
    // The local set keeps the pages alive here, and the mutex is already free for the clean-up in
    // run.
    for (auto& s : sockets) s->close();
}

PageChannelCounts page_channel_counts() { return {all_queued_bytes.load(), channels_let_go.load()}; }

std::uint16_t BrowserHost::port() const { return impl_->port; }
const std::string& BrowserHost::token() const { return impl_->token; }
std::string BrowserHost::url() const {
    // The token travels in the address, so whoever is given this text can open the command
    // channel.
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

// Blocks the calling thread until the exit handler or a signal supplies the exit code; a failed
// start returns 1 at once.
int run_browser_host(std::uint16_t port) {
    BrowserHost host;
    if (auto error = host.start(port); !error.empty()) {
        std::fprintf(stderr, "zoph-client: %s\n", error.c_str());
        return 1;
    }
    std::promise<int> exit_code;
    std::once_flag once;
    // An exit request and a signal may both arrive, and setting a promise twice throws, so the
    // first code wins.
    auto finish = [&](int code) { std::call_once(once, [&] { exit_code.set_value(code); }); };
    set_exit_handler(finish);
    asio::signal_set signals(runtime(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        // Cancelling the signal wait during shutdown also calls this, with an error, and must not
        // count as a signal.
        if (!ec) finish(0);
    });
    // The page's media element reaches the core's stream relay from this host's origins only.
    const std::string port_text = std::to_string(host.port());
    set_stream_relay_page_origins({"http://127.0.0.1:" + port_text, "http://localhost:" + port_text});
    diaglog_write(kCoreLogTag, "shell: browser host on 127.0.0.1:" + std::to_string(host.port()));
    std::printf("serving %s\n", host.url().c_str());
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for the
    // address might not see it.
    std::fflush(stdout);
    int code = exit_code.get_future().get();
    // The handler refers to locals of this function, so it is removed before they go away.
    set_exit_handler(nullptr);
    signals.cancel();
    host.stop();
    return code;
}

}  // namespace zoph
