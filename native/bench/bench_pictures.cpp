// Pictures: 64 pictures of 8 MB asked for at once, as a view full of large profile pictures does,
// fetched from a loopback server through the guard and taken by the page as it takes them: the
// counters are how far the process's resident memory rose above where it started while they came
// (and, through the browser host, when the last one was in the page's hands). Each is printed
// beside the figure it replaces: before pictures were bounded until the page had them, the fetch
// alone rose 267-273 MiB (each answer dropped as it came), while a browser host in the same minute
// rose 675-768 MiB and its last picture came after 24-37 s; a page that read nothing held +660 MiB.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "../tests/support/local_http_server.hpp"
#include "bridge/http/guard.hpp"
#include "bridge/http/picture_fetch.hpp"
#include "bridge/session/state.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "shell/browser_host.hpp"

using namespace zoph;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The process's resident memory, in bytes.
double resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

constexpr double kMiB = 1024.0 * 1024.0;

// The highest resident memory while it runs, above where it started.
class RiseSampler {
public:
    RiseSampler() : start_(resident_bytes()), peak_(start_), thread_([this] {
        while (!done_) {
            const double now = resident_bytes();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    double stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_.load() - start_;
    }
    ~RiseSampler() { stop(); }

private:
    double start_;
    std::atomic<double> peak_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// An outside picture server on loopback, every name routed to it.
struct Outside {
    const std::string big = "\x89PNG\r\n\x1a\n" + std::string(8'300'000, 'p');
    std::unique_ptr<testing::LocalHttpServer> server = std::make_unique<testing::LocalHttpServer>(
        [this](const testing::Request&, tcp::socket& s) { testing::respond(s, testing::simple_response(200, big, "", "image/png")); });
    Outside() {
        set_resolver_for_tests([](std::string, std::uint16_t) -> asio::awaitable<ResolveAnswer> {
            ResolveAnswer a;
            a.addresses.push_back(asio::ip::make_address("93.184.216.60"));
            co_return a;
        });
        const auto port = server->port();
        set_pin_route_for_tests([port](const tcp::endpoint&) -> std::optional<tcp::endpoint> {
            return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
        });
        start_runtime();
        picture_fetch_peaks(true);
    }
    // What is still asked for ends once the server has gone and nothing is held.
    ~Outside() {
        server.reset();
        while (picture_bytes_held() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set_pin_route_for_tests(nullptr);
        set_resolver_for_tests(nullptr);
    }
};

void report_peaks(benchmark::State& st) {
    const PictureFetchPeaks peaks = picture_fetch_peaks();
    st.counters["in_flight_peak"] = static_cast<double>(peaks.in_flight);
    st.counters["held_peak_MiB"] = static_cast<double>(peaks.held_bytes) / kMiB;
    st.counters["budget_MiB"] = static_cast<double>(kPictureBudgetBytes) / kMiB;
}

// The fetches alone, each picture taken from the core as soon as its answer comes.
void PicturesSixtyFourLargeAtOnce(benchmark::State& st) {
    Outside outside;
    double rise = 0;
    for (auto _ : st) {
        RiseSampler sampler;
        std::atomic<int> answered{0};
        std::promise<void> all;
        for (int i = 0; i < 64; ++i)
            asio::co_spawn(runtime(), fetch_picture("ZophBench/1.0", "http://pictures.example/" + std::to_string(i)),
                           [&](std::exception_ptr, Outcome<Json> r) {
                               if (r) benchmark::DoNotOptimize(take_fetched_picture((*r)["url"].get<std::string>()));
                               if (++answered == 64) all.set_value();
                           });
        all.get_future().wait();
        rise = std::max(rise, sampler.stop());
    }
    st.counters["rss_rise_MiB"] = rise / kMiB;
    st.counters["was_rss_rise_MiB"] = 273;
    report_peaks(st);
}
BENCHMARK(PicturesSixtyFourLargeAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1);

// A page on the browser host.
struct Page {
    BrowserHost host;
    asio::io_context io;
    std::string own;
    websocket::stream<tcp::socket> ws{io};

    Page() {
        StateRegistry::instance().manage(std::make_shared<AppState>());
        host.start(0);
        own = "127.0.0.1:" + std::to_string(host.port());
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port()));
        ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
            req.set(http::field::sec_websocket_protocol, "zoph-ipc, zoph-token." + host.token());
            req.set(http::field::origin, "http://" + own);
        }));
        ws.handshake(own, "/ipc");
    }
    void ask(int n) {
        const Json msg{{"id", n}, {"cmd", "bridge_picture"}, {"args", {{"url", "http://pictures.example/" + std::to_string(n)}}}};
        ws.write(asio::buffer(msg.dump()));
    }
    // Reads one answer and takes its picture, as the page's loader does: the picture's size.
    std::size_t take_one() {
        beast::flat_buffer buf;
        ws.read(buf);
        const Json answer = Json::parse(beast::buffers_to_string(buf.data()));
        if (!answer.contains("ok")) return 0;
        tcp::socket files(io);
        files.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port()));
        http::request<http::empty_body> req{http::verb::get, answer["ok"]["url"].get<std::string>(), 11};
        req.set(http::field::host, own);
        http::write(files, req);
        http::response_parser<http::string_body> res;
        res.body_limit(16u << 20);
        beast::flat_buffer rb;
        http::read(files, rb, res);
        return res.get().result() == http::status::ok ? res.get().body().size() : 0;
    }
    ~Page() {
        beast::error_code ec;
        ws.next_layer().close(ec);
        host.stop();
        StateRegistry::instance().clear_for_tests();
    }
};

// Through a page of the browser host: the answers read, each picture taken at its own path.
void PicturesSixtyFourLargeThroughThePage(benchmark::State& st) {
    Outside outside;
    double rise = 0, last_s = 0;
    int whole = 0;
    for (auto _ : st) {
        Page page;
        RiseSampler sampler;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= 64; ++i) page.ask(i);
        for (int i = 0; i < 64; ++i)
            if (page.take_one() == outside.big.size()) ++whole;
        last_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rise = std::max(rise, sampler.stop());
    }
    st.counters["rss_rise_MiB"] = rise / kMiB;
    st.counters["was_rss_rise_MiB"] = 768;
    st.counters["last_picture_s"] = last_s;
    st.counters["was_last_picture_s"] = 37;
    st.counters["whole"] = whole;
    report_peaks(st);
}
BENCHMARK(PicturesSixtyFourLargeThroughThePage)->Unit(benchmark::kMillisecond)->Iterations(1);

// A page that asks for 60 and reads nothing, watched for longer than an untaken picture waits.
void PicturesSixtyAskedByAPageThatReadsNothing(benchmark::State& st) {
    Outside outside;
    double rise = 0;
    for (auto _ : st) {
        Page page;
        RiseSampler sampler;
        for (int i = 1; i <= 60; ++i) page.ask(i);
        std::this_thread::sleep_for(kPictureTakeLimit + std::chrono::seconds(3));
        rise = std::max(rise, sampler.stop());
    }
    st.counters["rss_rise_MiB"] = rise / kMiB;
    st.counters["was_rss_rise_MiB"] = 660;
    report_peaks(st);
}
BENCHMARK(PicturesSixtyAskedByAPageThatReadsNothing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
