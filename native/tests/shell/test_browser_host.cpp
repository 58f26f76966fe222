#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/http/guard.hpp"
#include "bridge/http/picture_fetch.hpp"
#include "bridge/session/state.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "shell/browser_host.hpp"
#include "shell/opener.hpp"
#include "core/state_registry.hpp"
#include "support/local_http_server.hpp"

using namespace zoph;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

struct BrowserHostTest : ::testing::Test {
    std::unique_ptr<BrowserHost> host;
    // Only synchronous calls use this context, so it is never run; sockets made from it must not
    // outlive the fixture.
    boost::asio::io_context io;  // the test's own client side
    std::string own;             // "127.0.0.1:PORT"

    void SetUp() override { start_host({}); }
    void TearDown() override {
        // Same order as in start_host(): the host goes first, then the state that its commands
        // work on.
        host.reset();
        StateRegistry::instance().clear_for_tests();
    }

    // Called by SetUp() with the default limits, and again by tests that need their own. The
    // second call replaces the host, so its port, and own with it, must be read afterwards.
    void start_host(BrowserHostLimits limits) {
        host.reset();
        StateRegistry::instance().clear_for_tests();
        StateRegistry::instance().manage(std::make_shared<AppState>());
        start_runtime();
        host = std::make_unique<BrowserHost>(
            [](std::string_view p) -> std::optional<std::string> {
                if (p == "/index.html") return "<!DOCTYPE html><title>t</title>";
                if (p == "/js/app.js") return "'use strict';";
                return std::nullopt;
            },
            limits);
        // Port 0 lets the system choose a free port, so own can only be formed after the start. An
        // empty string means success; otherwise the result is the error in words.
        ASSERT_EQ(host->start(0), "");
        own = "127.0.0.1:" + std::to_string(host->port());
    }

    tcp::socket connect() {
        tcp::socket s(io);
        s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host->port()));
        return s;
    }

    // Sends one request on an open connection and reads the whole response. Version 11 is
    // HTTP/1.1, where connections persist by default, so a test can call this repeatedly on one
    // socket. The read buffer is local, which works because the next request is sent only after
    // the response has been read. The Host header is separate from the address dialled, so a test
    // can claim another name.
    static http::response<http::string_body> get_on(tcp::socket& s, const std::string& target, const std::string& host_header,
                                                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, host_header);
        for (auto& [k, v] : headers) req.set(k, v);
        http::write(s, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return res;
    }

    http::response<http::string_body> get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                                          std::optional<std::string> host_header = {}) {
        // A new connection for each request, closed when this function returns.
        auto s = connect();
        return get_on(s, target, host_header.value_or(own), headers);
    }

    // Page scripts cannot set headers on a WebSocket, but they can list subprotocols, so the token
    // travels as the second entry of that list.
    std::string token_offer() const { return "zoph-ipc, zoph-token." + host->token(); }

    // Opens /ipc offering `protocols`; returns the stream or the refusal's status.
    std::unique_ptr<websocket::stream<tcp::socket>> open_ipc(const std::string& protocols, const std::string& origin,
                                                              int* refused = nullptr, std::string* chosen = nullptr) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
        // The decorator runs inside handshake() below, while the arguments it refers to are still
        // alive. An empty string leaves the header out altogether, which is how the rows without
        // an Origin or a protocol are made.
        ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        websocket::response_type res;
        beast::error_code ec;
        // This overload keeps the HTTP response, so the status of a refused upgrade can still be
        // read when ec is set.
        ws->handshake(res, own, "/ipc", ec);
        if (ec) {
            if (refused) *refused = static_cast<int>(res.result_int());
            return nullptr;
        }
        if (chosen) *chosen = std::string(res[http::field::sec_websocket_protocol]);
        return ws;
    }

    // Sends a command and reads until the answer with the same id arrives. Events carry no id and
    // are dropped on the way, so a test that wants an event must read it itself, outside this
    // function.
    static Json call(websocket::stream<tcp::socket>& ws, const Json& msg) {
        ws.write(boost::asio::buffer(msg.dump()));
        for (;;) {
            beast::flat_buffer buf;
            ws.read(buf);
            auto got = Json::parse(beast::buffers_to_string(buf.data()));
            if (got.contains("id") && got["id"] == msg["id"]) return got;
        }
    }

    // Whether the host closes the connection without answering anything.
    static bool closed_by_host(tcp::socket& s) {
        // The read blocks until the host closes or sends something, and a received byte gives
        // false. A reset counts as closing too, since a TCP stack may send one instead of an
        // orderly end.
        char c;
        beast::error_code ec;
        s.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
};

}  // namespace

