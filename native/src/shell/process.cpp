/*
 * Ends or restarts the program on request, from two values kept behind one mutex: the host's exit
 * handler and a copy of the run's arguments. Both are copied out under the lock and used after it
 * is released. remember_arguments has to run before restart_process for the new program to receive
 * the original arguments.
 */
#include "shell/process.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "diaglog.hpp"

namespace zoph {

namespace {
std::mutex g_mutex;
std::function<void(int)> g_exit;
std::vector<std::string> g_args;
}  // namespace

void set_exit_handler(std::function<void(int)> handler) {
    std::lock_guard lock(g_mutex);
    g_exit = std::move(handler);
}

void request_exit(int code) {
    std::function<void(int)> handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_exit;
    }
    diaglog_write(kCoreLogTag, "process: exit with code " + std::to_string(code));
    // Runs without the lock, so a handler may itself call set_exit_handler; g_mutex is not
    // recursive.
    if (handler) handler(code);
    else std::exit(code);
}

void remember_arguments(int argc, char** argv) {
    std::lock_guard lock(g_mutex);
    g_args.assign(argv, argv + argc);
}

std::optional<std::string> restart_process() {
    std::vector<std::string> args;
    {
        std::lock_guard lock(g_mutex);
        args = g_args;
    }
    if (args.empty()) args.push_back("zoph-client");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    diaglog_write(kCoreLogTag, "process: restarting");
    // Sockets, the log file and the web view's pipes must not leak into the new program.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv("/proc/self/exe", argv.data());
    // Reached only when execv failed, since success replaces the program.
    return std::string("restart failed: ") + std::strerror(errno);
}

}  // namespace zoph
