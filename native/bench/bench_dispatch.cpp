// Dispatcher throughput: ChatFromSimulator datagrams read in place, dispatched and emitted as
// "chat" events to a page sink, as the receive loop and the effect executor do it.
#include <benchmark/benchmark.h>

#include <atomic>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/view.hpp"
#include "core/events.hpp"

using namespace zoph;

namespace {

// Builds the one-row ChatData block both benchmarks encode. Only source_type varies, and it picks
// the dispatcher's path: 1 for resident chat, 2 for object chat.
Json chat_blocks(std::uint8_t source_type) {
    return Json{{"ChatData", Json::array({{{"FromName", nul_terminated_base64("Ann Smith")},
                                           {"SourceID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                                           {"OwnerID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                                           {"SourceType", source_type},
                                           {"ChatType", 1},
                                           {"Audible", 1},
                                           {"Position", Json::array({128.0, 128.0, 25.0})},
                                           {"Message", nul_terminated_base64("Hello there, how is everyone doing today?")}}})}};
}

void DispatchChatDatagrams(benchmark::State& st) {
    auto tmpl = embedded_message_template();
    auto datagram = encode_message(*tmpl, "ChatFromSimulator", chat_blocks(static_cast<std::uint8_t>(st.range(0))), 1,
                                   PACKET_FLAG_RELIABLE);
    if (!datagram) {
        st.SkipWithError("ChatFromSimulator does not encode");
        return;
    }
    // Static, so the captureless sink can reach it and the count carries over between runs of this
    // function. Each run therefore compares against its own starting value.
    static std::atomic<std::uint64_t> emitted{0};
    int sink = add_event_sink([](const std::string&, const std::string&) { emitted.fetch_add(1, std::memory_order_relaxed); });

    CircuitState state;
    state.agent_id = "11111111-2222-3333-4444-555555555555";
    std::uint64_t before = emitted.load();
    // Declared outside the loop so each pass decodes into the same object. It reads the datagram
    // in place, so the datagram has to outlive it.
    MessageView message;
    for (auto _ : st) {
        decode_view(*tmpl, *datagram, message);
        Effects effects = dispatch_udp_message(state, message);
        for (Effect& e : effects) {
            // Only Emit effects are carried out; other kinds are dropped and add nothing beyond
            // the cost of building them.
            if (auto* emit = std::get_if<Effect::Emit>(&e.value)) {
                stamp_event_payload(emit->name, emit->payload);
                emit_event(std::string(kEventPrefix) + emit->name, emit->payload);
            }
        }
    }
    // A sink left registered would add to the same counter in the next run, counting each event
    // twice and failing the check below.
    remove_event_sink(sink);
    // Exactly one event per pass: starting from 500, a run of 1000 iterations must end at 1500.
    if (emitted.load() - before != static_cast<std::uint64_t>(st.iterations())) st.SkipWithError("not every datagram became an event");
    st.SetItemsProcessed(st.iterations());
    st.SetLabel("chat events");
}

}  // namespace

// Resident chat (name cache path) and object chat (block-list path).
BENCHMARK(DispatchChatDatagrams)->Arg(1)->Arg(2);

namespace {

// The dispatcher alone, on a message decoded once.
void DispatchChatMessage(benchmark::State& st) {
    auto tmpl = embedded_message_template();
    auto datagram = encode_message(*tmpl, "ChatFromSimulator", chat_blocks(1), 1, PACKET_FLAG_RELIABLE);
    auto message = decode_view(*tmpl, *datagram);
    CircuitState state;
    // The effects are built and discarded, with no stamping or sink. The state persists across
    // passes, so later ones meet whatever earlier ones stored.
    for (auto _ : st) benchmark::DoNotOptimize(dispatch_udp_message(state, *message));
    st.SetItemsProcessed(st.iterations());
}

}  // namespace

// Takes no argument because the source type is fixed at 1; compare it with the Arg(1) run above to
// see what decoding and emitting add.
BENCHMARK(DispatchChatMessage);
