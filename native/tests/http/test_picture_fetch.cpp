// Pictures the page shows from outside, fetched by the core through the guard: only raster
// pictures pass, a redirect to this machine or an address of it is refused, and nothing of it is
// ever asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/http/guard.hpp"
#include "bridge/http/picture_fetch.hpp"
#include "bridge/util.hpp"
#include "core/runtime.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;
using testing::LocalHttpServer;
using testing::respond;
using testing::simple_response;

// Every outside name resolves to one public address, which is routed to `port` here.
void route_to(std::uint16_t port) {
    set_resolver_for_tests([](std::string, std::uint16_t) -> asio::awaitable<ResolveAnswer> {
        ResolveAnswer a;
        a.addresses.push_back(asio::ip::make_address("93.184.216.60"));
        co_return a;
    });
    // Changes where the connection goes, not what the guard judges, so these tests can use a local
    // server while private targets stay refused.
    set_pin_route_for_tests([port](const asio::ip::tcp::endpoint&) -> std::optional<asio::ip::tcp::endpoint> {
        return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    });
}
// Both hooks are global and outlive the test's server, so a test that called route_to ends with
// this.
void unroute() {
    set_pin_route_for_tests(nullptr);
    set_resolver_for_tests(nullptr);
}

// Blocks the calling thread until the fetch has ended; meant for the test thread, not for a
// coroutine on the runtime.
Outcome<Json> fetch(const std::string& url) {
    start_runtime();
    return asio::co_spawn(runtime(), fetch_picture("ZophTest/1.0", url), asio::use_future).get();
}

TEST(PictureFetch, OnlyRasterPicturesFromOutsideAndNothingOfThisMachine) {
    // Plays a private service on this machine. It would answer with a proper PNG, so a request
    // that slipped past the guard would succeed visibly and also be counted at the end.
    LocalHttpServer local([](const testing::Request&, asio::ip::tcp::socket& s) {
        respond(s, simple_response(200, "\x89PNG\r\n\x1a\nprivate", "", "image/png"));
    });
    const std::string local_port = std::to_string(local.port());
    const std::string png = "\x89PNG\r\n\x1a\n-a-picture";
    // The dash ends the last hex escape; a letter a directly after it would be read as one more
    // hex digit.
    const std::string jpeg = "\xFF\xD8\xFF\xE0-a-photo";
    LocalHttpServer outside([&](const testing::Request& req, asio::ip::tcp::socket& s) {
        const std::string target(req.target());
        if (target == "/pic.png") return respond(s, simple_response(200, png, "", "image/png"));
        // Sent with a generic type but expected as image/jpeg, so the type has to come from the
        // leading bytes.
        if (target == "/loose.jpg") return respond(s, simple_response(200, jpeg, "", "application/octet-stream"));
        if (target == "/page") return respond(s, simple_response(200, "<html></html>", "", "text/html"));
        // Labelled as an image, yet refused: SVG is markup, not a raster picture.
        if (target == "/drawing.svg") return respond(s, simple_response(200, "<svg/>", "", "image/svg+xml"));
        if (target == "/to-loopback")
            return respond(s, simple_response(302, "", "Location: http://127.0.0.1:" + local_port + "/pic.png\r\n"));
        // Announces 8388609 bytes, one more than the limit of 8 * 1024 * 1024, and sends no body.
        // The refusal must therefore rest on the declared length.
        if (target == "/huge") return respond(s, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 8388609\r\nConnection: close\r\n\r\n");
        respond(s, simple_response(404, "gone"));
    });
    set_resolver_for_tests([](std::string host, std::uint16_t) -> asio::awaitable<ResolveAnswer> {
        ResolveAnswer a;
        if (host == "pictures.example") a.addresses.push_back(asio::ip::make_address("93.184.216.60"));
        else a.error = "no such host";
        co_return a;
    });
    set_pin_route_for_tests([&](const asio::ip::tcp::endpoint& pinned) -> std::optional<asio::ip::tcp::endpoint> {
        if (pinned.address().to_string() == "93.184.216.60")
            return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), outside.port());
        return std::nullopt;
    });

    // The second field has two roles: a value starting with image/ is the expected type, anything
    // else the exact error text.
    const struct {
        std::string url;
        std::string type_or_error;
    } rows[] = {
        {"http://pictures.example/pic.png", "image/png"},
        {"http://pictures.example/loose.jpg", "image/jpeg"},
        {"http://pictures.example/page", "picture fetch failed: not a picture"},
        {"http://pictures.example/drawing.svg", "picture fetch failed: not a picture"},
        {"http://pictures.example/missing.jpg", "picture fetch failed: HTTP 404"},
        {"http://pictures.example/huge", "picture fetch failed: Response too large (8388609 bytes, limit 8388608)"},
        {"http://pictures.example/to-loopback", "picture fetch failed: target is a private/loopback address: 127.0.0.1"},
        {"http://127.0.0.1:" + local_port + "/pic.png", "picture fetch failed: target is a private/loopback address: 127.0.0.1"},
        {"http://localhost:" + local_port + "/pic.png", "picture fetch failed: target resolves to localhost"},
        {"file:///etc/passwd", "not a picture address"},
        {"", "not a picture address"},
    };
    for (const auto& row : rows) {
        auto r = fetch(row.url);
        if (row.type_or_error.starts_with("image/")) {
            ASSERT_TRUE(r) << row.url << ": " << r.error;
            EXPECT_EQ((*r)["contentType"], row.type_or_error) << row.url;
            // The page takes the bytes at its own path, once.
            const std::string path = (*r)["url"];
            // Taking a picture also removes it, so the second attempt on the same path has to come
            // back empty.
            auto picture = take_fetched_picture(path);
            ASSERT_TRUE(picture) << path;
            EXPECT_EQ(picture->bytes, row.type_or_error == "image/png" ? png : jpeg) << row.url;
            EXPECT_EQ(picture->content_type, row.type_or_error);
            EXPECT_FALSE(take_fetched_picture(path)) << "handed over twice";
        } else {
            EXPECT_FALSE(r) << row.url;
            EXPECT_EQ(r.error, row.type_or_error) << row.url;
        }
    }
    // The error texts alone would not show whether a request had been sent before the refusal; the
    // private server's own record does.
    EXPECT_TRUE(local.requests().empty()) << local.requests().size() << " requests reached this machine";
    set_pin_route_for_tests(nullptr);
    set_resolver_for_tests(nullptr);
}