TEST_F(BrowserHostTest, PageFilesCarryNoSecret) {
    EXPECT_EQ(host->url(), "http://" + own + "/?token=" + host->token());
    EXPECT_EQ(host->token().size(), 64u);
    for (const std::string& target : std::vector<std::string>{"/?token=" + host->token(), "/", "/js/app.js", "/__zoph/bridge.js"}) {
        auto res = get(target);
        EXPECT_EQ(res.result(), http::status::ok) << target;
        EXPECT_EQ(res.find(http::field::set_cookie), res.end()) << target;
        EXPECT_EQ(res["Cross-Origin-Resource-Policy"], "same-origin") << target;
        // Streaming the response writes status line, headers and body, so one search covers every
        // place the token could appear.
        std::ostringstream whole;
        whole << res;
        EXPECT_EQ(whole.str().find(host->token()), std::string::npos) << target;
    }
    // The address with the token is not kept by the browser's cache.
    EXPECT_EQ(get("/?token=" + host->token())[http::field::cache_control], "no-store");
    EXPECT_EQ(get("/")[http::field::cache_control], "no-cache");
}

TEST_F(BrowserHostTest, HostAndOriginMustBeOurs) {
    struct Row {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> host_header;
        unsigned status;
    };
    const Row rows[] = {
        {"/", {}, {}, 200},
        {"/", {}, "localhost:" + std::to_string(host->port()), 200},
        {"/", {}, "evil.example:" + std::to_string(host->port()), 403},
        {"/", {}, "127.0.0.1:1", 403},
        {"/?token=" + host->token(), {}, "evil.example", 403},
        {"/", {{"Origin", "http://evil.example"}}, {}, 403},
        {"/", {{"Origin", "http://" + own}}, {}, 200},
        {"/missing.js", {}, {}, 404},
        {"/JS/app.js", {}, {}, 404},
    };
    for (const auto& r : rows) {
        auto res = get(r.target, r.headers, r.host_header);
        EXPECT_EQ(res.result_int(), r.status) << r.target << " host " << r.host_header.value_or(own);
        if (r.status == 403) {
            EXPECT_TRUE(res.body().empty()) << r.target;
        }
    }
}

TEST_F(BrowserHostTest, PageCarriesPolicyAndTypes) {
    auto page = get("/");
    EXPECT_EQ(page.body(), "<!DOCTYPE html><title>t</title>");
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    std::string csp(page["Content-Security-Policy"]);
    // A match at position 0 means the policy begins with these two directives.
    EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self'", 0), 0u) << csp;
    // The port is chosen at start, so the policy has to be built with the running host's own
    // address for the page to reach /ipc.
    EXPECT_NE(csp.find("ws://" + own), std::string::npos) << csp;
    auto script = get("/js/app.js");
    EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");
    EXPECT_EQ(script["X-Content-Type-Options"], "nosniff");
    // The fixture's file source has no such path; the host adds the bridge script.
    auto bridge = get("/__zoph/bridge.js");
    EXPECT_EQ(bridge.result(), http::status::ok);
    EXPECT_NE(bridge.body().find("__ZOPH__"), std::string::npos);
}

