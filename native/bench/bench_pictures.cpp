// Pictures: 64 pictures of 8 MB asked for at once, as a view full of large profile pictures does,
// fetched from a loopback server through the guard; the counter is how far the process's resident
// memory rose above where it started while they came.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "../tests/support/local_http_server.hpp"
#include "bridge/http/guard.hpp"
#include "bridge/http/picture_fetch.hpp"
#include "core/runtime.hpp"

using namespace zoph;

namespace {

namespace asio = boost::asio;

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

void PicturesSixtyFourLargeAtOnce(benchmark::State& st) {
    const std::string big = "\x89PNG\r\n\x1a\n" + std::string(8'300'000, 'p');
    testing::LocalHttpServer outside([&](const testing::Request&, asio::ip::tcp::socket& s) {
        testing::respond(s, testing::simple_response(200, big, "", "image/png"));
    });
    set_resolver_for_tests([](std::string, std::uint16_t) -> asio::awaitable<ResolveAnswer> {
        ResolveAnswer a;
        a.addresses.push_back(asio::ip::make_address("93.184.216.60"));
        co_return a;
    });
    set_pin_route_for_tests([&](const asio::ip::tcp::endpoint&) -> std::optional<asio::ip::tcp::endpoint> {
        return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), outside.port());
    });
    start_runtime();
    double rise = 0;
    for (auto _ : st) {
        const double start = resident_bytes();
        std::atomic<bool> done{false};
        std::atomic<double> peak{start};
        std::thread sampler([&] {
            while (!done) {
                const double now = resident_bytes();
                if (now > peak) peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // Each answer is let go as it comes, as the page's channel does once it has sent it.
        std::atomic<int> answered{0};
        std::promise<void> all;
        for (int i = 0; i < 64; ++i)
            asio::co_spawn(runtime(), fetch_picture("ZophBench/1.0", "http://pictures.example/" + std::to_string(i)),
                           [&](std::exception_ptr, Outcome<Json> r) {
                               benchmark::DoNotOptimize(r);
                               if (++answered == 64) all.set_value();
                           });
        all.get_future().wait();
        done = true;
        sampler.join();
        rise = std::max(rise, peak.load() - start);
    }
    st.counters["rss_rise_MiB"] = rise / (1024.0 * 1024.0);
    const PictureFetchPeaks peaks = picture_fetch_peaks();
    st.counters["in_flight_peak"] = static_cast<double>(peaks.in_flight);
    st.counters["held_peak_MiB"] = static_cast<double>(peaks.held_bytes) / (1024.0 * 1024.0);
    set_pin_route_for_tests(nullptr);
    set_resolver_for_tests(nullptr);
}
BENCHMARK(PicturesSixtyFourLargeAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
