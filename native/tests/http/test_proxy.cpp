/*
 * Drives the bridge_proxy command end to end: parameters go in as JSON, the command runs as a
 * coroutine on the runtime, and its result is compared with the requests that a local HTTP server
 * recorded. An AllowPrivate object has to live through each test, because the servers listen on
 * loopback and the command needs a registered application state. Where timing matters, a Gate
 * holds the server's handlers so that a test can see which requests are under way together, and it
 * must be released before a held result is awaited.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>

#include "bridge/session/state.hpp"
#include "commands/proxy.hpp"
#include "core/state_registry.hpp"
#include "support/local_http_server.hpp"
#include "options.hpp"
#include "core/runtime.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;
using testing::respond;
using testing::simple_response;

// Scope guard for the process-wide switch. The destructor sets it to false and does not restore an
// earlier value, so two of these must not be nested.
struct AllowPrivate {
    AllowPrivate() {
        set_allow_private_hosts(true);
        auto app = std::make_shared<AppState>();
        app->user_agent = "ZophTest/1.0";
        StateRegistry::instance().manage(app);
    }
    ~AllowPrivate() { set_allow_private_hosts(false); }
};

// Returns while the exchange is still running, which lets a test hold several requests at once;
// proxy() is the form that waits.
std::future<CommandResult> start_proxy(Json params) {
    start_runtime();
    return asio::co_spawn(runtime(), commands::bridge_proxy(Args("bridge_proxy", Json{{"params", std::move(params)}})),
                          asio::use_future);
}
CommandResult proxy(Json params) { return start_proxy(std::move(params)).get(); }

std::string header(const testing::Request& r, const char* name) {
    auto it = r.find(name);
    return it == r.end() ? "<none>" : std::string(it->value());
}

// Sends back the method as it arrived, so the parsed reply shows what was really sent. The /empty
// path gives a good status without a body, to exercise parsing of nothing.
void echo(const testing::Request& req, asio::ip::tcp::socket& s) {
    if (req.target() == "/empty") return respond(s, simple_response(200, "", "", "application/llsd+xml"));
    respond(s, simple_response(200, "<llsd><map><key>method</key><string>" + std::string(req.method_string()) +
                                        "</string></map></llsd>",
                               "", "application/llsd+xml"));
}

TEST(BridgeProxy, ReadsItsParametersAndAnswersTheExchange) {
    AllowPrivate allow;
    testing::LocalHttpServer server(echo);
    EXPECT_EQ(proxy(Json::object()).error, "url required");
    // rfind from position 0 can match only at the front, so this compares the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(proxy({{"url", 5.5}, {"method", "GET"}}).error.rfind("Proxy HTTP error: ", 0), 0u);
    // Off just for the two refusals; the exchanges that follow go to loopback and need it on
    // again.
    set_allow_private_hosts(false);
    EXPECT_EQ(proxy({{"url", "ftp://example.com/x"}}).error, "Proxy target refused: scheme not allowed: ftp");
    EXPECT_EQ(proxy({{"url", server.url("/x")}}).error, "Proxy target refused: target is a private/loopback address: 127.0.0.1");
    set_allow_private_hosts(true);

    // One call covers several conversions: put is sent as PUT, its body is dropped so requestBytes
    // is 0, and the session id loses its outer spaces. The port is reduced to 16 bits: 70000 -
    // 65536 = 4464.
    auto put = proxy({{"url", server.url("/x")}, {"method", "put"}, {"body", "<x/>"}, {"udpListenPort", 70000},
                      {"agentSessionId", "  abc  "}, {"parseLlsd", true}});
    ASSERT_TRUE(put.ok) << put.error;
    EXPECT_EQ(put.value["status"], 200);
    EXPECT_EQ(put.value["requestBytes"], 0);
    EXPECT_EQ(put.value["udpListenPort"], 4464);
    EXPECT_EQ(put.value["parsed"], (Json{{"method", "PUT"}}));
    EXPECT_EQ(put.value["simPinnedIp"], "");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body(), "");
    EXPECT_EQ(header(reqs[0], "Content-Type"), "application/llsd+xml");
    EXPECT_EQ(header(reqs[0], "X-SecondLife-Session-ID"), "abc");
    EXPECT_EQ(header(reqs[0], "X-SecondLife-UDP-Listen-Port"), "4464");

    // preCircuit wins over the given port: 9000 is reported as 0 and the header is left out. The
    // body is built with an explicit length of 8, since a plain literal would end at the NUL after
    // "bin".
    auto pre = proxy({{"url", server.url("/empty")}, {"udpListenPort", 9000}, {"preCircuit", true}, {"parseLlsd", true},
                      {"body", std::string("bin\0ary\xff", 8)}});
    ASSERT_TRUE(pre.ok) << pre.error;
    EXPECT_EQ(pre.value["udpListenPort"], 0);
    EXPECT_EQ(pre.value["parsed"], Json::object());
    EXPECT_EQ(pre.value["requestBytes"], 8);
    reqs = server.requests();
    EXPECT_EQ(header(reqs.back(), "X-SecondLife-UDP-Listen-Port"), "<none>");
    EXPECT_EQ(reqs.back().body(), std::string("bin\0ary\xff", 8));  // bodies travel byte for byte
}

TEST(BridgeProxy, RefusesHeaderInjectionFromThePage) {
    AllowPrivate allow;
    testing::LocalHttpServer server(echo);
    // A line break inside a value would end this header and begin another one, so the value is
    // refused as a whole and not cut. A lone LF, tried next, counts as well.
    auto r = proxy({{"url", server.url("/x")}, {"agentSessionId", "a\r\nX-Evil: 1"}});
    EXPECT_EQ(r.error, "Proxy HTTP error: invalid value for header X-SecondLife-Session-ID");
    r = proxy({{"url", server.url("/x")}, {"contentType", "text/plain\nX-Evil: 1"}});
    EXPECT_EQ(r.error, "Proxy HTTP error: invalid value for header Content-Type");
    EXPECT_TRUE(server.requests().empty());
}

// Holds every request until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;
    // Counts the arrival before sleeping, so wait_arrived can see handlers that are still held.
    // The predicate also covers a handler that comes after release(): it finds open set and passes
    // straight through.
    void wait_open() {
        std::unique_lock l(m);
        ++arrived;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    // Returns false if fewer than n have arrived in ms milliseconds, so it can also show that a
    // request is being held back.
    bool wait_arrived(int n, int ms) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

TEST(BridgeProxy, SerialisesEventQueueRequestsOfOneQueueAndSession) {
    AllowPrivate allow;
    Gate gate;
    testing::LocalHttpServer server([&](const testing::Request&, asio::ip::tcp::socket& s) {
        gate.wait_open();
        respond(s, simple_response(200, "<llsd><map /></llsd>"));
    });
    const std::string poll = "<llsd><map><key>ack</key><undef /><key>done</key><boolean>false</boolean></map></llsd>";
    const std::string sign_off = "<llsd><map><key>ack</key><undef /><key>done</key><boolean>true</boolean></map></llsd>";
    auto a = start_proxy({{"url", server.url("/eq")}, {"body", poll}, {"agentSessionId", "s1"}});
    auto b = start_proxy({{"url", server.url("/eq")}, {"body", sign_off}, {"agentSessionId", "s1"}});
    auto c = start_proxy({{"url", server.url("/eq")}, {"body", poll}, {"agentSessionId", "s2"}});
    ASSERT_TRUE(gate.wait_arrived(2, 5000));  // one of s1 and the one of s2
    EXPECT_FALSE(gate.wait_arrived(3, 300));  // the second of s1 waits for the first
    // The first s1 request can now end, which lets the second one go out; it finds the gate open,
    // so three requests are recorded in the end.
    gate.release();
    EXPECT_TRUE(a.get().ok);
    EXPECT_TRUE(b.get().ok);
    EXPECT_TRUE(c.get().ok);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(BridgeProxy, ClampsTheTimeLimit) {
    AllowPrivate allow;
    Gate gate;
    testing::LocalHttpServer server([&](const testing::Request&, asio::ip::tcp::socket& s) {
        gate.wait_open();
        respond(s, simple_response(200, "late"));
    });
    // 3 s is raised to 10 s, so a server that answers after the gate opens is still heard.
    auto r = start_proxy({{"url", server.url("/slow")}, {"timeoutSec", 3}});
    // Makes sure that the request is held in the handler before the gate opens; otherwise the
    // reply might never have been delayed at all.
    ASSERT_TRUE(gate.wait_arrived(1, 5000));
    gate.release();
    auto answer = r.get();
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value["body"], "late");
}

}  // namespace
}  // namespace zoph
