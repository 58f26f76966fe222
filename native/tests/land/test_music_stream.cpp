// The parcel music stream: its address judged in the core before anything is fetched (this
// machine and its networks refused, as written and as names resolve, unless private hosts are
// allowed), then fetched by the core's relay through the guard and handed to the page on a
// loopback address. A redirect to this machine and a name that turns to it later never reach it.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "bridge/http/guard.hpp"
#include "bridge/http/stream_relay.hpp"
#include "bridge/session/logout.hpp"
#include "bridge/session/state.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "options.hpp"
#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;
using testing::LocalHttpServer;
using testing::respond;
using testing::simple_response;

CommandResult open_stream(const std::string& url) {
    start_runtime();
    std::promise<CommandResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatch_command("sl_parcel_music_open", Json{{"url", url}}, [&p](const CommandResult& r) { p.set_value(r); }));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << url;
    return f.get();
}

constexpr const char* kPageOrigin = "zoph://app";

asio::ip::tcp::endpoint relay_endpoint() {
    const std::string origin = stream_relay_origin();
    return {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)))};
}

struct PlayerRequest {
    std::string host;                  // empty: the relay's own
    std::string origin = kPageOrigin;  // empty: no Origin header
    std::string method = "GET";
};

// What the page's player gets from the relay: the raw answer, read to its end.
std::string player_get(const std::string& source, const PlayerRequest& how = {}) {
    const std::string origin = stream_relay_origin();
    EXPECT_TRUE(source.starts_with(origin)) << source;
    const std::string target = source.substr(origin.size());
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(relay_endpoint(), ec);
    if (ec) return "connect failed";
    const std::string host = how.host.empty() ? origin.substr(7) : how.host;
    const std::string origin_line = how.origin.empty() ? "" : "Origin: " + how.origin + "\r\n";
    asio::write(s, asio::buffer(how.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + origin_line +
                                "Range: bytes=0-\r\n\r\n"),
                ec);
    std::string out;
    char buf[4096];
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

struct MusicStream : ::testing::Test {
    std::map<std::string, std::vector<std::string>> dns{{"radio.example", {"93.184.216.40"}},
                                                        {"lan-radio.example", {"93.184.216.41", "192.168.1.9"}},
                                                        {"nas.example", {"10.0.0.7"}},
                                                        {"localhost", {"127.0.0.1"}}};
    // Names that answer a public address for their first `public_answers` lookups, then this machine.
    std::map<std::string, int> rebinding;
    std::map<std::string, int> lookups;
    std::mutex mutex;

    void SetUp() override {
        start_runtime();
        auto app = std::make_shared<AppState>();
        app->user_agent = "ZophTest/1.0";
        StateRegistry::instance().manage(app);
        session.emplace();  // streams play for a live session only
        set_allow_private_hosts(false);
        ASSERT_TRUE(start_stream_relay());
        set_stream_relay_page_origins({kPageOrigin});
        set_resolver_for_tests([this](std::string host, std::uint16_t) -> asio::awaitable<ResolveAnswer> {
            ResolveAnswer a;
            std::vector<std::string> answer;
            {
                std::lock_guard lock(mutex);
                const int n = ++lookups[host];
                if (auto r = rebinding.find(host); r != rebinding.end()) answer = {n <= r->second ? "93.184.216.50" : "127.0.0.1"};
                else if (auto it = dns.find(host); it != dns.end()) answer = it->second;
            }
            if (answer.empty()) a.error = "no such host";
            for (const auto& s : answer) a.addresses.push_back(asio::ip::make_address(s));
            co_return a;
        });
    }
    void TearDown() override {
        set_resolver_for_tests(nullptr);
        set_pin_route_for_tests(nullptr);
        session.reset();
        set_allow_private_hosts(false);
    }
    std::optional<testing::LiveSession> session;
};

TEST_F(MusicStream, PrivateAddressesAreRefusedUnlessAllowed) {
    const struct {
        const char* url;
        bool plays;
        bool plays_when_allowed;
    } rows[] = {
        {" http://radio.example:8000/stream ", true, true},
        {"https://93.184.216.5/live.mp3", true, true},
        {"http://[2606:2800::5]/live", true, true},
        {"https://203.0.113.5/live.mp3", false, true},  // documentation ranges reach no one
        {"http://[2001:db8::5]/live", false, true},
        {"http://10.1.2.3/music.mp3", false, true},
        {"http://127.0.0.1:8000/music.mp3", false, true},
        {"http://192.168.0.10/music.mp3", false, true},
        {"http://169.254.169.254/latest", false, true},
        {"http://[::1]/music.mp3", false, true},
        {"http://[::ffff:10.0.0.1]/music.mp3", false, true},
        {"http://2130706433/music.mp3", false, true},
        {"http://localhost:8000/music.mp3", false, true},
        {"http://nas.example/music.mp3", false, true},
        {"http://lan-radio.example/music.mp3", false, true},
        {"http://unknown.example/music.mp3", false, false},
        {"ftp://radio.example/music.mp3", false, false},
        {"file:///etc/passwd", false, false},
        {"", false, false},
        {"not a url", false, false},
    };
    for (bool allowed : {false, true}) {
        set_allow_private_hosts(allowed);
        for (const auto& row : rows) {
            const auto r = open_stream(row.url);
            EXPECT_EQ(r.ok, allowed ? row.plays_when_allowed : row.plays) << row.url << (allowed ? " (allowed): " : ": ") << r.error;
            if (r.ok) {
                std::string trimmed = row.url;
                trimmed.erase(0, trimmed.find_first_not_of(' '));
                trimmed.erase(trimmed.find_last_not_of(' ') + 1);
                EXPECT_EQ(r.value["url"], trimmed);
                EXPECT_TRUE(r.value["source"].get<std::string>().starts_with(stream_relay_origin() + "/stream/")) << r.value;
            } else {
                EXPECT_FALSE(r.error.empty()) << row.url;
            }
        }
    }
}

TEST_F(MusicStream, TheRelayPlaysAPublicStreamAndNeverReachesThisMachine) {
    // A service of this machine that a landowner would like the residents' clients to call.
    LocalHttpServer local([](const testing::Request&, asio::ip::tcp::socket& s) {
        respond(s, simple_response(200, "private", "", "audio/mpeg"));
    });
    const std::string local_port = std::to_string(local.port());
    // A stand-in for the public stream servers, which the guard's pinned addresses lead to.
    const std::string music = "ID3\x03music bytes of a public stream";
    LocalHttpServer outside([&](const testing::Request& req, asio::ip::tcp::socket& s) {
        const std::string target(req.target());
        if (target == "/to-loopback") return respond(s, simple_response(302, "", "Location: http://127.0.0.1:" + local_port + "/admin\r\n"));
        if (target == "/to-localhost") return respond(s, simple_response(302, "", "Location: http://localhost:" + local_port + "/admin\r\n"));
        if (target == "/missing") return respond(s, simple_response(404, "gone"));
        respond(s, simple_response(200, music, "", "audio/mpeg"));
    });
    set_pin_route_for_tests([&](const asio::ip::tcp::endpoint& pinned) -> std::optional<asio::ip::tcp::endpoint> {
        if (pinned.address().to_string().starts_with("93.184.216."))
            return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), outside.port());
        return std::nullopt;
    });
    // Public through the check and the fetch, this machine afterwards (a player resolving the
    // name again would land on the local service's port).
    rebinding["late-flip.example"] = 2;
    // Public for the check, this machine when the stream is fetched.
    rebinding["flip.example"] = 1;

    const struct {
        std::string url;
        bool plays;
    } rows[] = {
        {"http://radio.example/live.mp3", true},
        {"http://late-flip.example:" + local_port + "/admin", true},
        {"http://radio.example/to-loopback", false},
        {"http://radio.example/to-localhost", false},
        {"http://flip.example:" + local_port + "/admin", false},
        {"http://radio.example/missing", false},
    };
    for (const auto& row : rows) {
        auto opened = open_stream(row.url);
        ASSERT_TRUE(opened.ok) << row.url << ": " << opened.error;
        const std::string source = opened.value["source"];
        const std::string answer = player_get(source);
        if (row.plays) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << row.url << ": " << answer;
            EXPECT_NE(answer.find("Content-Type: audio/mpeg\r\n"), std::string::npos) << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + music)) << answer;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << row.url << ": " << answer;
            EXPECT_EQ(answer.find("private"), std::string::npos);
        }
    }
    EXPECT_TRUE(local.requests().empty()) << local.requests().size() << " requests reached this machine";

    // Only the page, at its own address and origin, asking with GET for a registered token of
    // the session, is answered.
    const std::string source = open_stream("http://radio.example/live.mp3").value["source"];
    const struct {
        const char* what;
        std::string source;
        PlayerRequest how;
        const char* answer;
    } asks[] = {
        {"another host name", source, {.host = "rebound.example:" + stream_relay_origin().substr(17)}, "HTTP/1.1 403 "},
        {"a foreign origin", source, {.origin = "http://127.0.0.1:9"}, "HTTP/1.1 403 "},
        {"a look-alike origin", source, {.origin = "zoph://app.example"}, "HTTP/1.1 403 "},
        {"no origin", source, {.origin = ""}, "HTTP/1.1 403 "},
        {"a POST", source, {.method = "POST"}, "HTTP/1.1 405 "},
        {"an unknown token", source.substr(0, source.size() - 4) + "0000", {}, "HTTP/1.1 404 "},
        {"the page", source, {}, "HTTP/1.1 200 OK"},
    };
    for (const auto& ask : asks) {
        const std::string answer = player_get(ask.source, ask.how);
        EXPECT_TRUE(answer.starts_with(ask.answer)) << ask.what << ": " << answer;
        if (answer.starts_with("HTTP/1.1 200")) {
            EXPECT_NE(answer.find("Access-Control-Allow-Origin: zoph://app\r\n"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer.find(music), std::string::npos) << ask.what;
        }
    }

    // The session's end ends its streams.
    auto app = StateRegistry::instance().get<AppState>();
    ASSERT_TRUE(app);
    forget_login(*app);
    EXPECT_TRUE(player_get(source).starts_with("HTTP/1.1 404 ")) << "a token after logout";
}

