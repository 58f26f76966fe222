#pragma once
// The chat-log keeper: writes the lines the session journal hands over (the lines no page wrote)
// into the resident's chat logs, for the kinds whose switches the settings file has on.
#include <filesystem>

#include "core/json.hpp"

namespace zoph {

struct ChatLogSwitches {
    bool avatars = false;
    bool groups = false;
    bool local = false;
};

// The switches as the page stores them ("corvale-settings" in settings.json); all off for a
// missing or unreadable file.
ChatLogSwitches chat_log_switches_of(const Json& settings);

// Sets the journal's keeper (once).
void install_chat_log_keeper();

}  // namespace zoph
