/*
 * Drives the HTTP executor against a local server and checks what it sends, follows, decodes and
 * refuses. The server's handler picks a canned answer by path, some of them deliberately broken,
 * and the server records requests so that tests can also prove that nothing was sent. Since the
 * server is on loopback, tests that need to reach it switch private hosts on for their duration;
 * the guard test at the end leaves the switch off on purpose.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/http/guard.hpp"
#include "bridge/http/http.hpp"
#include "support/local_http_server.hpp"
#include "options.hpp"
#include "core/runtime.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;
using testing::LocalHttpServer;
using testing::Request;
using testing::respond;
using testing::simple_response;

// Bridges the coroutine API to plain test code by waiting on a future, so it must be called from
// the test's thread and not from a runtime handler, where the wait could block the work it waits
// for.
template <class T>
T run(asio::awaitable<T> a) {
    start_runtime();
    return asio::co_spawn(runtime(), std::move(a), asio::use_future).get();
}

// Scoped because a failing ASSERT returns from the test early, and the switch must still be reset.
// It resets to off rather than to the earlier value, so it does not nest.
struct AllowPrivate {
    AllowPrivate() { set_allow_private_hosts(true); }
    ~AllowPrivate() { set_allow_private_hosts(false); }
};

// The content type is set for each method, GET included, so that tests can show it is left out
// when no body is sent. The method is passed on as written, which lets tests try lower case and
// nonsense.
HttpRequest request(std::string method, std::string url, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    r.content_type = "application/llsd+xml";
    r.user_agent = "ZophTest/1.0";
    r.timeout = std::chrono::seconds(10);
    return r;
}

// The marker keeps a missing header apart from one that is present but empty.
std::string header(const Request& r, std::string_view name) {
    auto it = r.find(boost::beast::string_view(name.data(), name.size()));
    return it == r.end() ? std::string("<none>") : std::string(it->value());
}

// Unsigned, because values above 0x7f in a braced list would be a narrowing error where char is
// signed.
const unsigned char kGzipHello[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48,
                                    0xcd, 0xc9, 0xc9, 0x57, 0x48, 0xaf, 0xca, 0x2c, 0x50, 0x28, 0xcf, 0x2f,
                                    0xca, 0x49, 0x01, 0x00, 0x6b, 0x7d, 0xe8, 0xb7, 0x10, 0x00, 0x00, 0x00};

// A path that is not listed ends in a 500, so a mistyped URL or a wrongly resolved redirect shows
// up as a failure.
void serve(const Request& req, asio::ip::tcp::socket& s) {
    const std::string target(req.target());
    if (target == "/ok") return respond(s, simple_response(200, "fine", "", "application/llsd+xml"));
    if (target == "/missing") return respond(s, simple_response(404, "gone"));
    if (target == "/echo")
        return respond(s, simple_response(200, std::string(req.method_string()) + " " + req.body()));
    // A relative target without a slash: resolved against /post302 it becomes /echo.
    if (target == "/post302") return respond(s, simple_response(302, "", "Location: echo\r\n"));
    if (target.starts_with("/hop/")) {
        // "/hop/" is five characters long, so the rest is the number. Each answer points to the
        // next one and the chain has no end; the client's limit has to stop it.
        int n = std::stoi(target.substr(5));
        return respond(s, simple_response(301, "moved", "Location: /hop/" + std::to_string(n + 1) + "\r\n"));
    }
    if (target == "/badlocation") return respond(s, simple_response(302, "x", "Location: /caf\xc3\xa9\r\n"));
    if (target == "/gzip") {
        // The length is given explicitly because the data contains zero bytes, which would cut off
        // a C string.
        std::string body(reinterpret_cast<const char*>(kGzipHello), sizeof kGzipHello);
        return respond(s, simple_response(200, body, "Content-Encoding: gzip\r\n"));
    }
    // Announces 64 * 1024 * 1024 + 1 bytes, one over the limit, but sends three, so the refusal
    // has to rest on the header.
    if (target == "/announced-big")
        return respond(s, "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\nConnection: close\r\n\r\nabc");
    if (target == "/chunked-big") {
        testing::write_raw(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        const std::string chunk(1 << 20, 'a');
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        boost::system::error_code ec;
        // 64 chunks of 1 MiB reach the limit of 67108864 exactly and the 65th passes it. A write
        // error ends the loop, since the client may hang up early. The temporary string is fine
        // because the write is synchronous.
        for (int i = 0; i < 65 && !ec; ++i) asio::write(s, asio::buffer(size_line + chunk + "\r\n"), ec);
        testing::write_raw(s, "0\r\n\r\n");
        return testing::wait_for_close(s);
    }
    if (target == "/stall") {
        // Promises 100 bytes and sends 7, so the client has its headers but keeps waiting for the
        // body.
        testing::write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        return testing::wait_for_close(s);
    }
    // The literals are split because a hex escape takes every hex digit that follows: without the
    // gap, the b and the a would become part of the escapes.
    if (target == "/badutf8") return respond(s, simple_response(200, "a\xff" "b", "", "text/pl\x7f" "ain"));
    if (target == "/to-loopback-name")
        return respond(s, simple_response(302, "", "Location: http://localhost/x\r\n"));
    respond(s, simple_response(500, "unexpected"));
}

TEST(HttpExecutor, AnswersStatusesBodiesAndCounters) {
    AllowPrivate allow;
    LocalHttpServer server(serve);
    // The byte counters are shared by the process, so tests compare differences. The 4 expected
    // below is the length of "fine"; headers are not counted.
    const auto received0 = HTTP_BYTES_IN.load();
    auto r = run(execute_http_request(request("get", server.url("/ok"))));
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "fine");
    EXPECT_EQ(r->content_type, "application/llsd+xml");
    EXPECT_EQ(r->redirects, 0u);
    EXPECT_EQ(HTTP_BYTES_IN.load() - received0, 4u);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(header(reqs[0], "Accept"), "application/llsd+xml, application/xml");
    EXPECT_EQ(header(reqs[0], "User-Agent"), "ZophTest/1.0");

    // An error status is still an answer: the result is true and carries the 404 with its body.
    auto missing = run(execute_http_request(request("GET", server.url("/missing"))));
    ASSERT_TRUE(missing) << missing.error;
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "gone");
}

// An empty or malformed method falls back to GET, and GET drops the body. The outgoing counter
// therefore grows by 4, the length of "<x/>", for the first three rows and by 0 for the rest.
TEST(HttpExecutor, SendsBodiesOnlyForPostPutPatch) {
    AllowPrivate allow;
    LocalHttpServer server(serve);
    struct Case {
        const char* method;
        const char* answer;
        bool counts;
    } cases[] = {
        {"patch", "PATCH <x/>", true}, {"put", "PUT <x/>", true}, {"POST", "POST <x/>", true},
        {"GET", "GET ", false},        {"", "GET ", false},      {"BAD METHOD", "GET ", false},
    };
    for (const auto& c : cases) {
        const auto sent0 = HTTP_BYTES_OUT.load();
        auto r = run(execute_http_request(request(c.method, server.url("/echo"), "<x/>")));
        ASSERT_TRUE(r) << c.method << ": " << r.error;
        EXPECT_EQ(r->body, c.answer) << c.method;
        EXPECT_EQ(HTTP_BYTES_OUT.load() - sent0, c.counts ? 4u : 0u) << c.method;
    }
    for (const auto& req : server.requests()) {
        if (req.method() == boost::beast::http::verb::get) {
            EXPECT_EQ(header(req, "Content-Type"), "<none>");
        }
    }
}

TEST(HttpExecutor, FollowsRedirectsByHandWithinTheLimit) {
    AllowPrivate allow;
    LocalHttpServer server(serve);
    auto post = run(execute_http_request(request("POST", server.url("/post302"), "<llsd/>")));
    ASSERT_TRUE(post) << post.error;
    EXPECT_EQ(post->body, "POST <llsd/>");  // a 302 keeps method and body
    EXPECT_EQ(post->redirects, 1u);
    EXPECT_EQ(post->url, server.url("/echo"));

    // Six redirects are followed, from /hop/0 to /hop/6; the seventh 301 is handed back as the
    // answer instead of an error.
    auto hops = run(execute_http_request(request("GET", server.url("/hop/0"))));
    ASSERT_TRUE(hops) << hops.error;
    EXPECT_EQ(hops->status, 301);
    EXPECT_EQ(hops->redirects, 6u);
    EXPECT_EQ(hops->url, server.url("/hop/6"));

    // The Location holds raw non-ASCII bytes and is not followed, so the caller gets the 302
    // itself.
    auto bad = run(execute_http_request(request("GET", server.url("/badlocation"))));
    ASSERT_TRUE(bad) << bad.error;
    EXPECT_EQ(bad->status, 302);
    EXPECT_EQ(bad->redirects, 0u);
}

TEST(HttpExecutor, DecodesGzipAndReplacesInvalidUtf8) {
    AllowPrivate allow;
    LocalHttpServer server(serve);
    auto gz = run(execute_http_request(request("GET", server.url("/gzip"))));
    ASSERT_TRUE(gz) << gz.error;
    EXPECT_EQ(gz->body, "hello gzip world");
    auto bad = run(execute_http_request(request("GET", server.url("/badutf8"))));
    ASSERT_TRUE(bad) << bad.error;
    // The stray 0xff becomes U+FFFD, which is three bytes in UTF-8. The content type contains a
    // control character and is reported as empty.
    EXPECT_EQ(bad->body, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(bad->content_type, "");
}

TEST(HttpExecutor, RefusesOversizedBodies) {
    AllowPrivate allow;
    LocalHttpServer server(serve);
    auto announced = run(execute_http_request(request("GET", server.url("/announced-big"))));
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error, "Response too large (67108865 bytes, limit 67108864)");
    // Without an announced length the size is unknown until the limit is crossed, so this message
    // gives no total.
    auto chunked = run(execute_http_request(request("GET", server.url("/chunked-big"))));
    ASSERT_FALSE(chunked);
    EXPECT_EQ(chunked.error, "Response too large (over 67108864 bytes)");
}

TEST(HttpExecutor, TimeLimitCoversTheBody) {
    AllowPrivate allow;
    LocalHttpServer server(serve);
    // The headers arrive at once, so the 300 ms run out while the body is being read.
    auto req = request("GET", server.url("/stall"));
    req.timeout = std::chrono::milliseconds(300);
    auto r = run(execute_http_request(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error.find("Proxy"), std::string::npos) << r.error;  // a body-read failure has no prefix
    EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;

    // A limit of zero expires before there is a response, and this earlier failure does carry the
    // prefix.
    req.timeout = std::chrono::milliseconds(0);
    auto none = run(execute_http_request(req));
    EXPECT_EQ(none.error, "Proxy timeout");
}

// A line break in a value would let it start a header of its own. Names, values and the content
// type are checked before sending, which the empty request list at the end confirms.
TEST(HttpExecutor, RefusesHeaderInjectionAndPrivateTargets) {
    AllowPrivate allow;
    LocalHttpServer server(serve);
    auto req = request("POST", server.url("/echo"), "x");
    req.headers = {{"X-SecondLife-Session-ID", "abc\r\nX-Evil: 1"}};
    auto r = run(execute_http_request(req));
    EXPECT_EQ(r.error, "Proxy HTTP error: invalid value for header X-SecondLife-Session-ID");
    req.headers = {{"Bad Name", "v"}};
    EXPECT_EQ(run(execute_http_request(req)).error, "Proxy HTTP error: invalid header name");
    req.headers = {};
    req.content_type = "text/plain\nX-Evil: 1";
    EXPECT_EQ(run(execute_http_request(req)).error, "Proxy HTTP error: invalid value for header Content-Type");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpExecutor, GuardAppliesToFirstUrlAndEveryRedirect) {
    LocalHttpServer server(serve);
    // Without the developer switch loopback is refused before anything is sent.
    auto r = run(execute_http_request(request("GET", server.url("/ok"))));
    EXPECT_EQ(r.error, "target is a private/loopback address: 127.0.0.1");
    auto ftp = request("GET", "ftp://example.com/x");
    // Turning off the address check for a request does not open other schemes.
    ftp.block_private_targets = false;
    EXPECT_EQ(run(execute_http_request(ftp)).error, "scheme not allowed: ftp");
    // Login-style requests may go to a private server, but its redirects are still checked.
    auto login = request("GET", server.url("/to-loopback-name"));
    login.block_private_targets = false;
    EXPECT_EQ(run(execute_http_request(login)).error, "target resolves to localhost");
    // The one recorded request is the login one: the first was refused before sending, and its
    // redirect was not followed.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace zoph
