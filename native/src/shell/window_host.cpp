#include "shell/window_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/http/stream_relay.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "platform/xdg.hpp"
#include "shell/assets.hpp"
#include "shell/close_guard.hpp"
#include "shell/opener.hpp"
#include "shell/page_channel.hpp"
#include "shell/voice_window.hpp"
#include "shell/process.hpp"
#include "shell/web_content.hpp"

// Last: Xlib's macros (None, Status, ...) reach nothing above.
#include <gdk/gdkx.h>
#include <unistd.h>

namespace zoph {

namespace {

constexpr const char* kScheme = "zoph";
constexpr const char* kOrigin = "zoph://app";
constexpr const char* kStartUri = "zoph://app/index.html";
// After the page's web process ended: the page comes back to the running session and says why.
constexpr const char* kRecoveredUri = "zoph://app/index.html?recovered=crash";
// A page that keeps dying is not reloaded without end: the window then shows a page of its own
// that says so and offers to reload.
constexpr int kMaxRecoveries = 3;
constexpr gint64 kRecoveryWindowUs = 60 * G_USEC_PER_SEC;
constexpr std::string_view kStoppedPath = "/shell/page-stopped.html";
constexpr const char* kStoppedUri = "zoph://app/shell/page-stopped.html";
constexpr const char* kHandler = "zoph";
// The script world of the relay: the message handler exists only there, and only the relay
// (top frame, our origin) runs in it.
constexpr const char* kWorld = "zoph-shell";

// Relays between the page (main world, document events carrying wire text) and the handler.
constexpr const char* kRelayScript = R"JS((function () {
  'use strict';
  if (location.protocol !== 'zoph:' || location.host !== 'app' || window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zoph;
  if (!handler) return;
  const deliver = (text) => document.dispatchEvent(new CustomEvent('zoph:answer', { detail: String(text) }));
  document.addEventListener('zoph:call', (e) => {
    if (typeof e.detail !== 'string') return;
    handler.postMessage(e.detail).then(deliver, () => {});
  });
  window.__zophDeliver = deliver;
})();)JS";

bool own_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with("zoph://app/") || u == kOrigin;
}

// A session with a display but no message bus named (a bare X server): every lookup of the bus,
// in this process and in the page's, would run `dbus-launch --autolaunch` again, and the page's
// process looks once for every sound it plays (a fork of the whole web process on the page's
// thread, 10-30 ms each, two of them before the chat box is usable). The bus is looked up once
// here, before any thread starts, and the answer goes to both processes: the bus found, or
// "disabled:", which says there is none.
void settle_session_bus() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address ? address : "disabled:", TRUE);
    if (!address) diaglog_write(kCoreLogTag, "shell: no session message bus; the window goes on without one");
    g_free(address);
    if (error) g_error_free(error);
}

// A GPU to draw with: a DRM render node. Without one (a virtual X server, most virtual machines)
// GL is Mesa's software rasteriser.
bool has_render_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

// The page's languages from the process's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), as a
// browser takes them: "de_DE.UTF-8" is "de-DE" then "de". The C and POSIX locales name no
// language, and a browser then shows "en-US"; WebKit left to itself would hand the page "C",
// whose numbers have no grouping ("1000" where the browser shows "1,000").
std::vector<std::string> page_languages() {
    std::vector<std::string> out;
    for (const gchar* const* name = g_get_language_names(); *name; ++name) {
        std::string tag(*name);
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
    }
    if (out.empty()) out.emplace_back("en-US");
    return out;
}

// The window's first size and its smallest: its own, or the work area of the screen it opens on
// when that is smaller. On a screen smaller than the window's minimum the minimum is the work
// area, so that the whole window stays on the screen.
struct WindowSize {
    int width = 0, height = 0, min_width = 0, min_height = 0;
};

WindowSize fit_to_work_area(const WindowConfig& cfg) {
    WindowSize size{cfg.width, cfg.height, cfg.min_width, cfg.min_height};
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return size;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return size;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) {
        size.min_width = std::min(cfg.min_width, area.width);
        size.width = std::max(std::min(cfg.width, area.width), size.min_width);
    }
    if (area.height > 0) {
        size.min_height = std::min(cfg.min_height, area.height);
        size.height = std::max(std::min(cfg.height, area.height), size.min_height);
    }
    return size;
}

