/*
 * Lets the page hold back the closing of the main window, and passes its log lines to the
 * diagnostic log. With the guard on, a close request is marked as pending in AppState, announced
 * as an event and answered with false. The page then answers with confirm_close, which runs the
 * stored destroy callback, or cancel_close, which only clears the mark.
 */
#include "commands/shell.hpp"

#include <mutex>

#include "bridge/session/state.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "shell/close_guard.hpp"
#include "core/state_registry.hpp"

namespace zoph {

namespace {
std::mutex g_destroy_mutex;
std::function<void()> g_destroy;
}  // namespace

void set_destroy_main_window(std::function<void()> destroy) {
    std::lock_guard lock(g_destroy_mutex);
    g_destroy = std::move(destroy);
}

// The callback is copied under the lock and run after it, so it may itself call
// set_destroy_main_window without deadlocking.
void destroy_main_window() {
    std::function<void()> destroy;
    {
        std::lock_guard lock(g_destroy_mutex);
        destroy = g_destroy;
    }
    if (destroy) destroy();
}

bool on_main_window_close_request() {
    auto app = managed<AppState>();
    if (!app) return true;
    if (app->close_pending.load()) return true;
    if (!app->close_guard.load()) return true;
    // Marked before the event goes out: emit_event calls its sinks directly, so a confirmation may
    // arrive before it returns. A second request while the mark stands returns true.
    app->close_pending.exchange(true);
    emit_event(std::string(kEventPrefix) + "close-requested", nullptr);
    return false;
}

namespace commands {

CommandResult set_close_guard(Args& args) {
    auto app = args.app();
    bool guard = args.flag("guard");
    app->close_guard.exchange(guard);
    if (!guard) app->close_pending.exchange(false);
    return Json(nullptr);
}

CommandResult confirm_close(Args& args) {
    auto app = args.app();
    // The exchange lets one confirmation per pending request through; a repeated or unasked one
    // destroys nothing.
    if (app->close_pending.exchange(false)) destroy_main_window();
    return Json(nullptr);
}

CommandResult cancel_close(Args& args) {
    auto app = args.app();
    app->close_pending.exchange(false);
    return Json(nullptr);
}

boost::asio::awaitable<CommandResult> bridge_log(Args args) {
    auto source = args.opt_text("source");
    auto message = args.text("message");
    diaglog_write(source ? *source : std::string(kPageLogTag), message);
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> bridge_log_path(Args args) {
    (void)args;
    co_return Json{{"enabled", diaglog_enabled()}, {"path", diaglog_path().string()}};
}

}  // namespace commands
namespace commands {

std::span<const CommandEntry> shell_commands() {
    static constexpr CommandEntry kRows[] = {
        sync_command("set_close_guard", set_close_guard),
        sync_command("confirm_close", confirm_close),
        sync_command("cancel_close", cancel_close),
        async_command("bridge_log", bridge_log),
        async_command("bridge_log_path", bridge_log_path),
    };
    return kRows;
}

}  // namespace commands

}  // namespace zoph
