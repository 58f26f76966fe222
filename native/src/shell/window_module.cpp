// The entry of the window module (built into zoph-client-window.so with the window's sources).
#include "shell/window_module.hpp"

extern "C" const zoph::WindowHostEntry* zoph_window_host_entry() {
    static const zoph::WindowHostEntry entry{&zoph::window_host_available, &zoph::run_window_host};
    return &entry;
}
