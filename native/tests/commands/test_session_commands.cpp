/*
 * Runs session preference commands through the dispatcher and checks both the reply and the global
 * preference it changes. The helper starts the runtime, registers a new AppState and blocks until
 * the command answers.
 */
#include <gtest/gtest.h>

#include <future>

#include "bridge/session/session_prefs.hpp"
#include "bridge/session/state.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

using namespace zoph;

namespace {
// The future makes synchronous and asynchronous commands look alike. Each call replaces the
// AppState, but MAX_MATURITY and RADAR_ALERTS are globals and keep their values between calls.
CommandResult call(const char* name, Json args) {
    start_runtime();
    StateRegistry::instance().manage(std::make_shared<AppState>());
    std::promise<CommandResult> p;
    EXPECT_TRUE(dispatch_command(name, std::move(args), [&](const CommandResult& r) { p.set_value(r); }));
    return p.get_future().get();
}
}  // namespace

TEST(SessionCommands, MaxMaturity) {
    auto r = call("sl_set_max_maturity", Json{{"level", "  PG "}});
    ASSERT_TRUE(r.ok);
    // The level is matched without its outer spaces, yet the reply echoes it as it was sent.
    EXPECT_EQ(r.value, (Json{{"ok", true}, {"level", "  PG "}}));
    EXPECT_EQ(MAX_MATURITY.load(), 0);
    r = call("sl_set_max_maturity", Json{{"level", ""}});
    EXPECT_EQ(r.error, "unknown maturity level: ");
    // A refused level leaves the stored one as it was.
    EXPECT_EQ(MAX_MATURITY.load(), 0);
    EXPECT_FALSE(call("sl_set_max_maturity", Json{{"level", 2}}).ok);
    call("sl_set_max_maturity", Json{{"level", "Moderate"}});
    EXPECT_EQ(MAX_MATURITY.load(), 1);
}

TEST(SessionCommands, RadarAlertsClamp) {
    // Whole ranges are clamped to 1 through 1024: 0 is stored as 1 and 5000 as 1024, even with
    // alerts disabled. The reply gives the stored range, not the one sent. Fractions and negative
    // numbers are refused instead of clamped.
    struct Row {
        bool enabled;
        Json range;
        std::uint32_t stored;
    } rows[] = {{true, 0, 1}, {true, 1024, 1024}, {false, 5000, 1024}, {true, 96, 96}};
    for (const auto& row : rows) {
        auto r = call("sl_set_radar_alerts", Json{{"enabled", row.enabled}, {"range", row.range}});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, (Json{{"ok", true}, {"enabled", row.enabled}, {"range", row.stored}}));
        EXPECT_EQ(RADAR_ALERTS.range.load(), row.stored);
        EXPECT_EQ(RADAR_ALERTS.enabled.load(), row.enabled);
    }
    EXPECT_FALSE(call("sl_set_radar_alerts", Json{{"enabled", true}, {"range", 1.5}}).ok);
    EXPECT_FALSE(call("sl_set_radar_alerts", Json{{"enabled", true}, {"range", -3}}).ok);
}
