#pragma once
// The desktop window: GTK 3 and WebKitGTK 4.1. One window "main" showing the embedded page from
// zoph://app/, with the page global injected and the command channel held to that top page.
#include <functional>
#include <string>

#include "shell/app_context.hpp"
#include "shell/web_content.hpp"

namespace zoph {

// What set-up (and a test driver) may do with the window. Main thread only.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual void set_title(const std::string& title) = 0;
    virtual void disable_default_context_menu() = 0;
    // A close request, as from the window manager (it goes through the close guard).
    virtual void request_close() = 0;
};

struct WindowHostOptions {
    AssetSource assets = embedded_assets();
    // Called once the window exists, before the page loads (the set-up hook).
    std::function<void(MainWindow*)> setup;
    // Called on the main thread when the page's document title changes (test drivers).
    std::function<void(MainWindow*, const std::string&)> on_page_title;
    // The page's console messages on standard output (test drivers).
    bool console_to_stdout = false;
    // Lets one WebDriver session at a time drive the window's page (the --automation switch).
    // Off unless asked for: then the web context refuses every automation request.
    bool automation = false;
    // Called on the main thread when the window's display has gone (its X server ended or the
    // connection to it broke): the process ends as soon as it returns, so it does what the
    // process does after the loop (the session's logout, bounded in time).
    std::function<void()> on_display_lost;
};

// Initialises GTK; false when no display can be opened.
bool window_host_available(int* argc, char*** argv);

// Creates the window from the context, runs the main loop until the window is gone or the page
// asks to exit, and returns the exit code (0 when the window was closed). When the display goes
// the process ends in it, after on_display_lost, with code 1.
int run_window_host(const AppContext& context, WindowHostOptions options);

}  // namespace zoph