// The toolkit's dialogs over the window (the file chooser that asks where to save, the one a
// file field of the page opens) come at a size of their own, remembered or worked out from the
// font, that can be larger than a small screen, with their buttons beyond its edge. Each one
// shown over the window is brought inside the work area of the window's screen, with a margin,
// and centred on it; one that fits is left as it is.
constexpr int kDialogMargin = 16;

void fit_dialogs_to_screen(GtkWindow* parent) {
    if (!parent) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(parent));
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(parent));
    GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return;
    const int max_w = std::max(area.width - 2 * kDialogMargin, area.width / 2);
    const int max_h = std::max(area.height - 2 * kDialogMargin, area.height / 2);
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (w == parent || gtk_window_get_transient_for(w) != parent || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        if (width <= max_w && height <= max_h) continue;
        width = std::min(width, max_w);
        height = std::min(height, max_h);
        gtk_window_resize(w, width, height);
        gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        diaglog_write(kCoreLogTag, "shell: a dialog was made to fit the screen (" + std::to_string(width) + "x" +
                                       std::to_string(height) + ")");
    }
    g_list_free(windows);
}

// The window's own page for a page that keeps stopping: what happened and a way back. No script
// runs in it; Reload is a link to the page, which comes back to the running session.
WebResponse stopped_page() {
    WebResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                           "frame-ancestors 'none'");
    r.body = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zoph Client: the page stopped</title>
<style>
  :root { color-scheme: dark light; font: 15px/1.5 system-ui, sans-serif; }
  body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #111316; color: #e9eaee; }
  main { max-width: 34em; padding: 32px; border: 1px solid #3a3f47; border-radius: 8px; background: #1a1d21; }
  h1 { margin: 0 0 12px; font-size: 20px; }
  p { margin: 0 0 12px; color: #c3c7cf; }
  a { display: inline-block; margin-top: 8px; padding: 9px 20px; border-radius: 6px; background: #7aa2ff; color: #0e0f11;
      font-weight: 600; text-decoration: none; }
  a:focus-visible { outline: 3px solid #e9eaee; outline-offset: 2px; }
</style>
</head>
<body>
<main>
<h1>The page stopped working</h1>
<p>The window's page stopped unexpectedly four times within a minute, so it was not reloaded again.</p>
<p>You are still logged in. Reload brings the page back to your session; closing the window logs you out and quits.</p>
<a id="page-stopped-reload" href="/index.html?recovered=crash">Reload</a>
</main>
</body>
</html>
)HTML";
    return r;
}

// ---- downloads ----
// A file the page saves (Export Preferences, say) is never written where the resident did not
// choose: the toolkit's save dialog asks where, starting in the download folder with a name no
// file there has yet, and confirms before it replaces a file the resident picked. The page then
// hears where the file went, or that it could not be written.

// The resident's download folder: the XDG one, else ~/Downloads (never the home folder itself).
std::filesystem::path download_dir() {
    const char* home = g_get_home_dir();
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (xdg && *xdg && (!home || std::filesystem::path(xdg) != std::filesystem::path(home))) return xdg;
    return std::filesystem::path(home ? home : ".") / "Downloads";
}

// The page's suggested name as a plain file name: no folders, no control characters, no leading
// dots, at most 200 bytes (cut at a character's start).
std::string safe_file_name(const char* suggested) {
    std::string name = suggested ? suggested : "";
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
    if (name.size() > 200) {
        std::size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name.empty() ? std::string("download") : name;
}

// "name.ext" in `dir`, or "name (2).ext", "name (3).ext", ... : the first no file has.
std::string unused_name(const std::filesystem::path& dir, const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::exists(dir / name, ec)) return name;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    for (int n = 2; n < 10000; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!std::filesystem::exists(dir / candidate, ec)) return candidate;
    }
    return stem + " (" + std::to_string(g_get_real_time()) + ")" + ext;
}

void tell_page_of_download(const char* state, const std::string& name, const std::string& path, const std::string& error) {
    Json payload{{"state", state}, {"name", name}};
    if (!path.empty()) payload["path"] = path;
    if (!error.empty()) payload["error"] = error;
    emit_event(std::string(kEventPrefix) + "download", payload);
}