// Connections that never ask for anything cannot crowd the page out: the relay holds a bounded
// number, letting the oldest idle ones go, and the page's request is still served.
TEST_F(MusicStream, IdleConnectionsAreBoundedAndThePageIsStillServed) {
    const std::string music = "ID3\x03bytes";
    LocalHttpServer outside([&](const testing::Request&, asio::ip::tcp::socket& s) {
        respond(s, simple_response(200, music, "", "audio/mpeg"));
    });
    set_pin_route_for_tests([&](const asio::ip::tcp::endpoint&) -> std::optional<asio::ip::tcp::endpoint> {
        return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), outside.port());
    });
    const std::string source = open_stream("http://radio.example/live.mp3").value["source"];

    constexpr int kIdle = 200;
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.emplace_back(io);
        boost::system::error_code ec;
        idle.back().connect(relay_endpoint(), ec);
        ASSERT_FALSE(ec) << i << ": " << ec.message();
        asio::write(idle.back(), asio::buffer(std::string("GET /stream/")), ec);  // and nothing more
    }
    const std::string answer = player_get(source);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with(music)) << answer;

    // The relay has closed all but a bounded number of the idle connections (well before its
    // 10-second wait for a request would close them all). One more than the bound may still be
    // open: the connection the relay has just accepted, before it lets the oldest go.
    auto closed = [&] {
        int n = 0;
        for (auto& s : idle) {
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) ++n;  // readable with nothing sent: the relay closed it
        }
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    const int kAtLeastClosed = kIdle - static_cast<int>(kMaxRelayConnections) - 1;
    while (closed() < kAtLeastClosed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(closed(), kAtLeastClosed);
}

