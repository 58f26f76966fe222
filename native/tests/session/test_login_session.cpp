// A whole session against the in-process test grid: login, seed capabilities, session start,
// "connected", relogin, logout with "disconnected", on a manual clock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/circuit/circuit.hpp"
#include "core/clock.hpp"
#include "bridge/session/logout.hpp"
#include "bridge/session/state.hpp"
#include "codec/mod.hpp"
#include "commands/dispatch.hpp"
#include "core/events.hpp"
#include "login_service.hpp"
#include "options.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "simulator.hpp"
#include "support/grid_session_fixture.hpp"

using namespace zoph;
using namespace std::chrono_literals;

namespace {

// Collects the payloads of one native event for as long as the object lives, so a test can count
// them and look at the first or last. Create it before the command that may raise the event, or an
// early one is missed.
class EventCount {
public:
    explicit EventCount(const char* name) {
        // Registered in the constructor's body, when the mutex and the list already exist, because
        // the callback uses both through this.
        id_ = listen_native(std::string(kEventPrefix) + name, [this](const Json& p) {
            std::lock_guard lock(m_);
            seen_.push_back(p);
        });
    }
    // Stops the listener before the members it writes to are destroyed.
    ~EventCount() { unlisten_native(id_); }
    std::size_t size() {
        std::lock_guard lock(m_);
        return seen_.size();
    }
    // Returns a copy made under the lock, or a null Json when nothing has come, so a test that
    // reads too early fails its comparison instead of reading an empty list.
    Json first() {
        std::lock_guard lock(m_);
        return seen_.empty() ? Json() : seen_.front();
    }
    Json last() {
        std::lock_guard lock(m_);
        return seen_.empty() ? Json() : seen_.back();
    }

private:
    int id_;
    // Guards seen_, which the listener fills while the test reads it.
    std::mutex m_;
    std::vector<Json> seen_;
};

// Adds a login service to the grid fixture, set up so that its grants lead to the fixture's own
// simulator. Its helpers run commands, turn a login result into start parameters and drive the
// manual clock.
class LoginSession : public GridSessionTest {
protected:
    // The base class must be set up first: app and sim are used right after it.
    void SetUp() override {
        GridSessionTest::SetUp();
        app->credential_vault.draw_key();
        testgrid::LoginServiceConfig cfg;
        cfg.accounts = testgrid::load_accounts(ZOPH_GRID_ACCOUNTS);
        // The login reply names this port, so the session started from it reaches the fixture's
        // simulator.
        cfg.sim_port = sim->port();
        // No event queue on this grid: the region's other capabilities only.
        cfg.cap_url = [](const testgrid::LoginGrant& g, const std::string& name) {
            // An empty address stands for a capability this grid does not offer. The session id in
            // the others makes them differ from login to login.
            return name == "EventQueueGet" ? std::string() : "http://127.0.0.1:1/cap/" + g.session_id + "/" + name;
        };
        login_service = std::make_unique<testgrid::LoginService>(runtime(), cfg);
    }
    // The reverse of SetUp: the service goes before the fixture it was built on.
    void TearDown() override {
        login_service.reset();
        GridSessionTest::TearDown();
    }

    CommandResult call(const std::string& name, Json args = Json::object()) {
        return GridSessionTest::call(name, std::move(args), 40000);
    }

    // What the front end's adapter hands to sl_start_session after an accepted login.
    static Json start_params(const Json& result) {
        const Json& parsed = result["parsed"];
        // The whole parsed record goes along as "connected"; the session test later reads the
        // agent's display name from the event of that name.
        return Json{{"agentId", parsed["agent"]["id"]},
                    {"sessionId", parsed["sessionId"]},
                    {"circuitCode", parsed["circuitCode"]},
                    {"simIp", parsed["simIp"]},
                    {"simPort", parsed["simPort"]},
                    {"caps", result["seedCaps"]["caps"]},
                    {"connected", parsed}};
    }