TEST_F(BrowserHostTest, SocketNeedsTheTokenAndOwnOrigin) {
    const std::string origin = "http://" + own;
    const std::string t = host->token();
    struct Row {
        std::string protocols, origin;
        int status;  // 0: opens
    };
    // The offer must hold both the protocol name and the full token, in either order. A wrong
    // token of the right length, one that is a character short, and a token without zoph-ipc are
    // all refused. A foreign Origin gives 403, a missing one 400.
    const Row rows[] = {
        {"", origin, 403},
        {"zoph-ipc", origin, 403},
        {"zoph-ipc, zoph-token." + std::string(64, '0'), origin, 403},
        {"zoph-ipc, zoph-token." + t.substr(0, 63), origin, 403},
        {"zoph-token." + t, origin, 403},
        {"zoph-ipc, zoph-token." + t, "http://evil.example", 403},
        {"zoph-ipc, zoph-token." + t, "", 400},
        {"zoph-ipc, zoph-token." + t, origin, 0},
        {"zoph-token." + t + ", zoph-ipc", "http://localhost:" + std::to_string(host->port()), 0},
    };
    for (const auto& r : rows) {
        // Reset for each row, as open_ipc() writes it only on refusal.
        int status = 0;
        std::string chosen;
        auto ws = open_ipc(r.protocols, r.origin, &status, &chosen);
        if (r.status == 0) {
            ASSERT_TRUE(ws) << r.protocols << " from " << r.origin;
            EXPECT_EQ(chosen, "zoph-ipc") << "the answer names our protocol, never the token";
        } else {
            EXPECT_FALSE(ws) << r.protocols << " from " << r.origin;
            EXPECT_EQ(status, r.status) << r.protocols << " from " << r.origin;
        }
    }
}

TEST_F(BrowserHostTest, AtTheCapTheOldestWithoutTheTokenMakesRoom) {
    // Room for three connections without the token. Both time limits are 5 seconds, long compared
    // with the loop below, so the closings are meant to come from the cap.
    start_host({3, std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)});
    // The page's own channel does not count against the cap, and is never the one closed.
    auto ws = open_ipc(token_offer(), "http://" + own);
    ASSERT_TRUE(ws);
    // Oldest at the front, in the order the host is expected to close them.
    std::deque<tcp::socket> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connect());
    // A local flood goes on while the resident's page loads: each load still gets its page, and
    // each new connection closes the oldest one that has shown no token.
    for (int load = 0; load < 5; ++load) {
        // With A, B and C filling the cap, this new connection D pushes out A, and the page
        // connection then pushes out B. The page itself is the newest and stays long enough to be
        // answered. A is then checked and removed, and B is at the front for the next round.
        idle.push_back(connect());
        auto page = connect();
        auto res = get_on(page, "/", own);
        EXPECT_EQ(res.result_int(), 200u) << "load " << load;
        EXPECT_TRUE(closed_by_host(idle.front())) << "load " << load;
        idle.pop_front();
    }
    // The channel opened before the flood still answers, so it was not the one closed although it
    // is the oldest.
    EXPECT_EQ(call(*ws, {{"id", 1}, {"cmd", "cancel_close"}, {"args", Json::object()}}), Json::parse(R"({"id":1,"ok":null})"));
}

TEST_F(BrowserHostTest, ConnectionsThatSendNothingAreClosedFirst) {
    // The last value is the limit for a connection that has sent nothing, 150 ms; the middle one,
    // 4 seconds, applies once it has made a request.
    start_host({8, std::chrono::milliseconds(4000), std::chrono::milliseconds(150)});
    auto silent = connect();
    auto talking = connect();
    // Has to arrive within the first 150 ms, or this connection would count as silent as well.
    EXPECT_EQ(get_on(talking, "/", own).result_int(), 200u);
    // The silent one goes after the short limit; the one that asked keeps the longer one.
    EXPECT_TRUE(closed_by_host(silent));
    EXPECT_EQ(get_on(talking, "/js/app.js", own).result_int(), 200u);
    // Between requests the longer limit still ends a connection that stops asking.
    EXPECT_TRUE(closed_by_host(talking));
}