// Streams belong to the session: none is given without one, and however the session ends (a
// kick, the region's own logout, a lost connection) its streams end at once, the one playing
// included, and the next asked is refused.
class MusicStreamSession : public GridSessionTest {
protected:
    void SetUp() override {
        GridSessionTest::SetUp();
        app->user_agent = "ZophTest/1.0";
        ASSERT_TRUE(start_stream_relay());
        set_stream_relay_page_origins({kPageOrigin});
    }
};

TEST_F(MusicStreamSession, StreamsEndWithTheSessionHoweverItEnds) {
    // A stream that goes on for as long as anyone listens (the server's end cuts it too).
    LocalHttpServer radio([](const testing::Request&, asio::ip::tcp::socket& s) {
        testing::write_raw(s, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nConnection: close\r\n\r\n");
        boost::system::error_code ec;
        while (!ec) {
            asio::write(s, asio::buffer(std::string("ID3\x03 a few bytes of music")), ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string url = radio.url("/live.mp3");
    auto open = [&] { return call("sl_parcel_music_open", Json{{"url", url}}); };
    {
        const auto refused = open();
        EXPECT_FALSE(refused.ok) << "a stream asked without a session";
        EXPECT_EQ(refused.error, "No active session");
    }

    const struct {
        const char* how;
        const char* control;  // the grid's control line, or none: the region falls silent
        const char* kind;
    } rows[] = {
        {"a kick", "kick Bye now", "kicked"},
        {"the region's own logout", "logout", "logged-out"},
        {"a lost connection", nullptr, "lost"},
    };
    int code = 5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        testing::EventLog events;
        auto started = start_session_of("7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f", Json::object(), ++code);
        ASSERT_TRUE(started.ok) << started.error;
        const auto opened = open();
        ASSERT_TRUE(opened.ok) << opened.error;
        const std::string source = opened.value["source"];

        // The page's player, playing.
        asio::io_context io;
        asio::ip::tcp::socket player(io);
        player.connect(relay_endpoint());
        const std::string origin = stream_relay_origin();
        asio::write(player, asio::buffer("GET " + source.substr(origin.size()) + " HTTP/1.1\r\nHost: " + origin.substr(7) +
                                         "\r\nOrigin: " + kPageOrigin + "\r\n\r\n"));
        std::string heard(64, '\0');
        heard.resize(player.read_some(asio::buffer(heard)));
        EXPECT_TRUE(heard.starts_with("HTTP/1.1 200 OK")) << heard;

        if (row.control) {
            ASSERT_TRUE(sim->control(row.control));
        } else {
            sim->set_silent(true);
            for (int i = 0; i < 300 && events.wait_for("session-lost", 0).is_null(); ++i) {
                clock->advance(1000);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        const Json lost = events.wait_for("session-lost");
        ASSERT_FALSE(lost.is_null());
        EXPECT_EQ(lost["kind"], row.kind);
        // The playing stream ends within a second.
        pollfd p{player.native_handle(), POLLIN, 0};
        bool ended = false;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
             !ended && std::chrono::steady_clock::now() < until;) {
            if (::poll(&p, 1, 100) != 1) continue;
            char buf[4096];
            boost::system::error_code ec;
            player.read_some(asio::buffer(buf), ec);
            ended = ec.failed();
        }
        EXPECT_TRUE(ended) << "the playing stream went on";
        EXPECT_TRUE(player_get(source).starts_with("HTTP/1.1 404 ")) << "its address answers nothing";
        EXPECT_EQ(open().error, "No active session") << "no new stream for the session that ended";

        for (auto& c : app->take_all_circuits()) {
            shutdown_circuit(c);
            c->wait_stopped();
        }
        sim->set_silent(false);
    }
}

}  // namespace
}  // namespace zoph
