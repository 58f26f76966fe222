#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/session/state.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "shell/browser_host.hpp"
#include "shell/opener.hpp"
#include "core/state_registry.hpp"

using namespace zoph;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

struct BrowserHostTest : ::testing::Test {
    std::unique_ptr<BrowserHost> host;
    boost::asio::io_context io;  // the test's own client side
    std::string own;             // "127.0.0.1:PORT"

    void SetUp() override {
        StateRegistry::instance().clear_for_tests();
        StateRegistry::instance().manage(std::make_shared<AppState>());
        start_runtime();
        host = std::make_unique<BrowserHost>([](std::string_view p) -> std::optional<std::string> {
            if (p == "/index.html") return "<!DOCTYPE html><title>t</title>";
            if (p == "/js/app.js") return "'use strict';";
            return std::nullopt;
        });
        ASSERT_EQ(host->start(0), "");
        own = "127.0.0.1:" + std::to_string(host->port());
    }
    void TearDown() override {
        host.reset();
        StateRegistry::instance().clear_for_tests();
    }

    tcp::socket connect() {
        tcp::socket s(io);
        s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host->port()));
        return s;
    }

    http::response<http::string_body> get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                                          std::optional<std::string> host_header = {}) {
        auto s = connect();
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, host_header.value_or(own));
        for (auto& [k, v] : headers) req.set(k, v);
        http::write(s, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return res;
    }

    std::string cookie() {
        auto res = get("/?token=" + host->token());
        std::string c(res[http::field::set_cookie]);
        return c.substr(0, c.find(';'));
    }

    // Opens /ipc; returns the stream or the refusal's status.
    std::unique_ptr<websocket::stream<tcp::socket>> open_ipc(const std::string& cookie_header, const std::string& origin,
                                                              int* refused = nullptr) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
        ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            if (!cookie_header.empty()) req.set(http::field::cookie, cookie_header);
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        websocket::response_type res;
        beast::error_code ec;
        ws->handshake(res, own, "/ipc", ec);
        if (ec) {
            if (refused) *refused = static_cast<int>(res.result_int());
            return nullptr;
        }
        return ws;
    }

    static Json call(websocket::stream<tcp::socket>& ws, const Json& msg) {
        ws.write(boost::asio::buffer(msg.dump()));
        for (;;) {
            beast::flat_buffer buf;
            ws.read(buf);
            auto got = Json::parse(beast::buffers_to_string(buf.data()));
            if (got.contains("id") && got["id"] == msg["id"]) return got;
        }
    }
};

}  // namespace

TEST_F(BrowserHostTest, TokenIsTradedForCookie) {
    EXPECT_EQ(host->url(), "http://" + own + "/?token=" + host->token());
    EXPECT_EQ(host->token().size(), 64u);

    auto res = get("/?token=" + host->token());
    EXPECT_EQ(res.result(), http::status::see_other);
    EXPECT_EQ(res[http::field::location], "/");
    std::string set_cookie(res[http::field::set_cookie]);
    EXPECT_EQ(set_cookie.rfind(host->cookie_name() + "=", 0), 0u) << set_cookie;
    EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos);
    EXPECT_EQ(set_cookie.find(host->token()), std::string::npos) << "the cookie is not the token";

    auto deep = get("/js/app.js?token=" + host->token() + "&v=2");
    EXPECT_EQ(deep.result(), http::status::see_other);
    EXPECT_EQ(deep[http::field::location], "/js/app.js?v=2");
}

