/*
 * Stores the page's settings, drafts and chat logs as files in the application's data directory.
 * Each command reads its arguments, gets the directory through data_dir and passes both to the
 * settings, drafts or chatlogs functions, which do the file work. No state is kept here between
 * calls. The chat log commands are coroutines but await nothing, so each does its file work in one
 * go on the thread that runs it.
 */
#include "commands/settings.hpp"

#include "chatlogs.hpp"
#include "drafts_file.hpp"
#include "platform/xdg.hpp"
#include "settings_file.hpp"

namespace zoph::commands {

namespace {

// Prepares the directory anew on each call, with nothing cached. An empty result means it could
// not be made ready, and each command must check for that before using the path.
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
    // The result tells whether loading worked and the data comes back through loaded, so loaded is
    // read only after the check.
    auto r = settings::load(*dir, &loaded);
    if (!r.ok) return r;
    Json answer{{"ok", true},
                {"settings", std::move(loaded.settings)},
                {"path", settings::path_text_for_page(*dir / "settings.json")}};
    // "recovered" appears only when the loader has set a file aside, and gives that file's path;
    // the page can test for the key alone.
    if (loaded.kept_aside) answer["recovered"] = settings::path_text_for_page(*loaded.kept_aside);
    return answer;
}

CommandResult settings_save(Args& args) {
    Json value = args.json("settings");
    auto dir = data_dir();
    if (!dir) return CommandResult::fail("No data directory");
    return settings::save(*dir, value);
}

CommandResult drafts_load(Args&) {
    auto dir = data_dir();
    if (!dir) return CommandResult::fail("No data directory");
    // Hands back all drafts at once, while saving and deleting work on one key.
    return drafts::load_all(*dir);
}

CommandResult draft_save(Args& args) {
    const std::string key = args.text("key");
    Json value = args.json("value");
    auto dir = data_dir();
    if (!dir) return CommandResult::fail("No data directory");
    return drafts::save(*dir, key, value);
}

CommandResult draft_delete(Args& args) {
    const std::string key = args.text("key");
    auto dir = data_dir();
    if (!dir) return CommandResult::fail("No data directory");
    return drafts::remove(*dir, key);
}

boost::asio::awaitable<CommandResult> chat_log_append(Args args) {
    const std::string agent = args.text("agent");
    const std::string kind = args.text("kind");
    const std::string name = args.text("name");
    const std::string line = args.text("line");
    // An over-long line is refused before anything else is looked at.
    if (line.size() > chatlogs::kMaxLineBytes) co_return CommandResult::fail("Log line too long");
    auto dir = data_dir();
    if (!dir) co_return CommandResult::fail("No data directory");
    co_return chatlogs::append(*dir, agent, kind, name, line);
}

boost::asio::awaitable<CommandResult> chat_log_tail(Args args) {
    const std::string agent = args.text("agent");
    const std::string kind = args.text("kind");
    const std::string name = args.text("name");
    const auto lines = args.opt_unsigned_int("lines");
    auto dir = data_dir();
    if (!dir) co_return CommandResult::fail("No data directory");
    std::optional<std::int64_t> count;
    // The limit is applied while the number is still unsigned, so a huge value cannot turn
    // negative in the cast. A request above kMaxTailLines gets kMaxTailLines; without "lines" the
    // count stays empty and tail chooses.
    if (lines) count = std::int64_t(std::min<std::uint64_t>(*lines, chatlogs::kMaxTailLines));
    co_return chatlogs::tail(*dir, agent, kind, name, count);
}

boost::asio::awaitable<CommandResult> chat_log_delete(Args args) {
    const std::string agent = args.text("agent");
    const std::string kind = args.text("kind");
    // A missing name is passed on as missing, not as empty text, so delete_logs can tell the two
    // apart. Replacing it with a default would lose that difference.
    const auto name = args.opt_text("name");
    auto dir = data_dir();
    if (!dir) co_return CommandResult::fail("No data directory");
    co_return chatlogs::delete_logs(*dir, agent, kind, name);
}

boost::asio::awaitable<CommandResult> chat_log_list(Args) {
    auto dir = data_dir();
    if (!dir) co_return CommandResult::fail("No data directory");
    // Walks the log files afresh, so the list shows what is on disk now.
    co_return Json{{"ok", true}, {"logs", chatlogs::list_json(chatlogs::walk_chat_logs(*dir))}};
}

boost::asio::awaitable<CommandResult> chat_log_usage(Args) {
    auto dir = data_dir();
    if (!dir) co_return CommandResult::fail("No data directory");
    std::uint64_t bytes = 0;
    const auto entries = chatlogs::walk_chat_logs(*dir);
    // Adds up the sizes found by the walk: two logs of 100 and 250 bytes give "bytes" 350 and
    // "files" 2. With no logs both are 0.
    for (const auto& e : entries) bytes += e.bytes;
    co_return Json{{"ok", true}, {"bytes", bytes}, {"files", entries.size()}, {"path", settings::path_text_for_page(*dir)}};
}

std::span<const CommandEntry> settings_commands() {
    // Static, since the returned span refers to these rows after the function returns.
    static constexpr CommandEntry kRows[] = {
        sync_command("settings_load", settings_load),
        sync_command("settings_save", settings_save),
        sync_command("drafts_load", drafts_load),
        sync_command("draft_save", draft_save),
        sync_command("draft_delete", draft_delete),
        async_command("chat_log_append", chat_log_append),
        async_command("chat_log_tail", chat_log_tail),
        async_command("chat_log_delete", chat_log_delete),
        async_command("chat_log_list", chat_log_list),
        async_command("chat_log_usage", chat_log_usage),
    };
    return kRows;
}

}  // namespace zoph::commands
