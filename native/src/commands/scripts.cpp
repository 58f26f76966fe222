// Commands of scripts, animations and the animation overrider. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/scripts.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/scripts/animation.hpp"
#include "commands/answer.hpp"
#include "bridge/scripts/ao_import.hpp"
#include "bridge/scripts/lsl_format.hpp"
#include "bridge/scripts/lsl_syntax.hpp"
#include "bridge/scripts/script_save.hpp"
#include "platform/xdg.hpp"

namespace zoph::commands {

namespace {

namespace asio = boost::asio;

// Formatting yields either the new text or an error, and the error becomes the command's failure,
// so the page never gets half a result.
CommandResult sl_lsl_format(Args& args) {
    auto formatted = lsl_format(args.text("text"));
    if (!formatted) return CommandResult::fail(std::move(formatted.error));
    return CommandResult(Json{{"ok", true}, {"text", std::move(*formatted)}});
}

asio::awaitable<CommandResult> sl_lsl_language(Args args) {
    std::optional<std::filesystem::path> dir;
    // An empty path means there is no data directory. It is passed on as an empty optional, so
    // that lsl_language is not given a blank path to work with.
    if (auto d = platform::app_data_dir(); !d.empty()) dir = std::move(d);
    co_return answer(co_await lsl_language(args.app(), std::move(dir)));
}

asio::awaitable<CommandResult> sl_script_save(Args args) {
    std::string item = args.text("itemId");
    std::string text = args.text("text");
    // A missing target stays an empty optional, and save_script decides what that means.
    std::optional<std::string> target = args.opt_text("target");
    co_return answer(co_await save_script(args.app(), std::move(item), std::move(text), std::move(target)));
}

asio::awaitable<CommandResult> sl_animation_play(Args args) {
    std::string id = args.text("assetId");
    // Playing and stopping are the same call; the last argument is true to start and false to
    // stop.
    co_return answer(co_await send_agent_animation(args.app(), std::move(id), true));
}

asio::awaitable<CommandResult> sl_animation_stop(Args args) {
    std::string id = args.text("assetId");
    co_return answer(co_await send_agent_animation(args.app(), std::move(id), false));
}

// Takes a path of its own through apply_stand_animation, not the plain play call above.
asio::awaitable<CommandResult> sl_animation_apply_stand(Args args) {
    std::string id = args.text("assetId");
    co_return answer(co_await apply_stand_animation(args.app(), std::move(id)));
}

// Needs no arguments: the source is found in the inventory by the import itself.
asio::awaitable<CommandResult> sl_firestorm_ao_import(Args args) {
    co_return answer(co_await import_ao_from_inventory(args.app()));
}

// Formatting is the one sync row, since it works on the given text alone and awaits nothing. A
// handler that awaits must use async_command.
constexpr CommandEntry kCommands[] = {
    sync_command("sl_lsl_format", sl_lsl_format),
    async_command("sl_lsl_language", sl_lsl_language),
    async_command("sl_script_save", sl_script_save),
    async_command("sl_animation_play", sl_animation_play),
    async_command("sl_animation_stop", sl_animation_stop),
    async_command("sl_animation_apply_stand", sl_animation_apply_stand),
    async_command("sl_firestorm_ao_import", sl_firestorm_ao_import),
};

}  // namespace

// The table is static, so the span stays valid after the call.
std::span<const CommandEntry> scripts_commands() { return kCommands; }

}  // namespace zoph::commands
