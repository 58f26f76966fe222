/*
 * Runs effects against a live test session and checks what reaches the simulator socket, the event
 * sinks and the name lookup service. Effects are applied through run(), but some of their work
 * finishes later, so such results are awaited with eventually(). Time is moved by hand on the
 * session's clock. The effect services and the private-host switch are shared beyond a single
 * session, so a test has to set the values it relies on.
 */
#include <gtest/gtest.h>

#include <future>

#include "bridge/eventqueue/effects.hpp"
#include "support/eq_test_support.hpp"

namespace zoph {
namespace {

using testing::eventually;
using testing::LiveSession;
using testing::run;

// Records every name lookup the executor starts.
struct LookupRecorder {
    // Guards lookups, which the lookup coroutine fills while the test polls count().
    std::mutex m;
    std::vector<std::vector<std::string>> lookups;
    LookupRecorder() {
        EffectServices s;
        // The coroutine body uses the captured this, so the recorder has to outlive the lookups it
        // receives.
        s.resolve_display_names = [this](std::shared_ptr<AppState>, std::shared_ptr<Circuit>,
                                          std::vector<std::string> ids) -> boost::asio::awaitable<void> {
            std::lock_guard l(m);
            lookups.push_back(std::move(ids));
            co_return;
        };
        set_effect_services(std::move(s));
    }
    // Puts empty services back, because the installed callback points into this object.
    ~LookupRecorder() { set_effect_services({}); }
    std::size_t count() {
        std::lock_guard l(m);
        return lookups.size();
    }
};

TEST(Effects, NameLookupsAreDeduplicatedForThirtySeconds) {
    LiveSession session;
    LookupRecorder recorder;
    auto resolve = [&](std::vector<std::string> ids) {
        run(apply_effect(Effect::ResolveNames{std::move(ids)}, session.circuit, session.app));
    };
    // The first two ids differ in case alone and the third is empty, so one id is looked up, in
    // the spelling that came first.
    resolve({"ABCDEF00-0000-0000-0000-000000000001", "abcdef00-0000-0000-0000-000000000001", ""});
    ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
    EXPECT_EQ(recorder.lookups[0], (std::vector<std::string>{"ABCDEF00-0000-0000-0000-000000000001"}));
    session.clock->advance(29999);
    // This refused call must not restart the window: if it did, the call one millisecond later, at
    // 30000, would be refused as well.
    resolve({"abcdef00-0000-0000-0000-000000000001", ""});  // still within the window: no task
    session.clock->advance(1);
    resolve({"abcdef00-0000-0000-0000-000000000001"});
    ASSERT_TRUE(eventually([&] { return recorder.count() == 2; }));
    EXPECT_EQ(recorder.lookups[1], (std::vector<std::string>{"abcdef00-0000-0000-0000-000000000001"}));
}

TEST(Effects, EmitsOnlyForTheLiveCircuitInListOrderAfterTheSend) {
    LiveSession session;
    testing::EventLog events;
    std::promise<std::size_t> bytes_waiting_at_emit;
    int listener = add_event_sink([&](const std::string& name, const std::string&) {
        // Samples the simulator's socket at the moment of the event. A promise can be set just
        // once, so the test emits a single chat event.
        if (name == std::string(kEventPrefix) + "chat") bytes_waiting_at_emit.set_value(session.sim_socket.available());
    });
    Effects list;
    list.push_back(Effect::send("StartPingCheck", Json{{"PingID", {{{"PingID", 1}, {"OldestUnacked", 0}}}}}));
    list.push_back(Effect::emit("chat", Json{{"text", "hi"}}));
    run(apply_effects(std::move(list), session.circuit, session.app));
    // Blocks until the sink has run. A count of 0 would mean the event overtook the datagram
    // listed before it.
    EXPECT_GT(bytes_waiting_at_emit.get_future().get(), 0u);  // the datagram was out before the event
    // The sink refers to locals of this test, so it must be gone before they are.
    remove_event_sink(listener);

    // Once another circuit is live, events of this one are dropped; "disconnected" still marks it.
    session.app->set_current_session("another");
    run(apply_effect(Effect::emit("disconnected", Json::object()), session.circuit, session.app));
    EXPECT_TRUE(session.circuit->logout_seen.load());
    EXPECT_TRUE(events.wait_for("disconnected", 50).is_null());
}

TEST(Effects, MoveToSimFollowsOnlyUsableAddresses) {
    LiveSession session;
    boost::asio::ip::udp::socket next_sim(runtime());
    next_sim.open(boost::asio::ip::udp::v4());
    // Port 0 lets the system pick a free port, which is read back below through local_endpoint().
    next_sim.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto old_address = session.circuit->sim_address();
    set_allow_private_hosts(false);
    run(apply_effect(Effect::MoveToSim{"127.0.0.1", "agent", "session", 5, next_sim.local_endpoint().port()},
                     session.circuit, session.app));
    EXPECT_EQ(session.circuit->sim_address(), old_address);  // loopback refused: nothing moves
    run(apply_effect(Effect::MoveToSim{"not an address", "agent", "session", 5, 9000}, session.circuit, session.app));
    EXPECT_EQ(session.circuit->sim_address(), old_address);
    EXPECT_EQ(session.sim_socket.available(), 0u);  // and no handshake went anywhere

    set_allow_private_hosts(true);
    {
        // The lock ends with this block, so it is not held while the move works on the same map.
        std::lock_guard lock(session.circuit->unacked_mutex);
        session.circuit->unacked[99] = UnackedPacket{};
    }
    run(apply_effect(Effect::MoveToSim{"127.0.0.1", "11111111-2222-3333-4444-555555555555",
                                       "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", 5, next_sim.local_endpoint().port()},
                     session.circuit, session.app));
    EXPECT_EQ(session.circuit->sim_address().port(), next_sim.local_endpoint().port());
    {
        std::lock_guard lock(session.circuit->unacked_mutex);
        EXPECT_EQ(session.circuit->unacked.count(99), 0u);  // old resends dropped
    }
    EXPECT_TRUE(eventually([&] { return next_sim.available() > 0; }));  // the handshake went to the new simulator
}

}  // namespace
}  // namespace zoph
