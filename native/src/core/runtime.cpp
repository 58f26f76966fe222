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
}  // namespace

asio::io_context& runtime() {
    // Never destroyed: tasks may still hold its executor while the process exits.
    static auto* io = new asio::io_context();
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
}

void stop_runtime() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(g_mutex);
        g_guard.reset();
        runtime().stop();
        threads.swap(g_threads);
    }
    for (auto& t : threads) t.join();
}

}  // namespace zoph
