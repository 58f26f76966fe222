#pragma once
// The one application state shared by every command and task.
#include <atomic>
#include <memory>

namespace zoph {

struct AppState {
    // Close guard (window close is held back and handed to the page while set).
    std::atomic<bool> close_guard{false};
    std::atomic<bool> close_pending{false};
};

}  // namespace zoph
