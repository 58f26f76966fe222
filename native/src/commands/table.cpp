// The command table: every command the page can call, joined from each area's rows in the
// fixed order of areas. A command whose feature is not built is not listed, and the page's call
// is answered as an unknown command.
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/shell.hpp"
#include "commands/about.hpp"
#include "commands/circuits.hpp"
#include "commands/login.hpp"
#include "commands/proxy.hpp"
#include "commands/chat.hpp"
#include "commands/links.hpp"
#include "commands/groups.hpp"
#include "commands/chat_sessions.hpp"
#include "commands/profiles.hpp"
#include "commands/people.hpp"
#include "commands/objects.hpp"
#include "commands/avatar.hpp"
#include "commands/map.hpp"
#include "commands/land.hpp"
#include "commands/inventory.hpp"
#include "commands/scripts.hpp"
#include "commands/voice.hpp"
#include "commands/money.hpp"
#include "commands/settings.hpp"
#include "commands/feeds.hpp"

namespace zoph {

namespace {

using namespace commands;

using AreaRows = std::span<const CommandEntry> (*)();
constexpr AreaRows kAreas[] = {
    shell_commands,
    about_commands,
    circuits_commands,
    login_commands,
    proxy_commands,
    chat_commands,
    links_commands,
    groups_commands,
    chat_sessions_commands,
    profiles_commands,
    people_commands,
    objects_commands,
    avatar_commands,
    map_commands,
    land_commands,
    inventory_commands,
    scripts_commands,
    voice_commands,
    money_commands,
    settings_commands,
    feeds_commands,
};

}  // namespace

std::span<const CommandEntry> command_table() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> all;
        for (AreaRows area : kAreas) {
            const auto rows = area();
            all.insert(all.end(), rows.begin(), rows.end());
        }
        return all;
    }();
    return table;
}

}  // namespace zoph