TEST_F(BrowserHostTest, RequestsWithoutTokenOrCookieGetOnly403) {
    const std::string c = cookie();
    struct Row {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> host_header;
        unsigned status;
    };
    const Row rows[] = {
        {"/", {}, {}, 403},
        {"/js/app.js", {}, {}, 403},
        {"/?token=" + std::string(64, '0'), {}, {}, 403},
        {"/?token=", {}, {}, 403},
        {"/", {{"Cookie", host->cookie_name() + "=" + std::string(64, '0')}}, {}, 403},
        {"/", {{"Cookie", "other=1; " + c}}, {}, 200},
        {"/", {{"Cookie", c}}, "localhost:" + std::to_string(host->port()), 200},
        {"/", {{"Cookie", c}}, "evil.example:" + std::to_string(host->port()), 403},
        {"/", {{"Cookie", c}}, "127.0.0.1:1", 403},
        {"/?token=" + host->token(), {}, "evil.example", 403},
        {"/", {{"Cookie", c}, {"Origin", "http://evil.example"}}, {}, 403},
        {"/", {{"Cookie", c}, {"Origin", "http://" + own}}, {}, 200},
        {"/missing.js", {{"Cookie", c}}, {}, 404},
        {"/JS/app.js", {{"Cookie", c}}, {}, 404},
    };
    for (const auto& r : rows) {
        auto res = get(r.target, r.headers, r.host_header);
        EXPECT_EQ(res.result_int(), r.status) << r.target << " host " << r.host_header.value_or(own);
        if (r.status == 403) {
            EXPECT_TRUE(res.body().empty()) << r.target;
            EXPECT_EQ(res.find(http::field::set_cookie), res.end()) << r.target;
        }
    }
}

TEST_F(BrowserHostTest, PageCarriesPolicyAndTypes) {
    const std::string c = cookie();
    auto page = get("/", {{"Cookie", c}});
    EXPECT_EQ(page.body(), "<!DOCTYPE html><title>t</title>");
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    std::string csp(page["Content-Security-Policy"]);
    EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self'", 0), 0u) << csp;
    EXPECT_NE(csp.find("ws://" + own), std::string::npos) << csp;
    auto script = get("/js/app.js", {{"Cookie", c}});
    EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");
    EXPECT_EQ(script["X-Content-Type-Options"], "nosniff");
    auto bridge = get("/__zoph/bridge.js", {{"Cookie", c}});
    EXPECT_EQ(bridge.result(), http::status::ok);
    EXPECT_NE(bridge.body().find("__ZOPH__"), std::string::npos);
}

TEST_F(BrowserHostTest, SocketNeedsCookieAndOwnOrigin) {
    const std::string c = cookie();
    const std::string origin = "http://" + own;
    int status = 0;
    EXPECT_FALSE(open_ipc("", origin, &status));
    EXPECT_EQ(status, 403);
    EXPECT_FALSE(open_ipc(c, "http://evil.example", &status));
    EXPECT_EQ(status, 403);
    EXPECT_FALSE(open_ipc(c, "", &status));
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(open_ipc(c, "http://localhost:" + std::to_string(host->port())));
}

TEST_F(BrowserHostTest, CommandsAndEventsOverTheSocket) {
    auto ws = open_ipc(cookie(), "http://" + own);
    ASSERT_TRUE(ws);
    EXPECT_EQ(call(*ws, {{"id", 1}, {"cmd", "cancel_close"}, {"args", Json::object()}}), Json::parse(R"({"id":1,"ok":null})"));
    auto path = call(*ws, {{"id", 2}, {"cmd", "bridge_log_path"}, {"args", Json::object()}});
    EXPECT_TRUE(path["ok"]["enabled"].is_boolean()) << path;
    EXPECT_EQ(call(*ws, {{"id", 3}, {"cmd", "nope_cmd"}}), Json::parse(R"({"id":3,"error":"command nope_cmd not found"})"));
    EXPECT_TRUE(call(*ws, {{"id", 4}, {"cmd", "plugin:window|close"}})["error"].is_string());
    for (const char* url : {"file:///etc/passwd", "ftp://example.com/"}) {
        auto r = call(*ws, {{"id", 5}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}});
        EXPECT_TRUE(r["error"].is_string()) << url;
    }
    EXPECT_EQ(call(*ws, {{"id", 6}, {"cmd", "plugin:app|name"}})["ok"], "Zoph Client");

    ASSERT_TRUE(emit_event("corvale-viewer://shell-test", Json{{"n", 42}}));
    beast::flat_buffer buf;
    ws->read(buf);
    EXPECT_EQ(Json::parse(beast::buffers_to_string(buf.data())),
              Json::parse(R"({"event":"corvale-viewer://shell-test","payload":{"n":42}})"));
}
