// Groups: a flood of AgentGroupDataUpdate datagrams (100 groups each) decoded and dispatched into
// a session whose group table is full, as new groups and as the same groups sent again. A flood
// of 6,000 datagrams a minute costs 6,000 times the time of one.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "core/events.hpp"

using namespace zoph;

namespace {

const std::string kAgent = "11111111-2222-3333-4444-555555555555";

// One datagram of 100 groups numbered from `first`.
std::vector<std::uint8_t> group_datagram(int first, std::uint32_t seq) {
    Json rows = Json::array();
    for (int i = first; i < first + 100; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "b0a0d000-0000-4000-8000-%012d", i + 1);
        rows.push_back({{"GroupID", id}, {"GroupPowers", "1099511627775"}, {"AcceptNotices", true},
                        {"GroupInsigniaID", "00000000-0000-0000-0000-000000000000"}, {"Contribution", 0},
                        {"GroupName", nul_terminated_base64("Group number " + std::to_string(i))}});
    }
    Json blocks{{"AgentData", {{{"AgentID", kAgent}}}}, {"GroupData", rows}};
    return *encode_message(*embedded_message_template(), "AgentGroupDataUpdate", blocks, seq, PACKET_FLAG_RELIABLE);
}

// A session holding the most groups it keeps (groups 0-499).
CircuitState full_session() {
    auto tmpl = embedded_message_template();
    CircuitState state;
    state.agent_id = kAgent;
    for (int first = 0; first < 500; first += 100) dispatch_udp_message(state, *decode_message(*tmpl, group_datagram(first, 1)));
    return state;
}

void run_flood(benchmark::State& st, const std::vector<std::vector<std::uint8_t>>& datagrams) {
    auto tmpl = embedded_message_template();
    CircuitState state = full_session();
    std::size_t next = 0;
    for (auto _ : st) {
        auto message = decode_message(*tmpl, datagrams[next]);
        benchmark::DoNotOptimize(dispatch_udp_message(state, *message));
        next = (next + 1) % datagrams.size();
    }
    st.SetItemsProcessed(st.iterations() * 100);
}

void GroupFloodNewGroups(benchmark::State& st) {
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (int d = 0; d < 60; ++d) datagrams.push_back(group_datagram(1000 + d * 100, static_cast<std::uint32_t>(d + 2)));
    run_flood(st, datagrams);
}
BENCHMARK(GroupFloodNewGroups)->Unit(benchmark::kMicrosecond);

void GroupFloodSameGroups(benchmark::State& st) {
    run_flood(st, {group_datagram(200, 2)});
}
BENCHMARK(GroupFloodSameGroups)->Unit(benchmark::kMicrosecond);

}  // namespace
