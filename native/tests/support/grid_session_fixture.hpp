#pragma once
// A fixture with the application state on a manual clock and the in-process test grid
// simulator; teardown shuts down every circuit the test opened. GridCapsTest adds the grid's
// capability service beside the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "bridge/circuit/circuit.hpp"
#include "core/clock.hpp"
#include "bridge/session/state.hpp"
#include "caps_service.hpp"
#include "codec/template.hpp"
#include "commands/dispatch.hpp"
#include "options.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "simulator.hpp"

namespace zoph {

class GridSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_runtime();
        set_allow_private_hosts(true);
        StateRegistry::instance().clear_for_tests();
        app = std::make_shared<AppState>();
        app->message_template = embedded_message_template();
        app->clock = clock;
        StateRegistry::instance().manage(app);
        grid::SimulatorOptions options;
        options.clock = clock;
        sim = std::make_unique<grid::Simulator>(runtime(), options);
        std::string error;
        ASSERT_TRUE(sim->start(error)) << error;
    }

    void TearDown() override {
        for (auto& c : app->take_all_circuits()) {
            shutdown_circuit(c);
            c->wait_stopped();
        }
        sim->stop();
        StateRegistry::instance().clear_for_tests();
        set_allow_private_hosts(false);
    }

    // The session id a login gave the tests' agents.
    static constexpr const char* kGridSessionId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

    // sl_start_session's parameters for `agent` on the simulator with these capabilities;
    // `connected` is what the front end is told once the region answers.
    Json session_params_for(const std::string& agent, Json caps, int circuit_code,
                            Json connected = Json{{"ok", true}}) const {
        return Json{{"simIp", "127.0.0.1"},       {"simPort", sim->port()},   {"agentId", agent},
                    {"sessionId", kGridSessionId}, {"circuitCode", circuit_code}, {"caps", std::move(caps)},
                    {"connected", std::move(connected)}};
    }

    // sl_start_session with those parameters. The clock stands still until the simulator's first
    // answer has reached the new circuit (at most 30 s): the handshake's time limit runs on this
    // clock, and on a loaded machine the answer can take longer than the clock needs to run out.
    CommandResult start_session_of(const std::string& agent, Json caps, int circuit_code,
                                   Json connected = Json{{"ok", true}}) {
        const std::shared_ptr<Circuit> before = app->current_session();
        auto answered = [this, before] {
            const std::shared_ptr<Circuit> now = app->current_session();
            return now && now != before && now->receive_count.load() > 0;
        };
        return call("sl_start_session",
                    Json{{"params", session_params_for(agent, std::move(caps), circuit_code, std::move(connected))}}, 20000,
                    answered);
    }

    // A session of `agent` without capabilities, the front end told the agent's id.
    void start_plain_session(const std::string& agent) {
        auto r = start_session_of(agent, Json::object(), 4242, Json{{"agent", {{"id", agent}}}});
        ASSERT_TRUE(r.ok) << r.error;
    }

    // The n-th (from 0) arrival of a message at the simulator.
    grid::Arrival arrival(const std::string& name, std::size_t n = 0) {
        EXPECT_TRUE(sim->wait_for_count(name, n + 1)) << name;
        std::size_t seen = 0;
        for (const auto& a : sim->arrivals())
            if (a.message.is_object() && a.message["name"] == name && seen++ == n) return a;
        return {};
    }

    // Runs a command; while it has not answered, moves the manual clock in 100 ms steps, once
    // `hold` (when given) holds or 30 s have passed.
    CommandResult call(const std::string& name, Json args, std::uint64_t max_ms = 20000,
                       const std::function<bool()>& hold = nullptr) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        EXPECT_TRUE(dispatch_command(name, std::move(args), [promise](const CommandResult& r) { promise->set_value(r); }));
        const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (hold && !hold() && std::chrono::steady_clock::now() < held_until &&
               future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        }
        for (std::uint64_t waited = 0;
             future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready && waited < max_ms; waited += 100)
            clock->advance(100);
        return future.get();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<AppState> app;
    std::unique_ptr<grid::Simulator> sim;
};

// The simulator and the grid's capability service, both started before each test; the service
// stops first after it, then the circuits and the simulator.
class GridCapsTest : public GridSessionTest {
protected:
    GridCapsTest() = default;
    explicit GridCapsTest(grid::CapsOptions options) : caps(options) {}

    void SetUp() override {
        GridSessionTest::SetUp();
        std::string error;
        ASSERT_TRUE(caps.start(error)) << error;
    }

    void TearDown() override {
        caps.stop();
        GridSessionTest::TearDown();
    }

    grid::CapsService caps;
};

}  // namespace zoph