TEST_F(BrowserHostTest, AcceptLoopWaitsOutMissingDescriptors) {
    using std::chrono::milliseconds;
    const boost::system::error_code emfile = boost::asio::error::no_descriptors;
    // EMFILE means this process is out of descriptors, ENFILE the whole system; both call for
    // waiting.
    const boost::system::error_code enfile(ENFILE, boost::system::system_category());
    // The second argument is the previous pause. The pause starts at 50 ms and doubles, so 50
    // gives 100, while 800 would give 1600 and is held at 1000. Other errors give 0, whatever the
    // previous pause was.
    EXPECT_EQ(browser_host_accept_pause(emfile, milliseconds(0)), milliseconds(50));
    EXPECT_EQ(browser_host_accept_pause(enfile, milliseconds(50)), milliseconds(100));
    EXPECT_EQ(browser_host_accept_pause(emfile, milliseconds(800)), milliseconds(1000));
    EXPECT_EQ(browser_host_accept_pause(emfile, milliseconds(1000)), milliseconds(1000));
    EXPECT_EQ(browser_host_accept_pause(boost::asio::error::connection_aborted, milliseconds(400)), milliseconds(0));

    // With the descriptor table full the waiting connection stays queued; once descriptors are
    // free again it is served.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe per memory probe)";
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    tcp::socket s(io);
    // Opened before the table is filled, since the client needs a descriptor of its own and
    // connect() then takes no further one.
    s.open(tcp::v4());
    // The table is filled, not measured: a limit a little above the lowest free descriptor, and
    // descriptors taken up to it, so that whatever the process's other threads open or close
    // meanwhile the table is full once the filling ends.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    // The limit is one above the highest descriptor allowed. If the lowest free one is 20, the
    // limit becomes 24 and at most 20 to 23 are left to fill. Only the soft limit changes, so it
    // can be raised back without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filling;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filling.push_back(fd);
    // Saved at once, because later calls may overwrite errno; it is checked only after the limit
    // has been restored.
    const int full = errno;
    beast::error_code ec;
    // The kernel completes the connection from the listen queue, so this succeeds even though the
    // host cannot accept it yet.
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host->port()), ec);
    // The host meets the full table meanwhile (on a loaded machine perhaps not: then it serves at once).
    std::this_thread::sleep_for(milliseconds(200));
    // The descriptors are freed and the limit restored before the checks below, so that a failing
    // check does not leave the process short of descriptors.
    for (int fd : filling) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(full, EMFILE);
    ASSERT_FALSE(ec) << ec.message();
    // Blocks until the host's pause has run out and it has accepted the queued connection.
    auto res = get_on(s, "/", own);
    EXPECT_EQ(res.result(), http::status::ok);
}

