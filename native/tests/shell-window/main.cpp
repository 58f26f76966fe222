// Opens the desktop window on the fixture page under a virtual display and follows the page's
// steps: commands round-trip, an event from a runtime thread reaches the page, and a guarded
// close request is handed to the page, which confirms it, so the window goes and the loop ends
// with exit code 0. A new window and a navigation away go to the opener instead.
#include <gtk/gtk.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge/session/state.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "shell/app_context.hpp"
#include "shell/opener.hpp"
#include "shell/process.hpp"
#include "core/state_registry.hpp"
#include "shell/window_host.hpp"

using namespace zoph;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FIXTURE_DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (!window_host_available(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    StateRegistry::instance().manage(std::make_shared<AppState>());
    start_runtime();

    WindowHostOptions options;
    options.assets = [dir](std::string_view path) -> std::optional<std::string> {
        if (path.find("..") != std::string_view::npos) return std::nullopt;
        std::ifstream in(dir + std::string(path), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    options.console_to_stdout = true;
    // The opener's system handler is replaced: the two URLs the page sends away are collected,
    // and once both are there the page hears of it.
    std::vector<std::string> opened;
    set_url_launcher_for_tests([&](const std::string& url) -> std::optional<std::string> {
        opened.push_back(url);
        std::fprintf(stderr, "opened: %s\n", url.c_str());
        if (opened.size() == 2) emit_event("corvale-viewer://shell-test-opened", nullptr);
        return std::nullopt;
    });
    bool closing = false;
    std::string failure;
    options.on_page_title = [&](MainWindow* window, const std::string& title) {
        std::fprintf(stderr, "page: %s\n", title.c_str());
        if (title == "READY") {
            // From a runtime thread, as the core's events come.
            boost::asio::post(runtime(), [] {
                emit_event("corvale-viewer://shell-test", Json{{"n", 42}, {"text", "a\u00e9\u2028b"}});
            });
        } else if (title == "CLOSE") {
            closing = true;
            window->request_close();
        } else if (title.rfind("FAIL", 0) == 0) {
            failure = title;
            request_exit(1);
        }
    };
    g_timeout_add_seconds(std::getenv("WINDOW_TEST_SECONDS") ? std::atoi(std::getenv("WINDOW_TEST_SECONDS")) : 120, [](gpointer) -> gboolean {
        std::fprintf(stderr, "the page did not finish\n");
        request_exit(3);
        return G_SOURCE_REMOVE;
    }, nullptr);

    int code = run_window_host(build_app_context(), std::move(options));
    stop_runtime();
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const std::vector<std::string> expected_opened = {"https://example.org/new", "https://example.com/away"};
    if (opened != expected_opened) {
        std::fprintf(stderr, "the opener got %zu URLs, not the two expected\n", opened.size());
        return 1;
    }
    if (code != 0 || !closing) {
        std::fprintf(stderr, "window ended with code %d before the close step\n", code);
        return 1;
    }
    std::fprintf(stderr, "window test passed\n");
    return 0;
}
