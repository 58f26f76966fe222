#include "chatlog_keeper.hpp"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "bridge/session/session_journal.hpp"
#include "chatlogs.hpp"
#include "diaglog.hpp"
#include "platform/xdg.hpp"
#include "settings_file.hpp"

namespace zoph {

namespace {

// The switches, read again only when the settings file changes.
ChatLogSwitches current_switches(const std::filesystem::path& dir) {
    static std::mutex mutex;
    static struct timespec seen_mtime {};
    static off_t seen_size = -1;
    static ChatLogSwitches cached;
    const std::filesystem::path file = dir / "settings.json";
    struct stat st {};
    std::lock_guard lock(mutex);
    if (::stat(file.c_str(), &st) != 0) return cached = ChatLogSwitches{};
    if (st.st_size == seen_size && st.st_mtim.tv_sec == seen_mtime.tv_sec && st.st_mtim.tv_nsec == seen_mtime.tv_nsec)
        return cached;
    seen_size = st.st_size;
    seen_mtime = st.st_mtim;
    cached = ChatLogSwitches{};
    if (st.st_size < 0 || std::size_t(st.st_size) > settings::kMaxSettingsBytes) return cached;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (auto parsed = settings::parse_strict(bytes)) cached = chat_log_switches_of(*parsed);
    return cached;
}

}  // namespace

ChatLogSwitches chat_log_switches_of(const Json& settings) {
    ChatLogSwitches out;
    if (!settings.is_object()) return out;
    const Json page = settings.value("corvale-settings", Json());
    if (!page.is_object()) return out;
    auto on = [&](const char* key) { return page.value(key, Json()) == true; };
    out.avatars = on("chatLogsAvatars");
    out.groups = on("chatLogsGroups");
    out.local = on("chatLogsLocal");
    return out;
}

void install_chat_log_keeper() {
    static std::once_flag once;
    std::call_once(once, [] {
        session_journal().set_keeper([](const std::string& account, const std::vector<ChatLogRecord>& records) {
            const auto dir = platform::app_data_dir();
            if (!platform::ensure_private_dir(dir)) return;
            const ChatLogSwitches on = current_switches(dir);
            std::size_t written = 0;
            for (const ChatLogRecord& r : records) {
                const bool wanted = r.kind == "avatars" ? on.avatars : r.kind == "groups" ? on.groups : on.local;
                if (!wanted) continue;
                if (chatlogs::append(dir, account, r.kind, r.name, r.line).ok) ++written;
            }
            if (written && diaglog_enabled())
                diaglog_write(kCoreLogTag, "chat logs: wrote " + std::to_string(written) + " line(s) no page had written");
        });
    });
}

}  // namespace zoph
