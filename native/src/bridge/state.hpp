#pragma once
// The one application state shared by every command and task.
#include <atomic>
#include <memory>
#include <string>

#include "json.hpp"

namespace zoph {

struct AppState {
    // Filled by set-up: the user-agent text and the version information of this build.
    std::string user_agent;
    Json version_info;

    // Close guard (window close is held back and handed to the page while set).
    std::atomic<bool> close_guard{false};
    std::atomic<bool> close_pending{false};
};

}  // namespace zoph
