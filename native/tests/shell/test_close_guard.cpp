#include <gtest/gtest.h>

#include "bridge/session/state.hpp"
#include "commands/dispatch.hpp"
#include "core/events.hpp"
#include "shell/close_guard.hpp"
#include "core/state_registry.hpp"

using namespace zoph;

namespace {

struct CloseGuardTest : ::testing::Test {
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    int events = 0;
    int destroyed = 0;
    int listener = 0;
    void SetUp() override {
        StateRegistry::instance().clear_for_tests();
        StateRegistry::instance().manage(app);
        listener = listen_native("corvale-viewer://close-requested", [this](const Json& p) {
            EXPECT_TRUE(p.is_null());
            ++events;
        });
        set_destroy_main_window([this] { ++destroyed; });
    }
    void TearDown() override {
        unlisten_native(listener);
        set_destroy_main_window(nullptr);
        StateRegistry::instance().clear_for_tests();
    }
    Json call(const char* name, Json args = Json::object()) {
        CommandResult got;
        EXPECT_TRUE(dispatch_command(name, std::move(args), [&](const CommandResult& r) { got = r; }));
        EXPECT_TRUE(got.ok) << got.error;
        return got.value;
    }
};

}  // namespace

TEST_F(CloseGuardTest, StateTable) {
    // off, idle: closes, nothing emitted
    EXPECT_TRUE(on_main_window_close_request());
    EXPECT_EQ(events, 0);
    // on, idle: held back once, event once
    EXPECT_TRUE(call("set_close_guard", {{"guard", true}}).is_null());
    EXPECT_FALSE(on_main_window_close_request());
    EXPECT_EQ(events, 1);
    // on, pending: the second request passes without another event
    EXPECT_TRUE(on_main_window_close_request());
    EXPECT_EQ(events, 1);
    // guard true while pending keeps it pending; confirm destroys once
    call("set_close_guard", {{"guard", true}});
    EXPECT_TRUE(app->close_pending);
    call("confirm_close");
    EXPECT_EQ(destroyed, 1);
    call("confirm_close");
    EXPECT_EQ(destroyed, 1);
    // cancel then another request is held back again
    EXPECT_FALSE(on_main_window_close_request());
    call("cancel_close");
    EXPECT_FALSE(on_main_window_close_request());
    EXPECT_EQ(events, 3);
    // guard false while pending clears it: window stays, next request closes
    call("set_close_guard", {{"guard", false}});
    EXPECT_FALSE(app->close_pending);
    EXPECT_TRUE(on_main_window_close_request());
    EXPECT_EQ(destroyed, 1);
}

TEST_F(CloseGuardTest, GuardNeedsABoolean) {
    CommandResult got;
    dispatch_command("set_close_guard", Json{{"guard", 1}}, [&](const CommandResult& r) { got = r; });
    EXPECT_FALSE(got.ok);
    EXPECT_FALSE(app->close_guard);
}
