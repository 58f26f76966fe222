/*
 * Answers commands about the program itself: health and version, bundled texts, memory figures,
 * and finding and installing an update. Fixed answers and bundled texts come from synchronous
 * handlers; the others are coroutines. The two update commands share one PendingUpdate: a check
 * that finds a release stores its record there under the mutex, and an install takes it out again.
 * An install without an earlier find is therefore refused. about_commands gives the dispatcher the
 * table that ties command names to these handlers.
 */
#include "commands/about.hpp"

#include "about_info.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/session/logout.hpp"
#include "bridge/session/state.hpp"
#include "core/state_registry.hpp"
#include "updater.hpp"

namespace zoph::commands {

// Reads counters and flags without any network traffic, so the answer describes the state at this
// moment.
boost::asio::awaitable<CommandResult> bridge_health(Args args) {
    auto app = args.app();
    std::size_t sessions = 0;
    {
        // The inner block releases circuits_mutex before the session's own locks are taken below,
        // so the two are not held together here.
        std::lock_guard lock(app->circuits_mutex);
        sessions = app->circuits.size();
    }
    // The live session's circuit speaks with a region that answered it (not one a teleport is
    // still waiting for, nor one it went back to that has not answered yet), and its event queue
    // runs. `ok` is the core's own health, which a login needs.
    bool udp = true, poll = true;
    // Without a live session both flags stay true: being logged out doesn't count as a broken
    // connection.
    if (auto live = app->current_session()) {
        bool ready = false;
        live->with_state([&](CircuitState& s) { ready = s.region_ready; });
        udp = ready && !live->session_ended.load() && !live->closed.load();
        // Held to the end of the if block. The flag tells only that an event queue is present, not
        // when it last received anything.
        std::lock_guard lock(live->event_queue_mutex);
        poll = live->event_queue.has_value();
    }
    co_return Json{{"ok", true},            {"role", "native"},          {"sessions", sessions}, {"udp", udp},
                   {"poll", {{"ok", poll}}}, {"viewer", app->version_info}, {"dev", false}};
}

boost::asio::awaitable<CommandResult> bridge_version(Args args) {
    auto app = args.app();
    co_return app->version_info;
}

CommandResult app_distribution(Args&) {
    return Json{{"ok", true}, {"playStore", false}, {"canBuyCurrency", true}, {"buyNotice", nullptr}};
}

CommandResult app_license(Args&) { return Json{{"text", std::string(about::license_text())}}; }
// Readme and help go through strip_play_skip first; the licence and privacy texts are sent
// unchanged.
CommandResult app_readme(Args&) { return Json{{"text", about::strip_play_skip(about::readme_text())}}; }
CommandResult app_help(Args&) { return Json{{"text", about::strip_play_skip(about::help_text())}}; }
CommandResult app_privacy(Args&) { return Json{{"text", std::string(about::privacy_text())}}; }
CommandResult app_updater_available(Args&) { return Json(true); }
CommandResult app_packages(Args&) { return about::package_list(); }

boost::asio::awaitable<CommandResult> app_about(Args) {
    Json info = about::build_about_info(about::embedded_config());
    if (!info.is_object()) co_return CommandResult::fail("about payload");
    co_return info;
}

boost::asio::awaitable<CommandResult> app_memory(Args) {
    const auto m = about::read_memory_stats();
    co_return Json{{"total", m.total}, {"used", m.used}, {"process", m.process}};
}

namespace {

// Gives an empty string when the field is missing or isn't a string. The type test comes before
// get, which would throw on another type.
std::string current_display_version(const AppState& app) {
    auto it = app.version_info.find("displayVersion");
    return it != app.version_info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fails with an empty text when the service or its configuration is missing. app_install_update
// replaces an empty text with its own sentence, while app_check_update reports any failure here as
// "unavailable".
Outcome<updater::Updater> make_updater() {
    auto service = managed<updater::UpdateService>();
    if (!service || !service->config) return Outcome<updater::Updater>::fail("");
    return updater::Updater::build(*service->config, service->env);
}

}  // namespace

// Every outcome is a normal answer told apart by its status field, including a failed check, so
// the caller must read status rather than wait for a command error.
boost::asio::awaitable<CommandResult> app_check_update(Args args) {
    auto app = args.app();
    const std::string current = current_display_version(*app);
    auto built = make_updater();
    if (!built) co_return Json{{"status", "unavailable"}};
    auto pending = managed<updater::PendingUpdate>();
    if (!pending) co_return Json{{"status", "unavailable"}};
    auto found = co_await built->check();
    if (!found) co_return Json{{"status", "error"}, {"message", updater::check_failure_message(found.error)}};
    // Two layers are unwrapped: a false `found` is a failed check, handled above, and an empty
    // value inside it means there is nothing newer. Only past this line is `**found` valid.
    if (!*found) co_return Json{{"status", "up_to_date"}, {"current_display_version", current}};
    const updater::UpdateRecord record = **found;
    {
        // The lock covers just the assignment. A newer find replaces an earlier record that was
        // not installed.
        std::lock_guard lock(pending->mutex);
        pending->record = record;
    }
    co_return Json{{"status", "available"},
                   {"version", record.version},
                   {"notes", record.notes.value_or("")},
                   {"current_display_version", current}};
}

// Takes the stored record, downloads and installs it, logs out, then restarts. Logout comes after
// the install, so a failed download leaves the user's session running.
boost::asio::awaitable<CommandResult> app_install_update(Args args) {
    auto app = args.app();
    auto pending = managed<updater::PendingUpdate>();
    std::optional<updater::UpdateRecord> record;
    if (pending) {
        std::lock_guard lock(pending->mutex);
        // Swapping with an empty optional reads and clears the record in one step under the lock,
        // so two installs started together can't both get it. It also means a failed install needs
        // a new check before another try.
        record.swap(pending->record);
    }
    if (!record) co_return CommandResult::fail("No pending update.");
    auto built = make_updater();
    if (!built) co_return CommandResult::fail(built.error.empty() ? "Updates are not available in this build." : built.error);
    auto installed = co_await built->download_and_install(*record);
    if (!installed) co_return CommandResult::fail(installed.error);
    // The session ends as a logout would before the new program starts.
    if (app->current_session()) co_await logout_session(app);
    // A service without a restart function still gives ok, with the update installed but no
    // restart begun. An error from restart reaches the caller when the session has already been
    // logged out.
    auto service = managed<updater::UpdateService>();
    if (service && service->restart) {
        if (auto error = service->restart()) co_return CommandResult::fail(*error);
    }
    co_return Json{{"ok", true}};
}

// The rows are static, so the returned span stays valid after the function returns.
std::span<const CommandEntry> about_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("bridge_health", bridge_health),
        async_command("bridge_version", bridge_version),
        sync_command("app_distribution", app_distribution),
        sync_command("app_license", app_license),
        sync_command("app_readme", app_readme),
        sync_command("app_help", app_help),
        sync_command("app_privacy", app_privacy),
        sync_command("app_updater_available", app_updater_available),
        sync_command("app_packages", app_packages),
        async_command("app_about", app_about),
        async_command("app_memory", app_memory),
        async_command("app_check_update", app_check_update),
        async_command("app_install_update", app_install_update),
    };
    return kRows;
}

}  // namespace zoph::commands
