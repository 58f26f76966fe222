// A busy group chat: a participant update of 500 members through the event-queue handler (the
// table filled, the roster built), then the same session's lines arriving over the queue.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bridge/circuit/circuit.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"

using namespace zoph;

namespace {

// Both benchmarks call dispatch_event_queue_message with JSON bodies built before the timed loop,
// so building them is not in the figures. An iteration starts from a fresh CircuitState that
// already lists kGroup among its groups, so no roster or session from one pass reaches the next.
// The first hands over one body holding 500 entries, the second 5,000 bodies in turn against one
// state. Throughput is reported per member or per line, not per iteration.
const std::string kGroup = "abcdef00-1111-2222-3333-444455556666";

std::string member(int i) {
    char id[40];
    // The prefix is 24 characters and the zero-padded number 12, giving the 36 of a UUID, which
    // fits in 40 with its terminator.
    std::snprintf(id, sizeof id, "a11ce000-0000-4000-8000-%012d", i);
    return id;
}

void GroupRosterFiveHundred(benchmark::State& st) {
    Json entries = Json::object();
    for (int i = 0; i < 500; ++i)
        entries[member(i)] = {{"transition", "ENTER"}, {"info", {{"is_moderator", i < 5}, {"mutes", {{"text", false}}}}}};
    const Json body{{"session_id", kGroup}, {"agent_updates", entries}};
    for (auto _ : st) {
        CircuitState state;
        state.agent_id = "11111111-2222-3333-4444-555555555555";
        state.groups.group_ids.insert(kGroup);
        Effects effects;
        dispatch_event_queue_message(effects, state, "ChatterBoxSessionAgentListUpdates", body);
        benchmark::DoNotOptimize(effects);
    }
    st.SetItemsProcessed(st.iterations() * 500);
}
BENCHMARK(GroupRosterFiveHundred)->Unit(benchmark::kMicrosecond);

void GroupLinesOverTheQueue(benchmark::State& st) {
    std::vector<Json> lines;
    for (int i = 0; i < 5000; ++i)
        lines.push_back({{"session_id", kGroup},
                         {"instantmessage",
                          {{"message_params",
                            {{"from_id", member(i % 500)}, {"id", kGroup}, {"from_name", "Member"}, {"message", "line " + std::to_string(i)}}}}}});
    for (auto _ : st) {
        CircuitState state;
        state.agent_id = "11111111-2222-3333-4444-555555555555";
        state.groups.group_ids.insert(kGroup);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            state.dispatch_ms = 1000 + i * 20;  // 50 a second
            Effects effects;
            dispatch_event_queue_message(effects, state, "ChatterBoxInvitation", lines[i]);
            benchmark::DoNotOptimize(effects);
        }
    }
    st.SetItemsProcessed(st.iterations() * 5000);
}
BENCHMARK(GroupLinesOverTheQueue)->Unit(benchmark::kMillisecond);

}  // namespace