// Hands a closure to the GTK main thread (runs at once when already there).
void on_main_thread(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- the display going away ----
// The toolkit ends the process on the spot when its X connection breaks (the X server ended):
// no loop to return from, so nothing after it would run. The window's own handler of that error
// does what the process does after the loop first (the logout, at most a few seconds), then ends
// the process as the toolkit would have.
std::function<void()>& display_lost_hook() {
    static std::function<void()> hook;
    return hook;
}

int on_display_lost(Display*) {
    // Once: another thread of the toolkit's that meets the broken connection meanwhile waits here
    // until the process ends.
    static std::once_flag once;
    std::call_once(once, [] {
        diaglog_write(kCoreLogTag, "shell: the window's display is gone; logging out and quitting");
        if (auto& hook = display_lost_hook()) hook();
        diaglog_flush();
        _exit(1);
    });
    return 0;
}

void watch_display(std::function<void()> hook) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    display_lost_hook() = std::move(hook);
    XSetIOErrorHandler(on_display_lost);
}

class WindowHost final : public MainWindow {
public:
    WindowHost(const AppContext& context, WindowHostOptions options) : options_(std::move(options)) {
        const WindowConfig cfg = context.windows.empty() ? WindowConfig{} : context.windows.front();
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, cfg.title.c_str());
        const WindowSize size = fit_to_work_area(cfg);
        gtk_window_set_default_size(window_, size.width, size.height);
        GdkGeometry hints{};
        hints.min_width = size.min_width;
        hints.min_height = size.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        set_icon();
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             // No page to ask: the window closes, and the client logs the session
                             // out before it ends, as after every close.
                             if (static_cast<WindowHost*>(self)->page_stopped_) {
                                 diaglog_write(kCoreLogTag, "shell: closing from the window's own page");
                                 return FALSE;
                             }
                             return on_main_window_close_request() ? FALSE : TRUE;
                         }),
                         this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* host = static_cast<WindowHost*>(self);
                             host->window_ = nullptr;
                             host->view_ = nullptr;
                             if (gtk_main_level() > 0) gtk_main_quit();
                         }),
                         this);

        WebKitWebContext* web_context = make_web_context();
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
        g_signal_connect(content, "script-message-with-reply-received::zoph", G_CALLBACK(on_page_message), this);
        const char* allow[] = {"zoph://app/*", nullptr};
        WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                                   allow, nullptr);
        std::string bridge(bridge_script());
        WebKitUserScript* global = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, relay);
        webkit_user_content_manager_add_script(content, global);
        webkit_user_script_unref(relay);
        webkit_user_script_unref(global);

        WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             content, "website-policies", policies, "is-controlled-by-automation",
                                             options_.automation ? TRUE : FALSE, nullptr));
        g_object_unref(policies);
        g_object_unref(content);
        g_object_unref(web_context);

        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // window.open is allowed because every new window goes to the checked opener instead.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
        // Composited in software GL the page costs its process about four times the CPU of a
        // page drawn directly (a second after login: about 1,000 ms against 230), and under load
        // its frames come late: without a GPU the page is drawn without compositing. (The page
        // uses no WebGL and no 3D transforms, the two things that need it.)
        if (!has_render_node())
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        // A load we stopped for leaving our origin shows no error page: the page stays.
        g_signal_connect(view_, "load-failed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) -> gboolean {
                             return own_uri(uri) ? FALSE : TRUE;
                         }),
                         nullptr);
        // window.open: no window is made here; the URL goes to the checked opener.
        g_signal_connect(view_, "create",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                             const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                             if (uri && !own_uri(uri) && std::string_view(uri) != "about:blank") open_url(uri);
                             return nullptr;
                         }),
                         nullptr);
        g_signal_connect(view_, "permission-request",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                             webkit_permission_request_deny(request);
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        hold_stale_tooltips();
        g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
        // The file chooser of a file field is the view's own, shown once this handler has let it.
        g_signal_connect(view_, "run-file-chooser",
                         G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest*, gpointer self) -> gboolean {
                             fit_dialogs_later(static_cast<WindowHost*>(self)->window_);
                             return FALSE;
                         }),
                         this);
        g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer self) {
                             auto* host = static_cast<WindowHost*>(self);
                             const char* t = webkit_web_view_get_title(view);
                             if (host->options_.on_page_title) host->options_.on_page_title(host, t ? t : "");
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    }

    int run() {
        if (options_.setup) options_.setup(this);
        set_destroy_main_window([this] {
            on_main_thread([this] {
                if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
            });
        });
        set_exit_handler([this](int code) {
            on_main_thread([this, code] {
                exit_code_ = code;
                gtk_main_quit();
            });
        });
        sink_ = add_event_sink([this](const std::string& name, const std::string& payload) {
            on_main_thread([this, text = event_wire_text(name, payload)] { deliver(text); });
        });
        // Ctrl+C, SIGTERM and SIGHUP (the terminal the window was started from closed) end the
        // window's loop like a quit, so that the session is logged out and its lines are kept
        // before the process ends; so does the display going away, in its own way.
        auto on_stop_signal = +[](gpointer) -> gboolean {
            diaglog_write(kCoreLogTag, "shell: asked to stop by a signal; quitting");
            if (gtk_main_level() > 0) gtk_main_quit();
            return G_SOURCE_CONTINUE;
        };
        const guint stop_int = g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
        const guint stop_term = g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
        const guint stop_hup = g_unix_signal_add(SIGHUP, on_stop_signal, nullptr);
        watch_display(options_.on_display_lost);
        gtk_widget_show_all(GTK_WIDGET(window_));
        webkit_web_view_load_uri(view_, kStartUri);
        gtk_main();
        g_source_remove(stop_int);
        g_source_remove(stop_term);
        g_source_remove(stop_hup);
        remove_event_sink(sink_);
        voice_window_close_all();
        set_destroy_main_window(nullptr);
        set_exit_handler(nullptr);
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
        return exit_code_;
    }

    void set_title(const std::string& title) override {
        if (window_) gtk_window_set_title(window_, title.c_str());
    }

    void disable_default_context_menu() override {
        if (!view_ || menu_handler_) return;
        menu_handler_ = g_signal_connect(view_, "context-menu",
                                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                                        gpointer) -> gboolean { return TRUE; }),
                                         nullptr);
    }

    void request_close() override {
        if (window_) gtk_window_close(window_);
    }

