/*
 * Opens a UDP circuit to one simulator and starts the tasks that serve it. The address is resolved
 * and checked first, then an IPv4 socket is bound, and the Circuit is built only after both
 * succeed, so an early failure returns an error with no task started. Session parameters decide
 * whether the circuit gets a state and the four timer tasks; the receiver and the HTTP listener
 * start either way. Each task's lambda holds its own shared_ptr to the circuit.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"
#include "bridge/circuit/http_listener.hpp"
#include "bridge/circuit/receive.hpp"
#include "bridge/session/state.hpp"
#include "bridge/circuit/timers.hpp"
#include "core/runtime.hpp"

namespace zoph {

namespace {

// The socket address of the simulator: an IPv4 address as written, else the first IPv4 address
// the system resolver gives for the name.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> resolve_sim_address(const std::string& ip, std::uint16_t port) {
    if (auto parsed = parse_socket_address(ip, port)) co_return parsed;
    // An empty name or a bracketed literal is refused here and never reaches the resolver.
    if (ip.empty() || ip.front() == '[') co_return std::nullopt;
    asio::ip::udp::resolver resolver(runtime());
    auto [ec, results] = co_await resolver.async_resolve(ip, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<OpenResult> open_circuit(std::shared_ptr<AppState> app, std::optional<SessionParams> params,
                                         std::shared_ptr<const MessageTemplate> tmpl, std::string sim_ip,
                                         std::uint16_t sim_port, bool public_only) {
    OpenResult out;
    auto target = co_await resolve_sim_address(sim_ip, sim_port);
    // The check runs on the resolved address, not on the text, so a host name that leads to a
    // disallowed address is refused too.
    if (!target || (public_only && !sim_target_allowed(*target))) {
        out.error = "Invalid sim_ip or sim_port";
        co_return out;
    }
    auto socket = std::make_shared<asio::ip::udp::socket>(receive_runtime());
    boost::system::error_code ec;
    socket->open(asio::ip::udp::v4(), ec);
    // Port 0 lets the system pick a free port, read back below through local_port(). Each step
    // runs only while ec is clear, so the message names the first failure.
    if (!ec) socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) socket->non_blocking(true, ec);
    if (ec) {
        out.error = "socket bind failed: " + ec.message();
        co_return out;
    }
    // Without params the state stays empty, and the receiver then emits raw packets instead of
    // decoding them.
    std::optional<CircuitState> state;
    if (params) {
        state.emplace();
        state->agent_id = params->agent_id;
        state->session_id = params->session_id;
        state->sim_ip = params->sim_ip;
        state->caps = params->caps;
        state->circuit_code = params->circuit_code;
        state->sim_port = params->sim_port;
    }
    auto clock = app ? app->circuit_clock() : system_circuit_clock();
    auto circuit = std::make_shared<Circuit>(new_unique_id(), socket, std::move(tmpl), std::move(state), *target, clock);
    const std::uint16_t port = circuit->local_port();
    // The receiver runs on the runtime the socket was created with; the other tasks use
    // spawn_task's default.
    circuit->spawn_task([circuit] { return circuit_receiver_task(circuit); }, receive_runtime());
    circuit->spawn_task([circuit, port] { return circuit_http_listener_task(circuit, port); });
    if (params) {
        circuit->spawn_task([circuit] { return resend_task(circuit); });
        circuit->spawn_task([circuit] { return silence_watchdog_task(circuit); });
        circuit->spawn_task([circuit] { return agent_update_task(circuit); });
        circuit->spawn_task([circuit] { return net_rate_task(circuit); });
    }
    out.opened = OpenedCircuit{circuit->key(), circuit, port};
    co_return out;
}

}  // namespace zoph
