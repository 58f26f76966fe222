#pragma once
// The desktop window as a module of its own (zoph-client-window.so beside the executable), loaded
// only when the client opens the window: the browser host then never maps GTK, WebKitGTK,
// GStreamer or the many libraries they bring (speech synthesis among them).
#include <string>

#include "shell/window_host.hpp"

namespace zoph {

// The window host's two entry points, as the module gives them.
struct WindowHostEntry {
    bool (*available)(int* argc, char*** argv);
    int (*run)(const AppContext& context, WindowHostOptions options);
};

// The module's entry, loaded once; null with `error` set when it cannot be loaded.
const WindowHostEntry* load_window_host(std::string& error);

}  // namespace zoph

// The symbol the loader looks up in the module.
extern "C" const zoph::WindowHostEntry* zoph_window_host_entry();
