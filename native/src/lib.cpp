#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/avatar/avatar.hpp"
#include "bridge/avatar/outfit.hpp"
#include "bridge/eventqueue/effects.hpp"
#include "bridge/http/stream_relay.hpp"
#include "bridge/voice/voice.hpp"
#include "bridge/names/names.hpp"
#include "bridge/session/logout.hpp"
#include "bridge/session/session_journal.hpp"
#include "chatlog_keeper.hpp"
#include "bridge/session/state.hpp"
#include "codec/template.hpp"
#include "diaglog.hpp"
#include "options.hpp"
#include "platform/memory.hpp"
#include "core/runtime.hpp"
#include "shell/app_context.hpp"
#include "shell/browser_host.hpp"
#include "shell/process.hpp"
#include "shell/startup.hpp"
#include "core/state_registry.hpp"
#include "shell/window_module.hpp"
#include "updater.hpp"
#include "version_info.hpp"

namespace zoph {

namespace {

std::string options_text(const Options& o) {
    std::string s;
    if (o.enable_log_files) s += " --enablelogfiles";
    if (o.serve) s += " --serve";
    if (o.port) s += " --port " + std::to_string(o.port);
    if (o.allow_private_hosts) s += " --allow-private-hosts";
    if (!o.statistics_feed.empty()) s += " --statistics-feed " + o.statistics_feed;
    if (!o.events_calendar.empty()) s += " --events-calendar " + o.events_calendar;
    if (o.automation) s += " --automation";
    return s.empty() ? " (none)" : s;
}

// The set-up hook: runs once, on the main thread, after the window exists (null in the browser
// host) and before the page can call anything.
void setup_application(const AppContext& context, const Options& options, MainWindow* window, int argc, char** argv) {
    // 1. Diagnostic log.
    if (diaglog_switch_on(argc, argv, std::getenv("CORVALE_ENABLE_LOGFILES"))) diaglog_start();
    // 2. The "about:" lines.
    if (diaglog_enabled()) {
        auto about = default_version_info("Corvale-Viewer");
        const auto& dv = about["displayVersion"];
        diaglog_write_about(dv.is_string() ? dv.get<std::string>() : std::string("unknown"));
        diaglog_write(kCoreLogTag, "shell: command line" + options_text(options));
    }
    // 3.-5. Version information, user agent, display version and title.
    StartupValues values = startup_values(context.product_name, context.version);
    // 6. The window: title and no built-in context menu.
    if (window) {
        window->set_title(values.title);
        window->disable_default_context_menu();
    }
    // 7. HTTP: clients are made by the executor's client cache per pinned address, each with
    //    the user-agent header; a user agent that is not a valid header value is fatal.
    for (unsigned char c : values.user_agent) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            std::fprintf(stderr, "zoph-client: the HTTP client could not be built (invalid user agent)\n");
            std::exit(1);
        }
    }
    // 8. Message template and 9. credential vault key, then 10. the application state, placed
    //    unless one is there already.
    auto app = std::make_shared<AppState>();
    app->user_agent = values.user_agent;
    app->version_info = values.version_info;
    app->message_template = embedded_message_template();
    app->credential_vault.draw_key();
    StateRegistry::instance().manage(app);
    // The name lookup that ResolveNames effects start.
    { auto s = effect_services(); s.resolve_display_names = resolve_display_names; set_effect_services(std::move(s)); }
    // The finish-animation task that StandUp effects start (after arrival and stuck poses).
    { auto s = effect_services(); s.finish_anim_task = finish_anim_task; set_effect_services(std::move(s)); }
    // The outfit re-attach task that ReattachOutfit effects start after an arrival.
    { auto s = effect_services(); s.outfit_reattach_task = outfit_reattach_task; set_effect_services(std::move(s)); }
    // Voice endpoints of neighbouring regions: found after EstablishAgentCommunication, dropped on
    // each region change.
    {
        auto s = effect_services();
        s.voice_provision_task = voice_provision_task;
        s.clear_voice_neighbours = clear_voice_neighbours;
        set_effect_services(std::move(s));
    }
    // The live session as a reloaded page or a second tab finds it again.
    install_session_journal();
    install_chat_log_keeper();
    // Outside streams the page plays (parcel music) come through the core's loopback relay.
    start_stream_relay();
    // 11. The pending-update slot, and the update service this build is configured for.
    StateRegistry::instance().manage(std::make_shared<updater::PendingUpdate>());
    auto service = std::make_shared<updater::UpdateService>();
    service->config = updater::embedded_update_config();
    service->env = updater::running_env();
    service->restart = [] { return restart_process(); };
    StateRegistry::instance().manage(service);
}

}  // namespace

int run(int argc, char** argv) {
    bound_allocator_arenas();
    Options options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "zoph-client: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    remember_arguments(argc, argv);
    set_allow_private_hosts(options.allow_private_hosts);
    set_statistics_feed_setting(options.statistics_feed);
    set_events_calendar_setting(options.events_calendar);

    AppContext context = build_app_context_on_context_thread();

    if (options.serve) {
        setup_application(context, options, nullptr, argc, argv);
        start_runtime();
        int code = run_browser_host(options.port);
        end_session_before_exit(managed<AppState>());
        write_chat_logs_now();
        stop_runtime();
        return code;
    }
    std::string module_error;
    const WindowHostEntry* window_host = load_window_host(module_error);
    if (!window_host) {
        std::fprintf(stderr, "zoph-client: %s; start with --serve to use the client in a browser\n", module_error.c_str());
        return 1;
    }
    if (!window_host->available(&argc, &argv)) {
        std::fprintf(stderr, "zoph-client: no display available; start with --serve to use the client in a browser\n");
        return 1;
    }
    // What ends the process, however the window ended: the loop returned, or the display went
    // (the process then ends in the window host, right after this).
    auto before_exit = [] {
        end_session_before_exit(managed<AppState>());
        write_chat_logs_now();
        stop_runtime();
    };
    WindowHostOptions host;
    host.automation = options.automation;
    host.setup = [&](MainWindow* window) { setup_application(context, options, window, argc, argv); };
    host.on_display_lost = before_exit;
    start_runtime();
    int code = window_host->run(context, std::move(host));
    before_exit();
    return code;
}

}  // namespace zoph