// A view that asks for 64 large pictures at once, taking each as it comes: they are fetched a
// few at a time, the bytes held for the page within the budget, and every one arrives whole.
TEST(PictureFetch, ManyLargePicturesAtOnceStayWithinTheBudget) {
    // 8 signature bytes and 8,000,000 more make 8,000,008, just under the limit of 8,388,608 for
    // one picture. All 64 together come to about 512 MB.
    const std::string big = "\x89PNG\r\n\x1a\n" + std::string(8'000'000, 'p');
    std::atomic<int> serving{0}, most{0};
    LocalHttpServer outside([&](const testing::Request&, asio::ip::tcp::socket& s) {
        const int now = ++serving;
        // Raises the maximum without a lock. When another thread changes it first, the failed
        // exchange reloads seen, and the loop ends once the stored value is at least now.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        respond(s, simple_response(200, big, "", "image/png"));
        --serving;
    });
    route_to(outside.port());
    start_runtime();
    picture_fetch_peaks(true);
    std::atomic<int> whole{0}, answered{0};
    std::promise<void> all;
    for (int i = 0; i < 64; ++i)
        asio::co_spawn(runtime(), fetch_picture("ZophTest/1.0", "http://pictures.example/p" + std::to_string(i) + ".png"),
                       [&](std::exception_ptr, Outcome<Json> r) {
                           // The picture is taken as soon as its fetch completes, which gives its
                           // bytes back; the check for zero held bytes at the end relies on this.
                           if (r) {
                               auto picture = take_fetched_picture((*r)["url"].get<std::string>());
                               if (picture && picture->bytes == big) ++whole;
                           }
                           // The increment is atomic, so exactly one callback sees 64. A second
                           // set_value on the promise would throw.
                           if (++answered == 64) all.set_value();
                       });
    // Bounded, so a fetch that is never given its turn fails the test instead of hanging it.
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(whole.load(), 64);
    const PictureFetchPeaks peaks = picture_fetch_peaks();
    EXPECT_LE(peaks.held_bytes, kPictureBudgetBytes);
    EXPECT_LE(peaks.in_flight, kPictureFetchesInFlight);
    // Measured by the server rather than reported by the fetcher. All 64 URLs name one host, so
    // the per-host limit applies to the whole batch.
    EXPECT_LE(most.load(), static_cast<int>(kPictureFetchesPerHost));
    // With 64 asked for at once and at most kPictureFetchesInFlight running, the rest must have
    // been waiting at some moment.
    EXPECT_GE(peaks.waiting, 64 - kPictureFetchesInFlight);
    EXPECT_EQ(picture_bytes_held(), 0u);
    unroute();
}