    // Moves the manual clock on by 100 and sleeps 2 ms in each round, so work that waits for the
    // clock falls due and other threads get real time to do it. The condition is tested before the
    // clock moves, so one that already holds costs no time. The limit is 500 rounds: 50,000 on the
    // clock and at least one real second.
    bool wait(const std::function<bool()>& pred) {
        for (int i = 0; i < 500; ++i) {
            if (pred()) return true;
            clock->advance(100);
            std::this_thread::sleep_for(2ms);
        }
        // One more look, as the last round's step may have made the condition true.
        return pred();
    }

    std::unique_ptr<testgrid::LoginService> login_service;
};

}  // namespace

TEST_F(LoginSession, LoginStartReloginLogout) {
    EventCount connected("connected");
    EventCount disconnected("disconnected");
    auto login = call("bridge_login", Json{{"payload", Json{{"loginUrl", login_service->login_url()},
                                                            {"username", "Test Resident"},
                                                            {"password", "test-password"}}}});
    ASSERT_TRUE(login.ok) << login.error;
    ASSERT_EQ(login.value["seedCaps"]["ok"], true) << login.value["seedCaps"].dump();
    EXPECT_TRUE(login.value["seedCaps"]["caps"].contains("GetDisplayNames"));

    auto started = call("sl_start_session", Json{{"params", start_params(login.value)}});
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait([&] { return connected.size() == 1; }));
    EXPECT_EQ(connected.last()["agent"]["displayName"], "Test Resident");
    auto grant = login_service->grants().back();
    // Waits for the packet before arrivals()[0] is read, since the list may still be empty until
    // then.
    ASSERT_TRUE(sim->wait_for_count("UseCircuitCode", 1));
    auto first = sim->arrivals()[0].message;
    // The circuit must open with the code and session id of this very grant, which shows that the
    // login's values went through start_params unchanged.
    EXPECT_EQ(first["blocks"]["CircuitCode"][0]["Code"], grant.circuit_code);
    EXPECT_EQ(first["blocks"]["CircuitCode"][0]["SessionID"], grant.session_id);

    // Reconnect without the password: a new grant, a new circuit in place of the old one.
    auto old_circuit = app->current_session();
    // No payload is passed: the login has to come from what the vault kept of the first one.
    auto relogin = call("bridge_relogin");
    ASSERT_TRUE(relogin.ok) << relogin.error;
    ASSERT_EQ(relogin.value["classified"]["ok"], true);
    // Two grants show that the relogin really went to the login service.
    EXPECT_EQ(login_service->grants().size(), 2u);
    ASSERT_TRUE(call("sl_start_session", Json{{"params", start_params(relogin.value)}}).ok);
    ASSERT_TRUE(wait([&] { return connected.size() == 2; }));
    // The pointer was taken before the relogin because app->current_session() now gives the new
    // circuit.
    EXPECT_TRUE(old_circuit->closed.load());
    auto live = app->current_session();
    ASSERT_TRUE(live);

    auto out = call("sl_logout");
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value, (Json{{"ok", true}}));
    // The count runs from the start of the test, so it also shows that replacing the circuit
    // raised no "disconnected". The event is there as soon as the command returns, before the
    // simulator's reply is waited for.
    EXPECT_EQ(disconnected.size(), 1u);
    EXPECT_FALSE(app->current_session());
    EXPECT_TRUE(app->credential_vault.empty());
    ASSERT_TRUE(sim->wait_for_count("LogoutRequest", 1));
    // The simulator's LogoutReply closes the circuit; its own "disconnected" is not passed on.
    ASSERT_TRUE(wait([&] { return live->closed.load(); }));
    EXPECT_TRUE(live->logout_seen.load());
    EXPECT_EQ(disconnected.size(), 1u);
    // Logout emptied the vault, so there is nothing left to log in with.
    EXPECT_EQ(call("bridge_relogin").error, "No stored session to reconnect");
}