private:
    // The toolkit shows a tooltip of the page from the text the page last gave it for what lay
    // under the pointer. A click or a key may put something else there (a menu opened at the
    // pointer, a dialog over the page): until the page has seen the pointer over it, that text
    // is stale, and no tooltip is shown, so that a link's tooltip never covers the menu opened
    // on it nor stays over a dialog.
    void hold_stale_tooltips() {
        auto hold = +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
            static_cast<WindowHost*>(self)->tooltip_stale_ = true;
            return FALSE;
        };
        g_signal_connect(view_, "button-press-event", G_CALLBACK(hold), this);
        g_signal_connect(view_, "key-press-event", G_CALLBACK(hold), this);
        g_signal_connect(view_, "mouse-target-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitHitTestResult*, guint, gpointer self) {
                             static_cast<WindowHost*>(self)->tooltip_stale_ = false;
                         }),
                         this);
        g_signal_connect(view_, "query-tooltip",
                         G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer self) -> gboolean {
                             if (!static_cast<WindowHost*>(self)->tooltip_stale_) return FALSE;
                             g_signal_stop_emission_by_name(widget, "query-tooltip");
                             return FALSE;
                         }),
                         this);
    }

    WebKitWebContext* make_web_context() {
        // Local storage and IndexedDB persist in the user's data folder.
        auto data = platform::app_data_dir() / "webview";
        auto cache = platform::app_cache_dir() / "webview";
        for (const auto& dir : {platform::app_data_dir(), data, platform::app_cache_dir(), cache})
            platform::ensure_private_dir(dir);
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        std::vector<std::string> languages = page_languages();
        std::vector<const char*> names;
        for (const auto& l : languages) names.push_back(l.c_str());
        names.push_back(nullptr);
        webkit_web_context_set_preferred_languages(ctx, names.data());
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, this, nullptr);
        g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), this);
        // A WebDriver session may drive the page only when the window was started with
        // --automation; without it the context refuses every session that asks.
        webkit_web_context_set_automation_allowed(ctx, options_.automation ? TRUE : FALSE);
        if (options_.automation) {
            diaglog_write(kCoreLogTag, "shell: automation allowed (--automation)");
            g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        return ctx;
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
        webkit_download_set_allow_overwrite(download, FALSE);
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
                             g_object_set_data(G_OBJECT(d), "zoph-failed", GINT_TO_POINTER(1));
                             const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "zoph-name"));
                             if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
                                 diaglog_write(kCoreLogTag, "shell: a download was not saved (the resident cancelled)");
                                 return;
                             }
                             diaglog_write(kCoreLogTag, std::string("shell: a download failed: ") + (error ? error->message : "?"));
                             tell_page_of_download("failed", name ? name : "", "", error ? error->message : "");
                         }),
                         nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                             if (g_object_get_data(G_OBJECT(d), "zoph-failed")) return;
                             const char* uri = webkit_download_get_destination(d);
                             gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
                             const std::string where = path ? path : (uri ? uri : "");
                             g_free(path);
                             diaglog_write(kCoreLogTag, "shell: a download was saved");
                             tell_page_of_download("saved", std::filesystem::path(where).filename().string(), where, "");
                         }),
                         nullptr);
    }

    // Dialogs are fitted once shown and once more when the toolkit has settled their size.
    static void fit_dialogs_later(GtkWindow* window) {
        if (!window) return;
        fit_dialogs_to_screen(window);
        g_object_ref(window);
        g_timeout_add_full(G_PRIORITY_DEFAULT, 100, +[](gpointer w) -> gboolean {
                               fit_dialogs_to_screen(GTK_WINDOW(w));
                               return G_SOURCE_REMOVE;
                           }, window, g_object_unref);
    }

    // Asks where to save, without holding up the window: the download waits for the answer.
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
        auto* host = static_cast<WindowHost*>(self);
        const std::filesystem::path dir = download_dir();
        if (!std::filesystem::exists(dir)) platform::ensure_private_dir(dir);
        const std::string name = unused_name(dir, safe_file_name(suggested));
        g_object_set_data_full(G_OBJECT(download), "zoph-name", g_strdup(name.c_str()), g_free);
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new("Save File", host->window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        gtk_file_chooser_set_current_folder(fc, dir.c_str());
        gtk_file_chooser_set_current_name(fc, name.c_str());
        g_object_ref(download);
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             auto* d = static_cast<WebKitDownload*>(data);
                             gchar* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
                             if (file) {
                                 // A file that is there now was confirmed in the dialog; any other
                                 // is never replaced (one made meanwhile fails the download).
                                 webkit_download_set_allow_overwrite(d, g_file_test(file, G_FILE_TEST_EXISTS) ? TRUE : FALSE);
                                 gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
                                 webkit_download_set_destination(d, uri ? uri : file);
                                 g_free(uri);
                                 g_free(file);
                             } else {
                                 webkit_download_cancel(d);
                             }
                             g_object_unref(d);
                             g_object_unref(dialog);
                         }),
                         download);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        fit_dialogs_later(host->window_);
        return TRUE;
    }

    void set_icon() {
        auto png = options_.assets("/assets/zoph-client-logo.png");
        if (!png) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        auto* host = static_cast<WindowHost*>(self);
        WebResponse content;
        auto parsed = boost::urls::parse_uri(webkit_uri_scheme_request_get_uri(request));
        if (!parsed || parsed->host() != "app") {
            content.status = 404;
            content.content_type = "text/plain; charset=utf-8";
            content.body = "not found\n";
        } else {
            std::string path = parsed->path();  // percent-decoded
            if (path.empty()) path = "/";
            content = path == kStoppedPath ? stopped_page() : serve_path(path, host->options_.assets);
        }
        GBytes* bytes = g_bytes_new(content.body.data(), content.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(content.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(content.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, content.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content.content_type.c_str());
        for (const auto& [k, v] : content.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
        auto* host = static_cast<WindowHost*>(self);
        // Only the top page of our own origin may call; the relay runs nowhere else, and a page
        // that navigated away is refused here as well.
        if (!host->view_ || !own_uri(webkit_web_view_get_uri(host->view_)) || !jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "not allowed");
            return TRUE;
        }
        char* raw = jsc_value_to_string(value);
        std::string text(raw ? raw : "");
        g_free(raw);
        auto* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        webkit_script_message_reply_ref(reply);
        auto answer = [reply, ctx](std::string wire) {
            on_main_thread([reply, ctx, wire = std::move(wire)] {
                JSCValue* v = jsc_value_new_string(ctx, wire.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
                g_object_unref(ctx);
            });
        };
        // The window's own voice commands first: the page's voice media lives here.
        if (voice_window_message(text, answer)) return TRUE;
        // Everything else off the main loop, which stays free to draw and to deliver answers and
        // events (a settings file written, a message of megabytes parsed).
        post_page_message(std::move(text), answer, [reply, ctx] {
            on_main_thread([reply, ctx] {
                webkit_script_message_reply_return_error_message(reply, "malformed message");
                webkit_script_message_reply_unref(reply);
                g_object_unref(ctx);
            });
        });
        return TRUE;
    }

    // A session gets the window's one view (made controlled by automation for it), never a new one.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "zoph-client");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer host) -> WebKitWebView* {
                             return static_cast<WindowHost*>(host)->view_;
                         }),
                         self);
        diaglog_write(kCoreLogTag, "shell: an automation session started");
    }

    // The page asks with its own dialogs; a box of the toolkit's (titled with the page's address,
    // and blocking it) is never shown. alert() returns at once, confirm() answers no, prompt()
    // answers nothing, and leaving the page is not held up. Only the kind is logged, never the text.
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
        const char* kind = "alert";
        switch (webkit_script_dialog_get_dialog_type(dialog)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                kind = "confirm";
                webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                kind = "prompt";
                break;
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                kind = "before-unload";
                webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                break;
            default:
                break;
        }
        diaglog_write(kCoreLogTag, std::string("shell: refused a script dialog (") + kind + ")");
        return TRUE;
    }

    void deliver(const std::string& text) {
        if (!view_ || !own_uri(webkit_web_view_get_uri(view_))) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "message", g_variant_new_string(text.c_str()));
        webkit_web_view_call_async_javascript_function(
            view_, "if (typeof __zophDeliver === 'function') __zophDeliver(message);", -1, g_variant_dict_end(&dict),
            kWorld, nullptr, nullptr, nullptr, nullptr);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        // New windows are never opened here: the link goes to the system's handler when allowed.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && !own_uri(uri)) open_url(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        auto* host = static_cast<WindowHost*>(self);
        if (event == WEBKIT_LOAD_COMMITTED) {
            // Reload on the window's own page: the page is back, with the recoveries of a page
            // that has not crashed yet.
            const char* now = webkit_web_view_get_uri(view);
            const bool stopped = now && std::string_view(now).starts_with(kStoppedUri);
            if (host->page_stopped_ && !stopped) {
                host->page_stopped_ = false;
                host->recoveries_ = 0;
                diaglog_write(kCoreLogTag, "shell: the page was reloaded from the window's own page");
            }
            return;
        }
        // The main frame stays on our origin; anything else opens with the system's handler.
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
        const char* uri = webkit_web_view_get_uri(view);
        if (!uri || own_uri(uri)) return;
        std::string target(uri);
        webkit_web_view_stop_loading(view);
        if (target != "about:blank") open_url(target);
        diaglog_write(kCoreLogTag, "shell: kept the window on its page instead of navigating away");
    }

    // The page's process crashed or was ended: the window would keep its last frame with nothing
    // behind it. Its voice peers go with it, and a fresh page re-attaches to the live session.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto* host = static_cast<WindowHost*>(self);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                                : "was ended";
        voice_window_close_all();
        if (host->page_stopped_) {
            // The window's own page needs no reload to be read again later; nothing more is tried.
            diaglog_write(kCoreLogTag, std::string("shell: the process of the window's own page ") + why);
            return;
        }
        const gint64 now = g_get_monotonic_time();
        if (now - host->recovery_since_ > kRecoveryWindowUs) {
            host->recovery_since_ = now;
            host->recoveries_ = 0;
        }
        if (++host->recoveries_ > kMaxRecoveries) {
            diaglog_write(kCoreLogTag, std::string("shell: the page's process ") + why +
                                           " again; not reloading it, showing the window's own page");
            host->page_stopped_ = true;
            webkit_web_view_load_uri(view, kStoppedUri);
            return;
        }
        diaglog_write(kCoreLogTag, std::string("shell: the page's process ") + why + "; reloading the page");
        webkit_web_view_load_uri(view, kRecoveredUri);
    }

    WindowHostOptions options_;
    gint64 recovery_since_ = 0;
    int recoveries_ = 0;
    bool page_stopped_ = false;
    bool tooltip_stale_ = false;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    gulong menu_handler_ = 0;
    int sink_ = 0;
    int exit_code_ = 0;
};

}  // namespace

bool window_host_available(int* argc, char*** argv) {
    settle_session_bus();
    return gtk_init_check(argc, argv);
}

int run_window_host(const AppContext& context, WindowHostOptions options) {
    // The page's media element reaches the core's stream relay from the window's origin only.
    set_stream_relay_page_origins({kOrigin});
    WindowHost host(context, std::move(options));
    return host.run();
}

}  // namespace zoph
