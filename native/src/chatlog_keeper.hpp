#pragma once
// The chat-log keeper: the one writer of the chat logs. It writes every record the session
// journal hands over (each line of nearby chat and instant messages, as it comes) into the
// resident's logs, for the kinds whose switches the settings file has on, within moments of the
// line's arrival; a write that fails is tried again a second later.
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

// Sets the journal's keeper and starts its ticks on the runtime (once).
void install_chat_log_keeper();

// Writes, on the calling thread, every line still waiting (the process is ending).
void write_chat_logs_now();

}  // namespace zoph
