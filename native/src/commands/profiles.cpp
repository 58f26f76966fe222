// Commands of names, profiles, picks, classifieds and notes. Rows go into this area's list;
// commands/table.cpp joins it.
#include "commands/profiles.hpp"

#include "bridge/names/names.hpp"
#include "bridge/session/state.hpp"

namespace zoph::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<CommandResult> sl_resolve_display_names(Args args) {
    std::vector<std::string> ids = args.text_list("ids");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    const std::size_t requested = ids.size();
    co_await resolve_display_names(app, circuit, std::move(ids));
    co_return Json{{"ok", true}, {"requested", requested}};
}

const CommandEntry kCommands[] = {
    async_command("sl_resolve_display_names", sl_resolve_display_names),
};

}  // namespace

std::span<const CommandEntry> profiles_commands() { return kCommands; }

}  // namespace zoph::commands
