#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zoph {
namespace {
std::mutex g_mutex;
std::vector<std::thread> g_threads;
std::optional<asio::executor_work_guard<asio::io_context::executor_type>> g_guard;
std::optional<asio::executor_work_guard<asio::io_context::executor_type>> g_receive_guard;
}  // namespace

asio::io_context& runtime() {
    // Never destroyed: tasks may still hold its executor while the process exits.
    static auto* io = new asio::io_context();
    return *io;
}

asio::io_context& receive_runtime() {
    // Never destroyed, as runtime(). The hint of one thread lets its scheduler run the reactor
    // and the handlers on that thread without signalling any other.
    static auto* io = new asio::io_context(1);
    return *io;
}

void start_runtime() {
    std::lock_guard lock(g_mutex);
    if (!g_threads.empty()) return;
    static bool at_exit = (std::atexit(stop_runtime), true);
    (void)at_exit;
    auto& io = runtime();
    io.restart();
    g_guard.emplace(asio::make_work_guard(io));
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) g_threads.emplace_back([&io] { io.run(); });
    auto& receive = receive_runtime();
    receive.restart();
    g_receive_guard.emplace(asio::make_work_guard(receive));
    g_threads.emplace_back([&receive] { receive.run(); });
}

void stop_runtime() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(g_mutex);
        g_guard.reset();
        g_receive_guard.reset();
        runtime().stop();
        receive_runtime().stop();
        threads.swap(g_threads);
    }
    for (auto& t : threads) t.join();
}

}  // namespace zoph
