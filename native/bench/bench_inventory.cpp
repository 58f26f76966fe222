// Inventory reading: a FetchInventoryDescendents2 reply of 10,000 items decoded and listed as
// notecard entries, and sl_notecards_list over the test grid's 100,000-item account on loopback
// (the walk stops at its 64-folder limit).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/circuit/circuit.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/session/login_reply.hpp"
#include "bridge/session/state.hpp"
#include "caps_service.hpp"
#include "codec/llsd.hpp"
#include "codec/template.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "options.hpp"
#include "parts/inventory_store.hpp"

namespace {

namespace asio = boost::asio;
using namespace zoph;

std::string big_reply(int n) {
    Json items = Json::array();
    for (int i = 0; i < n; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "a1000001-0000-4000-8000-%012d", i);
        items.push_back(Json{{"item_id", id}, {"asset_id", id}, {"parent_id", id}, {"name", "Note " + std::to_string(n - i)},
                             {"type", 7}, {"inv_type", 7},
                             {"permissions", {{"creator_id", id}, {"owner_id", id}, {"last_owner_id", id}}}});
    }
    return json_to_llsd_xml(Json{{"folders", Json::array({{{"folder_id", "f"}, {"items", items}, {"categories", Json::array()}}})}});
}

void BM_DecodeAndListDescendents(benchmark::State& state) {
    const std::string body = big_reply(10000);
    for (auto _ : state) {
        auto decoded = decode_response_body(body, "application/llsd+xml");
        auto contents = read_descendents_reply(decoded.value);
        ItemCursor cursor{contents->items};
        std::unordered_set<std::string> yielded;
        std::vector<Json> entries;
        while (auto e = next_notecard_entry(cursor, yielded)) entries.push_back(std::move(*e));
        sort_entries_by_name(entries);
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeAndListDescendents)->Unit(benchmark::kMillisecond);

void BM_NotecardsListBulkAccount(benchmark::State& state) {
    start_runtime();
    set_allow_private_hosts(true);
    grid::CapsService caps;
    std::string error;
    if (!caps.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto app = std::make_shared<AppState>();
    app->message_template = embedded_message_template();
    StateRegistry::instance().manage(app);
    const std::string agent(grid::kBulkTesterId);
    store_inventory_folders(app->inventory_folders, grid::InventoryStore::instance().login_fields(agent));
    CircuitState cs;
    cs.agent_id = agent;
    cs.session_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    cs.caps = {{"FetchInventoryDescendents2", caps.url("/cap/inventory/descendents")},
               {"FetchInventory2", caps.url("/cap/inventory/items")}};
    auto socket = std::make_shared<asio::ip::udp::socket>(runtime());
    socket->open(asio::ip::udp::v4());
    socket->bind({asio::ip::make_address("127.0.0.1"), 0});
    auto circuit = std::make_shared<Circuit>("bench", socket, app->message_template, std::move(cs),
                                             socket->local_endpoint(), app->circuit_clock());
    app->insert_circuit("bench", circuit);
    app->set_current_session("bench");
    std::size_t listed = 0;
    for (auto _ : state) {
        auto answer = asio::co_spawn(runtime(), list_inventory(app, InventoryList::Notecards), asio::use_future).get();
        listed = answer ? (*answer)["notecards"].size() : 0;
    }
    state.counters["notecards"] = static_cast<double>(listed);
    app->take_all_circuits();
    circuit->shutdown();
    caps.stop();
    set_allow_private_hosts(false);
}
// The resident waits for the answer: wall time, not the CPU time of the benchmark's thread.
BENCHMARK(BM_NotecardsListBulkAccount)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
