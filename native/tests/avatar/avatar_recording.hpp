#pragma once
// A live session circuit whose sends are recorded with the virtual time at which they left: a
// task runs on the runtime while the manual clock moves in small steps, and every datagram that
// reaches the stand-in simulator is decoded and stamped with the clock of that step.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "codec/mod.hpp"
#include "codec/template.hpp"
#include "support/eq_test_support.hpp"

namespace zoph::testing {

struct Sent {
    std::uint64_t at = 0;  // ms since the recording started
    std::string name;
    Json blocks;
    bool reliable = false;
    std::uint64_t control_flags() const { return blocks["AgentData"][0].value("ControlFlags", std::uint64_t{0}); }
};

class RecordingSession : public LiveSession {
public:
    explicit RecordingSession(std::unordered_map<std::string, std::string> caps = {}) : LiveSession(std::move(caps)) {
        circuit->with_state([](CircuitState& s) { s.region_ready = true; });
        start_ = clock->now_ms();
        sim_socket.non_blocking(true);
    }

    // Starts the task and waits (real time, bounded) until it has reached its first wait or ended.
    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        const std::size_t before = clock->sleepers();
        auto future = asio::co_spawn(runtime(), std::move(task), asio::use_future);
        for (int i = 0; i < 20000 && clock->sleepers() <= before; ++i) {
            if (future.wait_for(std::chrono::microseconds(100)) == std::future_status::ready) break;
        }
        settle();
        return future;
    }

    // Moves the clock `step_ms` at a time until the task has ended (at most `limit_ms`).
    template <class T>
    T finish(std::future<T>& future, std::uint64_t limit_ms = 60000, std::uint64_t step_ms = 1) {
        for (std::uint64_t waited = 0; future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; waited += step_ms) {
            if (waited >= limit_ms) break;
            advance(step_ms);
        }
        settle();
        return future.get();
    }

    template <class T>
    T run(asio::awaitable<T> task, std::uint64_t limit_ms = 60000, std::uint64_t step_ms = 1) {
        auto future = start(std::move(task));
        return finish(future, limit_ms, step_ms);
    }

    // Moves the clock 1 ms at a time until `at` ms since the recording started.
    void advance_to(std::uint64_t at) {
        while (now() < at) advance(1);
    }

    // Moves the clock, recording what was sent meanwhile.
    void advance(std::uint64_t ms) {
        clock->advance(ms);
        settle();
    }

    // Everything sent so far (AgentUpdate, AgentAnimation, ...), acknowledgements left out.
    const std::vector<Sent>& sent() {
        drain();
        return sent_;
    }
    std::vector<Sent> named(const std::string& name) {
        std::vector<Sent> out;
        for (const Sent& s : sent())
            if (s.name == name) out.push_back(s);
        return out;
    }
    void clear() {
        drain();
        sent_.clear();
    }
    std::uint64_t now() const { return clock->now_ms() - start_; }

private:
    // Lets tasks started by a woken task reach their first wait, then takes what arrived.
    void settle() {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        drain();
    }
    void drain() {
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            boost::system::error_code ec;
            asio::ip::udp::endpoint from;
            const std::size_t n = sim_socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return;
            auto msg = decode_message(*embedded_message_template(), std::span<const std::uint8_t>(buf.data(), n));
            if (!msg || msg->value("name", "") == "PacketAck") continue;
            sent_.push_back(Sent{now(), msg->value("name", ""), (*msg)["blocks"], msg->value("reliable", false)});
        }
    }
    std::uint64_t start_ = 0;
    std::vector<Sent> sent_;
};

}  // namespace zoph::testing
