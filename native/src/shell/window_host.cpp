#include "shell/window_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <string>
#include <vector>

#include "diaglog.hpp"
#include "core/events.hpp"
#include "platform/xdg.hpp"
#include "shell/assets.hpp"
#include "shell/close_guard.hpp"
#include "shell/opener.hpp"
#include "shell/page_channel.hpp"
#include "shell/voice_window.hpp"
#include "shell/process.hpp"

namespace zoph {

namespace {

constexpr const char* kScheme = "zoph";
constexpr const char* kOrigin = "zoph://app";
constexpr const char* kStartUri = "zoph://app/index.html";
// After the page's web process ended: the page comes back to the running session and says why.
constexpr const char* kRecoveredUri = "zoph://app/index.html?recovered=crash";
// A page that keeps dying is not reloaded without end.
constexpr int kMaxRecoveries = 3;
constexpr gint64 kRecoveryWindowUs = 60 * G_USEC_PER_SEC;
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

// The window's first size: its own, or the work area of the screen it opens on when that is
// smaller (never below the window's minimum).
void fit_to_work_area(const WindowConfig& cfg, int& width, int& height) {
    width = cfg.width;
    height = cfg.height;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::max(std::min(width, area.width), cfg.min_width);
    if (area.height > 0) height = std::max(std::min(height, area.height), cfg.min_height);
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

class WindowHost final : public MainWindow {
public:
    WindowHost(const AppContext& context, WindowHostOptions options) : options_(std::move(options)) {
        const WindowConfig cfg = context.windows.empty() ? WindowConfig{} : context.windows.front();
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, cfg.title.c_str());
        int width = 0, height = 0;
        fit_to_work_area(cfg, width, height);
        gtk_window_set_default_size(window_, width, height);
        GdkGeometry hints{};
        hints.min_width = cfg.min_width;
        hints.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        set_icon();
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             return on_main_window_close_request() ? FALSE : TRUE;
                         }),
                         nullptr);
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
        g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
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
        // Ctrl+C and SIGTERM end the window's loop like a quit, so that the session is logged out
        // and its lines are kept before the process ends.
        auto on_stop_signal = +[](gpointer) -> gboolean {
            diaglog_write(kCoreLogTag, "shell: asked to stop by a signal; quitting");
            if (gtk_main_level() > 0) gtk_main_quit();
            return G_SOURCE_CONTINUE;
        };
        const guint stop_int = g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
        const guint stop_term = g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
        gtk_widget_show_all(GTK_WIDGET(window_));
        webkit_web_view_load_uri(view_, kStartUri);
        gtk_main();
        g_source_remove(stop_int);
        g_source_remove(stop_term);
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
        // A WebDriver session may drive the page only when the window was started with
        // --automation; without it the context refuses every session that asks.
        webkit_web_context_set_automation_allowed(ctx, options_.automation ? TRUE : FALSE);
        if (options_.automation) {
            diaglog_write(kCoreLogTag, "shell: automation allowed (--automation)");
            g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        return ctx;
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
            content = serve_path(path, host->options_.assets);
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

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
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
        const gint64 now = g_get_monotonic_time();
        if (now - host->recovery_since_ > kRecoveryWindowUs) {
            host->recovery_since_ = now;
            host->recoveries_ = 0;
        }
        if (++host->recoveries_ > kMaxRecoveries) {
            diaglog_write(kCoreLogTag, std::string("shell: the page's process ") + why + " again; not reloading it");
            return;
        }
        diaglog_write(kCoreLogTag, std::string("shell: the page's process ") + why + "; reloading the page");
        webkit_web_view_load_uri(view, kRecoveredUri);
    }

    WindowHostOptions options_;
    gint64 recovery_since_ = 0;
    int recoveries_ = 0;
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
    WindowHost host(context, std::move(options));
    return host.run();
}

}  // namespace zoph