// A server that trickles its pictures holds only its own host's turns, and each of its fetches
// ends in words once it has sent too little for a while: a picture from elsewhere, asked after
// eight of its, comes at once.
TEST(PictureFetch, ASlowServerStallsNoOtherPicture) {
    std::atomic<bool> stop{false};
    LocalHttpServer outside([&](const testing::Request& req, asio::ip::tcp::socket& s) {
        // Both names lead to this one server, so the Host header decides which behaviour a request
        // gets.
        if (req[boost::beast::http::field::host] == "pictures.example")
            return respond(s, simple_response(200, "\x89PNG\r\n\x1a\nnormal", "", "image/png"));
        testing::write_raw(s, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n");
        boost::system::error_code ec;
        // Ends when the test sets stop or when the client has closed the connection and the write
        // fails.
        while (!stop && !ec) {
            asio::write(s, asio::buffer("p", 1), ec);  // a byte a second
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        respond(s, "");  // cut off
    });
    route_to(outside.port());
    start_runtime();
    std::vector<std::future<Outcome<Json>>> slow;
    // Asked for first, so the slow host already has more fetches pending than it may run when the
    // normal picture is requested.
    for (int i = 0; i < 8; ++i)
        slow.push_back(asio::co_spawn(runtime(), fetch_picture("ZophTest/1.0", "http://slow.example/" + std::to_string(i)),
                                      asio::use_future));
    auto normal = fetch("http://pictures.example/normal.png");
    ASSERT_TRUE(normal) << normal.error;
    EXPECT_TRUE(take_fetched_picture((*normal)["url"].get<std::string>()));
    // A zero wait just polls. If a slow fetch had already ended, the normal picture might merely
    // have been given its place.
    for (auto& f : slow) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "a slow one ended before";
    // The slow host's first turns end in words; then the server goes, and the rest end at once.
    const auto ended = [&] {
        // Polls instead of calling get(), which would use up the futures that are read further
        // down.
        return std::count_if(slow.begin(), slow.end(),
                             [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    };
    while (ended() < static_cast<long>(kPictureFetchesPerHost)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set only after a full round of the slow host's turns has ended, so those fetches failed for
    // their low speed and not because the server cut them off.
    stop = true;
    // Built from the same constants the fetcher uses, so changing a threshold does not break the
    // comparison.
    const std::string too_slow = "picture fetch failed: the server sent less than " + std::to_string(kPictureLowSpeedBytes) +
                                 " bytes a second for " + std::to_string(kPictureLowSpeedTime.count()) + " seconds";
    std::size_t in_words = 0;
    for (auto& f : slow) {
        auto r = f.get();
        EXPECT_FALSE(r);
        // The later fetches may fail through the cut connection, so just the common prefix is
        // required of them.
        EXPECT_TRUE(r.error.starts_with("picture fetch failed: ")) << r.error;
        if (r.error == too_slow) ++in_words;
    }
    // A lower bound, because further fetches may also run into the speed limit before the server
    // stops.
    EXPECT_GE(in_words, kPictureFetchesPerHost);
    unroute();
}

}  // namespace
}  // namespace zoph
