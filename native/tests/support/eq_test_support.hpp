/*
 * Lets a test drive a real Circuit over UDP while playing the simulator itself through a second
 * socket. LiveSession registers the circuit as the current session in the shared AppState,
 * EventLog gathers what is emitted, and eventually and run bridge from the test's thread to work
 * done on the runtime. Create the EventLog before the action it should observe, as earlier events
 * are not replayed to it.
 */
#pragma once
// A session circuit on loopback for event-queue and effect tests, with the events it emits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "codec/template.hpp"
#include "core/events.hpp"
#include "options.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

namespace zoph::testing {

// Every event emitted while it lives: (short name, payload).
class EventLog {
public:
    EventLog() {
        id_ = add_event_sink([this](const std::string& name, const std::string& payload) {
            std::lock_guard l(m_);
            // Names are stored without kEventPrefix, so tests wait for the short name. A name
            // shorter than the prefix would make substr throw.
            events_.emplace_back(name.substr(kEventPrefix.size()), Json::parse(payload));
            cv_.notify_all();
        });
    }
    ~EventLog() { remove_event_sink(id_); }
    std::vector<std::pair<std::string, Json>> all() {
        std::lock_guard l(m_);
        return events_;
    }
    // Waits (bounded) for an event of that name and answers its payload, or null.
    Json wait_for(const std::string& name, int ms = 5000) {
        std::unique_lock l(m_);
        Json found;
        // The predicate runs before the first wait, so an event already logged is found at once.
        // The search starts at the oldest entry: repeated calls for one name answer the same first
        // payload.
        cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (const auto& [n, p] : events_)
                if (n == name) {
                    found = p;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    int id_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> events_;
};

// Waits (bounded, real time) until the condition holds.
template <class F>
bool eventually(F f, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        // The condition is tested before the deadline, so it is tried at least once even with ms
        // at 0.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Use one at a time: the circuit id is fixed, and the private-host switch and AppState are shared
// by the process.
struct LiveSession {
    std::shared_ptr<AppState> app;
    // Moves only when the test advances it, unlike the real time used by the waiting helpers
    // above.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Circuit> circuit;
    asio::ip::udp::socket sim_socket{runtime()};  // stands in for the simulator

    explicit LiveSession(std::unordered_map<std::string, std::string> caps = {}) {
        start_runtime();
        set_allow_private_hosts(true);
        app = managed<AppState>();
        if (!app) {
            StateRegistry::instance().manage(std::make_shared<AppState>());
            app = managed<AppState>();
        }
        app->user_agent = "ZophTest/1.0";
        sim_socket.open(asio::ip::udp::v4());
        // Port 0 lets the system pick a free port; the circuit state reads the chosen one back
        // below, so this bind must come first.
        sim_socket.bind({asio::ip::make_address("127.0.0.1"), 0});
        auto socket = std::make_shared<asio::ip::udp::socket>(runtime());
        socket->open(asio::ip::udp::v4());
        socket->bind({asio::ip::make_address("127.0.0.1"), 0});
        CircuitState state;
        state.agent_id = "11111111-2222-3333-4444-555555555555";
        state.session_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
        state.circuit_code = 77;
        state.sim_ip = "127.0.0.1";
        state.sim_port = sim_socket.local_endpoint().port();
        state.caps = std::move(caps);
        circuit = std::make_shared<Circuit>("circuit-1", socket, embedded_message_template(), std::move(state),
                                            sim_socket.local_endpoint(), clock);
        app->insert_circuit("circuit-1", circuit);
        app->set_current_session("circuit-1");
    }
    ~LiveSession() {
        shutdown_circuit(circuit);
        // Empties the AppState of circuits but leaves it registered, so the next LiveSession finds
        // and reuses it.
        app->take_all_circuits();
        set_allow_private_hosts(false);
    }
};

// Blocks the caller until the coroutine ends and rethrows its exception, so call it from the
// test's thread, not from a runtime thread.
template <class T>
T run(asio::awaitable<T> a) {
    start_runtime();
    return asio::co_spawn(runtime(), std::move(a), asio::use_future).get();
}

}  // namespace zoph::testing
