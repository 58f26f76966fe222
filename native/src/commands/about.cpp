#include "commands/about.hpp"

#include "bridge/session/state.hpp"

namespace zoph::commands {

boost::asio::awaitable<CommandResult> bridge_health(Args args) {
    auto app = args.app();
    std::size_t sessions = 0;
    {
        std::lock_guard lock(app->circuits_mutex);
        sessions = app->circuits.size();
    }
    co_return Json{{"ok", true},           {"role", "native"},      {"sessions", sessions}, {"udp", true},
                   {"poll", {{"ok", true}}}, {"viewer", app->version_info}, {"dev", false}};
}

boost::asio::awaitable<CommandResult> bridge_version(Args args) {
    auto app = args.app();
    co_return app->version_info;
}

CommandResult app_distribution(Args&) {
    return Json{{"ok", true}, {"playStore", false}, {"canBuyCurrency", true}, {"buyNotice", nullptr}};
}

std::span<const CommandEntry> about_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("bridge_health", bridge_health),
        async_command("bridge_version", bridge_version),
        sync_command("app_distribution", app_distribution),
    };
    return kRows;
}

}  // namespace zoph::commands
