#pragma once
// The main window's close guard: while the page has armed it, a close request is held back
// and handed to the page as "close-requested".
#include <functional>

namespace zoph {

// Called by the window host for a close request; returns true when the window may close.
bool on_main_window_close_request();

// The host's way of destroying its window without raising another close request.
void set_destroy_main_window(std::function<void()> destroy);
void destroy_main_window();

}  // namespace zoph
