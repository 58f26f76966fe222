// The whole send of a session circuit on loopback: a nearby chat line built from the session's id
// texts as the chat command builds it, sent through the circuit (sequence number, encode, the
// reliable datagram kept for resending, the system call) and taken by the simulator's socket.
// The codec's part alone is BM_BuildEncodeTyped in bench_codec.cpp.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

namespace {

namespace asio = boost::asio;
using namespace zoph;

constexpr const char* kAgent = "11111111-2222-4333-8444-555555555555";
constexpr const char* kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::string_view kLine = "Hello there, this is an ordinary line of nearby chat.";

std::uint32_t sequence_of(const std::vector<std::uint8_t>& d, std::size_t n) {
    if (n < 6) return 0;
    return std::uint32_t{d[1]} << 24 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 8 | d[4];
}

// Every iteration sends one line and waits until the simulator's socket has it. With `reliable`
// the simulator acknowledges what it took, in one PacketAck per 255 lines (sent within the timing,
// and taken by the circuit's receiver meanwhile), so the table of unacknowledged datagrams stays
// as small as in a session.
void BM_SendThroughCircuit(benchmark::State& state) {
    start_runtime();
    const bool reliable = state.range(0) != 0;
    asio::io_context io;
    asio::ip::udp::socket sim(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto sim_port = sim.local_endpoint().port();
    StateRegistry::instance().manage(std::make_shared<AppState>());
    auto app = managed<AppState>();
    app->message_template = embedded_message_template();
    SessionParams params{kAgent, kSession, "127.0.0.1", {}, 1, sim_port};
    auto opened = asio::co_spawn(runtime(), open_circuit(app, params, app->message_template, "127.0.0.1", sim_port),
                                 asio::use_future)
                      .get();
    if (!opened.opened) {
        state.SkipWithError(opened.error.c_str());
        return;
    }
    auto circuit = opened.opened->circuit;
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), circuit->local_port());
    std::vector<std::uint8_t> got(65535);
    std::vector<std::uint32_t> taken;
    std::uint64_t strays = 0;
    auto ack = [&] {
        Json ids = Json::array();
        for (std::uint32_t seq : taken) ids.push_back({{"ID", seq}});
        if (auto d = encode_message(*app->message_template, "PacketAck", Json{{"Packets", ids}}, 0, 0)) sim.send_to(asio::buffer(*d), to);
        taken.clear();
    };
    for (auto _ : state) {
        outgoing::ChatFromViewer chat;
        chat.agent = outgoing::AgentData::of(kAgent, kSession);
        chat.message = std::string(kLine);
        chat.type = 1;
        const outgoing::Message said = std::move(chat);
        const SendOutcome out = circuit->send_message_now(said, reliable);
        if (out.status != SendOutcome::Status::Sent) {
            state.SkipWithError("the circuit did not send");
            break;
        }
        // What else the circuit sends meanwhile (its handshake, acknowledgements) is passed over.
        for (;;) {
            asio::ip::udp::endpoint from;
            const std::size_t n = sim.receive_from(asio::buffer(got), from);
            if (sequence_of(got, n) == out.seq) break;
            ++strays;
        }
        if (reliable) {
            taken.push_back(out.seq);
            if (taken.size() == MAX_VARIABLE_INSTANCES) ack();
        }
    }
    if (!taken.empty()) ack();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(reliable ? "reliable, acknowledged in PacketAcks of 255" : "unreliable") +
                   "; builds the message, sends it, the simulator's socket takes it; " + std::to_string(strays) +
                   " other datagrams passed over");
    shutdown_circuit(circuit);
    circuit->wait_stopped();
}
BENCHMARK(BM_SendThroughCircuit)->Arg(0)->Arg(1)->ArgName("reliable")->UseRealTime();

}  // namespace
