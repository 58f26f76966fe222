#include "commands/settings.hpp"

#include "platform/xdg.hpp"
#include "settings_file.hpp"

namespace zoph::commands {

namespace {

std::optional<std::filesystem::path> data_dir() {
    auto dir = platform::app_data_dir();
    if (!platform::ensure_private_dir(dir)) return std::nullopt;
    return dir;
}

}  // namespace

CommandResult settings_load(Args&) {
    auto dir = data_dir();
    if (!dir) return CommandResult::fail("No data directory");
    settings::Loaded loaded;
    auto r = settings::load(*dir, &loaded);
    if (!r.ok) return r;
    Json answer{{"ok", true},
                {"settings", std::move(loaded.settings)},
                {"path", settings::path_text_for_page(*dir / "settings.json")}};
    if (loaded.kept_aside) answer["recovered"] = settings::path_text_for_page(*loaded.kept_aside);
    return answer;
}

CommandResult settings_save(Args& args) {
    Json value = args.json("settings");
    auto dir = data_dir();
    if (!dir) return CommandResult::fail("No data directory");
    return settings::save(*dir, value);
}

std::span<const CommandEntry> settings_commands() {
    static constexpr CommandEntry kRows[] = {
        sync_command("settings_load", settings_load),
        sync_command("settings_save", settings_save),
    };
    return kRows;
}

}  // namespace zoph::commands