TEST_F(LoginSession, RegionEndingTheSessionEndsItHere) {
    EventCount disconnected("disconnected");
    EventCount lost("session-lost");
    auto login = call("bridge_login", Json{{"payload", Json{{"loginUrl", login_service->login_url()},
                                                            {"username", "Test Resident"},
                                                            {"password", "test-password"}}}});
    ASSERT_TRUE(login.ok);
    ASSERT_TRUE(call("sl_start_session", Json{{"params", start_params(login.value)}}).ok);
    auto live = app->current_session();
    ASSERT_TRUE(live);
    // The session must have got this far with the simulator before the simulator ends it.
    ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 1));
    // A LogoutReply nobody asked for (the region shut down or kicked the agent).
    auto grant = login_service->grants().back();
    sim->send("LogoutReply", Json{{"AgentData", {{"AgentID", grant.agent_id}, {"SessionID", grant.session_id}}},
                                  {"InventoryData", Json::array({{{"ItemID", "00000000-0000-0000-0000-000000000000"}}})}},
              true);
    ASSERT_TRUE(wait([&] { return live->closed.load(); }));
    // The page hears of a session the grid ended, with words, not of a logout of its own.
    EXPECT_EQ(disconnected.size(), 0u);
    // Exactly one "session-lost" and no "disconnected": the two events tell the page who ended the
    // session.
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost.first(), (Json{{"reason", "The region logged you out."}, {"kind", "logged-out"}}));
    EXPECT_FALSE(app->current_session());
    EXPECT_TRUE(app->credential_vault.empty());
    // The region's logout clears the same state as the resident's own, the currency session
    // included.
    EXPECT_FALSE(app->currency_session);
    EXPECT_EQ(call("sl_logout").error, "No active session");
}

TEST_F(LoginSession, NetworkProbeAndDataSaver) {
    EventCount lost("session-lost");
    auto login = call("bridge_login", Json{{"payload", Json{{"loginUrl", login_service->login_url()},
                                                            {"username", "Test Resident"},
                                                            {"password", "test-password"}}}});
    ASSERT_TRUE(login.ok);
    ASSERT_TRUE(call("sl_start_session", Json{{"params", start_params(login.value)}}).ok);
    auto live = app->current_session();
    // region_ready is read inside with_state and copied to a local, so the circuit's state is not
    // touched outside the callback.
    ASSERT_TRUE(wait([&] {
        bool ready = false;
        live->with_state([&](CircuitState& s) { ready = s.region_ready; });
        return ready;
    }));
    auto saver = call("sl_set_data_saver", Json{{"enabled", true}});
    EXPECT_EQ(saver.value, (Json{{"ok", true}, {"dataSaver", true}, {"applied", true}}));
    ASSERT_TRUE(sim->wait_for_count("AgentThrottle", 1));
    call("sl_set_data_saver", Json{{"enabled", false}});
    // Every reliable message has its acknowledgement back, so no answer is still on its way.
    ASSERT_TRUE(wait([&] {
        // The list of unacknowledged packets has a mutex of its own, which must be held even to
        // see whether it is empty.
        std::lock_guard lock(live->unacked_mutex);
        return live->unacked.empty();
    }));

    // The simulator falls silent: two AgentUpdates, then the loss is reported once.
    sim->set_silent(true);
    std::this_thread::sleep_for(50ms);  // datagrams already on their way land first
    // Taken after the pause, so the updates counted from here on were received during the silence.
    // The simulator goes on counting what it receives while it sends nothing.
    std::size_t updates = sim->count("AgentUpdate");
    EXPECT_EQ(call("sl_network_changed").value, (Json{{"ok", true}}));
    EXPECT_EQ(call("sl_network_changed").value, (Json{{"ok", true}}));  // one probe runs
    ASSERT_TRUE(wait([&] { return lost.size() >= 1; }));
    EXPECT_EQ(lost.first()["reason"], "The network changed and the region stopped answering.");
    // A lost connection, which the page may log in again after by itself.
    EXPECT_EQ(lost.first()["kind"], "lost");
    // The probe must have cleared its flag by the time the loss is seen.
    EXPECT_FALSE(live->probe_running.load());
    // At least two more, not exactly two, so a further update does not fail the test.
    EXPECT_GE(sim->count("AgentUpdate"), updates + 2);
}
