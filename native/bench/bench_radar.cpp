// The radar's hot path: a CoarseLocationUpdate of 100 avatars decoded, dispatched and turned into
// "radar-update" and the radar's chat lines, as the receive loop and the effect executor do it.
// Half the avatars walk in and out of range between two updates, so lines are produced.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/names/names.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/template.hpp"
#include "core/events.hpp"

using namespace zoph;

namespace {

constexpr int kAvatars = 100;

// Location and AgentData are parallel lists, so both must grow in the same order. The own agent
// comes first in each, which is why You is 0.
Json coarse_blocks(bool far) {
    Json loc = Json::array({{{"X", 128}, {"Y", 128}, {"Z", 6}}}), ids = Json::array({{{"AgentID", "11111111-2222-3333-4444-555555555555"}}});
    for (int i = 0; i < kAvatars; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "e0000000-0000-4000-8000-%012d", i + 1);
        // Only odd i move, and only when far is set. Avatar 9 is at X 130 in the near set (9 * 1 /
        // 10 truncates to 0, plus 9 % 7) and at 238 in the far one (108 + 2). The largest X is
        // 242, for i = 69, so the cap at 255 isn't reached.
        const int step = far && i % 2 ? 120 : 1;
        loc.push_back({{"X", std::min(255, 128 + (i % 10) * step / 10 + i % 7)}, {"Y", 128 + i % 9}, {"Z", 6}});
        ids.push_back({{"AgentID", id}});
    }
    return Json{{"Location", loc}, {"Index", Json::array({{{"You", 0}, {"Prey", -1}}})}, {"AgentData", ids}};
}

void CoarseLocationToRadar(benchmark::State& st) {
    auto tmpl = embedded_message_template();
    auto near = encode_message(*tmpl, "CoarseLocationUpdate", coarse_blocks(false), 1, 0);
    auto far = encode_message(*tmpl, "CoarseLocationUpdate", coarse_blocks(true), 2, 0);
    if (!near || !far) {
        st.SkipWithError("CoarseLocationUpdate does not encode");
        return;
    }
    // Static storage lets the sink below use the counter without capturing it, and keeps it alive
    // for as long as the sink is registered.
    static std::atomic<std::uint64_t> emitted{0};
    int sink = add_event_sink([](const std::string&, const std::string&) { emitted.fetch_add(1, std::memory_order_relaxed); });
    CircuitState state;
    state.agent_id = "11111111-2222-3333-4444-555555555555";
    // The ids must be formatted exactly as in coarse_blocks, or the cached names belong to nobody
    // in the updates.
    for (int i = 0; i < kAvatars; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "e0000000-0000-4000-8000-%012d", i + 1);
        cache_name(state, id, "Resident " + std::to_string(i));
    }
    std::uint64_t lines = 0, n = 0;
    for (auto _ : st) {
        // Moves the state's clock on by a second per update, since nothing else in this loop
        // advances it.
        state.dispatch_ms += 1000;
        // Even n takes the near set and odd n the far one, so the odd avatars change place from
        // each update to the next.
        auto message = decode_message(*tmpl, (n++ % 2) ? *far : *near);
        Effects effects = dispatch_udp_message(state, *message);
        for (Effect& e : effects) {
            if (auto* emit = std::get_if<Effect::Emit>(&e.value)) {
                if (emit->name == "chat") ++lines;
                stamp_event_payload(emit->name, emit->payload);
                emit_event(std::string(kEventPrefix) + emit->name, emit->payload);
            }
        }
    }
    // The library may call this function several times while it settles the iteration count; a
    // sink left behind would add to the work of later runs.
    remove_event_sink(sink);
    st.SetItemsProcessed(st.iterations());
    // An average over near and far updates together.
    st.counters["radar_lines_per_update"] = benchmark::Counter(static_cast<double>(lines) / static_cast<double>(st.iterations()));
    st.SetLabel("100 avatars");
}

}  // namespace

BENCHMARK(CoarseLocationToRadar);