TEST_F(BrowserHostTest, CommandsAndEventsOverTheSocket) {
    auto ws = open_ipc(token_offer(), "http://" + own);
    ASSERT_TRUE(ws);
    EXPECT_EQ(call(*ws, {{"id", 1}, {"cmd", "cancel_close"}, {"args", Json::object()}}), Json::parse(R"({"id":1,"ok":null})"));
    auto path = call(*ws, {{"id", 2}, {"cmd", "bridge_log_path"}, {"args", Json::object()}});
    EXPECT_TRUE(path["ok"]["enabled"].is_boolean()) << path;
    // The args are left out here, and the unknown command is still answered under its own id.
    EXPECT_EQ(call(*ws, {{"id", 3}, {"cmd", "nope_cmd"}}), Json::parse(R"({"id":3,"error":"command nope_cmd not found"})"));
    // Window commands get an error in this host, where the page runs in a browser.
    EXPECT_TRUE(call(*ws, {{"id", 4}, {"cmd", "plugin:window|close"}})["error"].is_string());
    for (const char* url : {"file:///etc/passwd", "ftp://example.com/"}) {
        auto r = call(*ws, {{"id", 5}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}});
        EXPECT_TRUE(r["error"].is_string()) << url;
    }
    EXPECT_EQ(call(*ws, {{"id", 6}, {"cmd", "plugin:app|name"}})["ok"], "Zoph Client");

    // Emitted only after the last call(), which would have dropped it for having no id. The next
    // message read is therefore expected to be the event itself.
    ASSERT_TRUE(emit_event("corvale-viewer://shell-test", Json{{"n", 42}}));
    beast::flat_buffer buf;
    ws->read(buf);
    EXPECT_EQ(Json::parse(beast::buffers_to_string(buf.data())),
              Json::parse(R"({"event":"corvale-viewer://shell-test","payload":{"n":42}})"));

    // A message far above the largest real command closes the channel.
    const std::string huge = R"({"id":7,"cmd":"bridge_log","args":{"message":")" + std::string(5u << 20, 'x') + R"("}})";
    beast::error_code ec;
    ws->write(boost::asio::buffer(huge), ec);
    beast::flat_buffer rest;
    // The write may succeed because the data is already in the socket buffers when the host
    // closes; the error then shows up in the read.
    if (!ec) ws->read(rest, ec);
    EXPECT_TRUE(ec);
}

// Pictures from outside, as the page has them: it asks the core, then takes each picture's bytes
// at the path of its own origin the answer names.
struct BrowserHostPictures : BrowserHostTest {
    const std::string big = "\x89PNG\r\n\x1a\n" + std::string(8'000'000, 'p');
    std::unique_ptr<zoph::testing::LocalHttpServer> outside;

    void SetUp() override {
        BrowserHostTest::SetUp();
        outside = std::make_unique<zoph::testing::LocalHttpServer>([this](const zoph::testing::Request&, tcp::socket& s) {
            zoph::testing::respond(s, zoph::testing::simple_response(200, big, "", "image/png"));
        });
        set_resolver_for_tests([](std::string, std::uint16_t) -> boost::asio::awaitable<ResolveAnswer> {
            ResolveAnswer a;
            a.addresses.push_back(boost::asio::ip::make_address("93.184.216.60"));
            co_return a;
        });
        const auto port = outside->port();
        set_pin_route_for_tests([port](const tcp::endpoint&) -> std::optional<tcp::endpoint> {
            return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        });
        picture_fetch_peaks(true);
    }
    void TearDown() override {
        // Whatever is still asked for ends once the server has gone and nothing is held.
        outside.reset();
        until([] { return picture_bytes_held() == 0; });
        set_pin_route_for_tests(nullptr);
        set_resolver_for_tests(nullptr);
        BrowserHostTest::TearDown();
    }
    static void until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(done());
    }
    static Json ask(int id, int n) {
        return {{"id", id}, {"cmd", "bridge_picture"}, {"args", {{"url", "http://pictures.example/" + std::to_string(n) + ".png"}}}};
    }
};

TEST_F(BrowserHostPictures, SixtyFourLargePicturesAllArriveWithinTheBudget) {
    auto ws = open_ipc(token_offer(), "http://" + own);
    ASSERT_TRUE(ws);
    for (int i = 1; i <= 64; ++i) ws->write(boost::asio::buffer(ask(i, i).dump()));
    int whole = 0;
    std::uint64_t most_queued = 0;
    for (int answered = 0; answered < 64; ++answered) {
        beast::flat_buffer buf;
        ws->read(buf);
        const auto answer = Json::parse(beast::buffers_to_string(buf.data()));
        ASSERT_TRUE(answer.contains("ok")) << answer;
        const std::string path = answer["ok"]["url"];
        most_queued = std::max(most_queued, page_channel_counts().queued_bytes);
        http::request<http::empty_body> req{http::verb::get, path, 11};
        req.set(http::field::host, own);
        auto files = connect();
        http::write(files, req);
        http::response_parser<http::string_body> res;
        res.body_limit(16u << 20);
        beast::flat_buffer rb;
        http::read(files, rb, res);
        if (res.get().result() == http::status::ok && res.get().body() == big && res.get()[http::field::content_type] == "image/png")
            ++whole;
        // Handed over once.
        EXPECT_EQ(get(path).result(), http::status::not_found);
    }
    EXPECT_EQ(whole, 64);
    EXPECT_LE(picture_fetch_peaks().held_bytes, kPictureBudgetBytes);
    EXPECT_LT(most_queued, 1u << 20) << "the answers carry no pictures";
    until([] { return picture_bytes_held() == 0; });
}

