/*
 * Sends commands through the dispatcher as a caller would and checks the answers about version,
 * health and memory. The commands read the AppState placed in StateRegistry, which is shared by
 * the whole process, so the first two tests start the runtime, clear the registry, place their own
 * state and clear it again at the end. The last test relies on the grid session fixture instead
 * and follows the session count as circuits open.
 */
#include <gtest/gtest.h>

#include <future>

#include "bridge/session/state.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "support/grid_session_fixture.hpp"
#include "support/proc_figures.hpp"
#include "version_info.hpp"

using namespace zoph;

namespace {
// Turns the callback into a plain return value. Waiting on the future keeps the promise, captured
// by reference, alive until the callback has run, on whichever thread that happens.
CommandResult call(const char* name) {
    std::promise<CommandResult> p;
    EXPECT_TRUE(dispatch_command(name, Json::object(), [&](const CommandResult& r) { p.set_value(r); }));
    return p.get_future().get();
}

}  // namespace

TEST(VersionAndHealth, AnswerTheRecordAndTheCircuitCount) {
    start_runtime();
    // State left by an earlier test would make the next check, which expects a failure, succeed.
    StateRegistry::instance().clear_for_tests();
    EXPECT_FALSE(call("bridge_health").ok);  // no state placed yet

    auto app = std::make_shared<AppState>();
    app->version_info = build_version_info("Zoph Client Release", 0, 12, 0, 0);
    StateRegistry::instance().manage(app);
    auto health = call("bridge_health");
    ASSERT_TRUE(health.ok) << health.error;
    EXPECT_EQ(health.value["ok"], true);
    EXPECT_EQ(health.value["role"], "native");
    EXPECT_EQ(health.value["sessions"], 0);
    EXPECT_EQ(health.value["poll"], Json({{"ok", true}}));
    EXPECT_EQ(health.value["dev"], false);
    // Built from 0, 12, 0 and 0 above; the last one is the figure in parentheses, and the first
    // word of the name is not shown.
    EXPECT_EQ(health.value["viewer"]["displayVersion"], "0.12.0 (0) Client Release");

    auto version = call("bridge_version");
    ASSERT_TRUE(version.ok);
    EXPECT_EQ(version.value, app->version_info);
    StateRegistry::instance().clear_for_tests();
}

// The comparison figures are read straight after the command, because both sides are live values
// that drift apart with time.
TEST(AppMemory, AnswersTheMachinesAndThisProcesssFigures) {
    start_runtime();
    StateRegistry::instance().clear_for_tests();
    StateRegistry::instance().manage(std::make_shared<AppState>());
    const auto memory = call("app_memory");
    const std::uint64_t rss = zoph::testing::resident_bytes();
    const std::uint64_t total = zoph::testing::proc_bytes("/proc/meminfo", "MemTotal:");
    const std::uint64_t available = zoph::testing::proc_bytes("/proc/meminfo", "MemAvailable:");
    ASSERT_TRUE(memory.ok) << memory.error;
    EXPECT_EQ(memory.value.size(), 3u);
    // Allows a difference of 4 MiB, as this process may allocate between the two readings.
    EXPECT_NEAR(memory.value["process"].get<double>(), static_cast<double>(rss), 4 << 20);
    EXPECT_NEAR(memory.value["total"].get<double>(), static_cast<double>(total), total / 100.0);
    // What other processes do moves the machine's figure between the two readings: 2% of it.
    EXPECT_NEAR(memory.value["used"].get<double>(), static_cast<double>(total - available), total / 50.0);
    StateRegistry::instance().clear_for_tests();
}

// With one live session and one more open circuit the health answer counts two.
class HealthOfCircuits : public GridSessionTest {};

TEST_F(HealthOfCircuits, CountsTheSessionAndEveryOtherOpenCircuit) {
    EXPECT_EQ(call("bridge_health", Json::object()).value["sessions"], 0);
    start_plain_session("11111111-2222-4333-8444-555555555555");
    // A session counts once; its own circuit must not add a second.
    EXPECT_EQ(call("bridge_health", Json::object()).value["sessions"], 1);
    // Opens a circuit to the fixture's simulator on the loopback address without starting a
    // session, so the count goes from 1 to 2.
    auto raw = call("sl_open_circuit", Json{{"simIp", "127.0.0.1"}, {"simPort", sim->port()}});
    ASSERT_TRUE(raw.ok) << raw.error;
    const auto health = call("bridge_health", Json::object());
    ASSERT_TRUE(health.ok) << health.error;
    EXPECT_EQ(health.value["sessions"], 2);
}
