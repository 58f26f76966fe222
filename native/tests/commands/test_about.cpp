#include <gtest/gtest.h>

#include <future>

#include "bridge/session/state.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "version_info.hpp"

using namespace zoph;

namespace {
CommandResult call(const char* name) {
    std::promise<CommandResult> p;
    EXPECT_TRUE(dispatch_command(name, Json::object(), [&](const CommandResult& r) { p.set_value(r); }));
    return p.get_future().get();
}
}  // namespace

TEST(VersionAndHealth, AnswerTheRecordAndTheCircuitCount) {
    start_runtime();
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
    EXPECT_EQ(health.value["viewer"]["displayVersion"], "0.12.0 (0) Client Release");

    auto version = call("bridge_version");
    ASSERT_TRUE(version.ok);
    EXPECT_EQ(version.value, app->version_info);
    StateRegistry::instance().clear_for_tests();
}
