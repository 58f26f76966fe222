// People: a 1,000-row people search (fifty DirPeopleReply datagrams decoded, dispatched and
// filed, then the pages built) and a 5,000-entry block list parsed.
#include <benchmark/benchmark.h>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/people/mute.hpp"
#include "bridge/people/people.hpp"
#include "bridge/reply_lists.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "core/events.hpp"

using namespace zoph;

namespace {

// Ties the steps together: the search is opened under this id, the datagrams carry it as QueryID,
// and the rows are taken out by it.
const std::string kQuery = "52d1424e-619a-4dc6-b601-f7c81e66fe91";

// Datagram p carries rows p * 20 to p * 20 + 19: p = 2 holds Member40 to Member59, with ids ending
// in 41 to 60 because the id uses i + 1. Encoding happens here, before the timed loop.
std::vector<std::vector<std::uint8_t>> people_datagrams() {
    auto tmpl = embedded_message_template();
    std::vector<std::vector<std::uint8_t>> out;
    for (int p = 0; p < 50; ++p) {
        Json replies = Json::array();
        for (int i = p * 20; i < p * 20 + 20; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "c0a0d000-0000-4000-8000-%012d", i + 1);
            replies.push_back({{"AgentID", id}, {"FirstName", nul_terminated_base64("Crowd")},
                               {"LastName", nul_terminated_base64("Member" + std::to_string(i))},
                               {"Group", nul_terminated_base64("")}, {"Online", i % 3 == 0}, {"Reputation", 0}});
        }
        Json blocks{{"AgentData", {{{"AgentID", "11111111-2222-3333-4444-555555555555"}}}},
                    {"QueryData", {{{"QueryID", kQuery}}}},
                    {"QueryReplies", replies}};
        out.push_back(*encode_message(*tmpl, "DirPeopleReply", blocks, static_cast<std::uint32_t>(p + 1), PACKET_FLAG_RELIABLE));
    }
    return out;
}

void PeopleSearchThousandRows(benchmark::State& st) {
    auto tmpl = embedded_message_template();
    const auto datagrams = people_datagrams();
    for (auto _ : st) {
        // A fresh state for each iteration keeps rows of the previous one from piling up.
        CircuitState state;
        state.dispatch_ms = 1000;
        open_dir_query(state, kQuery, state.dispatch_ms);  // the search as sent
        for (const auto& d : datagrams) {
            auto message = decode_message(*tmpl, d);
            benchmark::DoNotOptimize(dispatch_udp_message(state, *message));
        }
        // Extracting the node takes ownership of the entry, so its rows can be moved out instead
        // of copied. mapped() needs a non-empty node, so the query must still be in the map after
        // the last datagram.
        auto node = state.people.dir_queries.extract(kQuery);
        std::vector<Json> rows = std::move(node.mapped().rows);
        for (std::int64_t page = 0; page < 10; ++page) {
            // Each page gets a copy of the rows from its start to the end of the list, not just
            // its own 100: page 0 copies 1,000 rows and page 9 copies 100, all within the measured
            // time. The iterator arithmetic needs at least 900 rows.
            std::vector<Json> slice(rows.begin() + page * 100, rows.end());
            benchmark::DoNotOptimize(build_search_result(kQuery, std::move(slice), 0, page * 100, std::nullopt));
        }
    }
    st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(PeopleSearchThousandRows)->Unit(benchmark::kMillisecond);

void BlockListParse(benchmark::State& st) {
    std::string file;
    // Entry 18 becomes "2", its id, then "Blocked Resident18|2": the first number is 2 when i
    // divides by 3 and otherwise 1, and the last is i % 16. The name contains a space, so a space
    // can't mark its end.
    for (int i = 0; i < 5000; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "b10c0000-0000-4000-8000-%012d", i);
        file += std::to_string(i % 3 == 0 ? 2 : 1) + " " + id + " Blocked Resident" + std::to_string(i) + "|" + std::to_string(i % 16) + "\n";
    }
    for (auto _ : st) {
        benchmark::DoNotOptimize(parse_mute_list(file));
        benchmark::DoNotOptimize(mute_list_people(file));
    }
    // Counts entries, though each iteration hands the same text to two functions.
    st.SetItemsProcessed(st.iterations() * 5000);
}
BENCHMARK(BlockListParse)->Unit(benchmark::kMillisecond);

}  // namespace
