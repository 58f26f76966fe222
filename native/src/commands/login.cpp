#include "commands/login.hpp"

#include "bridge/session_prefs.hpp"

namespace zoph::commands {

boost::asio::awaitable<CommandResult> sl_set_max_maturity(Args args) {
    std::string level = args.text("level");
    auto parsed = parse_maturity_level(level);
    if (!parsed) co_return CommandResult::fail("unknown maturity level: " + level);
    MAX_MATURITY.store(*parsed);
    co_return Json{{"ok", true}, {"level", level}};
}

boost::asio::awaitable<CommandResult> sl_set_radar_alerts(Args args) {
    bool enabled = args.flag("enabled");
    std::uint32_t range = args.u32("range");
    range = range == 0 ? 1 : range > 1024 ? 1024 : range;
    RADAR_ALERTS.enabled.store(enabled);
    RADAR_ALERTS.range.store(range);
    co_return Json{{"ok", true}, {"enabled", enabled}, {"range", range}};
}

}  // namespace zoph::commands