// A page that asks for 60 pictures and reads nothing: the core holds no more than the budget for
// it, and another page is served meanwhile.
TEST_F(BrowserHostPictures, APageThatReadsNothingHoldsTheCoreWithinItsBounds) {
    auto idle = open_ipc(token_offer(), "http://" + own);
    ASSERT_TRUE(idle);
    for (int i = 1; i <= 60; ++i) idle->write(boost::asio::buffer(ask(i, i).dump()));
    // The budget fills with pictures that page does not take.
    until([] { return picture_bytes_held() + kMaxPictureBytes > kPictureBudgetBytes && picture_fetch_peaks().waiting > 0; });
    auto other = open_ipc(token_offer(), "http://" + own);
    ASSERT_TRUE(other);
    EXPECT_EQ(call(*other, {{"id", 1}, {"cmd", "plugin:app|name"}})["ok"], "Zoph Client");
    EXPECT_LE(picture_fetch_peaks().held_bytes, kPictureBudgetBytes);
    EXPECT_LT(page_channel_counts().queued_bytes, 1u << 20);
}

// A page that stops reading while more than the channel's byte bound is due is let go; the core
// holds nothing for it afterwards, and the next page is served.
TEST_F(BrowserHostTest, APageThatStopsReadingPastTheByteBoundIsLetGo) {
    auto stalled = open_ipc(token_offer(), "http://" + own);
    ASSERT_TRUE(stalled);
    ASSERT_EQ(call(*stalled, {{"id", 1}, {"cmd", "plugin:app|name"}})["ok"], "Zoph Client");
    const Json payload{{"text", std::string(1u << 20, 'e')}};
    const auto let_go = page_channel_counts().let_go;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(emit_event("corvale-viewer://shell-test", payload));
    BrowserHostPictures::until([&] { return page_channel_counts().let_go > let_go; });
    EXPECT_EQ(page_channel_counts().queued_bytes, 0u);
    beast::error_code ec;
    int events = 0;
    while (!ec) {
        beast::flat_buffer buf;
        stalled->read(buf, ec);
        if (!ec) ++events;
    }
    EXPECT_LT(events, 100);
    auto next = open_ipc(token_offer(), "http://" + own);
    ASSERT_TRUE(next);
    EXPECT_EQ(call(*next, {{"id", 2}, {"cmd", "plugin:app|name"}})["ok"], "Zoph Client");
}

// A port someone else holds is said in words, by the host and by the line the process prints.
TEST(BrowserHostPort, APortInUseIsSaidInWords) {
    start_runtime();
    boost::asio::io_context io;
    // Binds and listens at once without address reuse, so the port stays taken until held is
    // destroyed at the end of the test.
    tcp::acceptor held(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), false);
    const auto port = held.local_endpoint().port();
    const std::string words = "Port " + std::to_string(port) + " is already in use; choose another with --port or leave it out.";
    // The file source is never needed, as this host does not get as far as serving.
    BrowserHost second([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(second.start(port), words);
    ::testing::internal::CaptureStderr();
    // Returns at once with exit code 1 because the port cannot be opened. The captured text must
    // be the same sentence with the program name in front.
    EXPECT_EQ(run_browser_host(port), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zoph-client: " + words + "\n");
}
