// Inventory reading: a FetchInventoryDescendents2 reply of 10,000 items decoded whole and listed
// as notecard entries; the test grid's 100,000-item folder reply read as it streams, as the folder
// view reads it; the folder view of that folder over loopback (the grid writing the reply, the
// transfer, the reading and the answer's text); and sl_notecards_list over the grid's
// 100,000-item account on loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/inventory/folder_view.hpp"
#include "bridge/session/login_reply.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "caps_service.hpp"
#include "codec/llsd.hpp"
#include "codec/llsd_stream.hpp"
#include "codec/template.hpp"
#include "core/json_text.hpp"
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

// The id of one of the Large Tester's folders, by name.
std::string large_folder(const std::string& name) {
    const std::string agent(grid::kLargeTesterId);
    auto& store = grid::InventoryStore::instance();
    const Json login = store.login_fields(agent);
    const std::string root = login["inventory-root"][0]["folder_id"];
    for (const auto& f : login["inventory-skeleton"])
        if (f["name"] == name && f["parent_id"] == root) return f["folder_id"];
    return {};
}

std::string large_folder_reply(const std::string& name) {
    const std::string agent(grid::kLargeTesterId);
    return grid::InventoryStore::instance()
        .fetch_descendents_xml(Json{{"folders", Json::array({{{"folder_id", large_folder(name)}, {"owner_id", agent},
                                                               {"fetch_folders", true}}})}})
        .value_or("");
}

// The grid writing the reply of its 100,000-item folder: the server's part of an open.
void BM_GridWritesFolderReply(benchmark::State& state) {
    const std::string id = large_folder("100000 items");
    const std::string agent(grid::kLargeTesterId);
    const Json request{{"folders", Json::array({{{"folder_id", id}, {"owner_id", agent}, {"fetch_folders", true}}})}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto body = grid::InventoryStore::instance().fetch_descendents_xml(request);
        bytes = body ? body->size() : 0;
        benchmark::DoNotOptimize(body);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_GridWritesFolderReply)->Unit(benchmark::kMillisecond)->Iterations(3);

// The 100,000-item reply read as it streams in pieces of 16 KiB, each item handed over as the
// folder view reads it.
void BM_FolderReplyStream(benchmark::State& state) {
    const std::string body = large_folder_reply("100000 items");
    std::size_t items = 0;
    for (auto _ : state) {
        items = 0;
        LlsdArrayStream reader({{"folders", "*", "items"}, {"folders", "*", "categories"}},
                               [&](std::size_t pattern, std::size_t, Json&& e) {
                                   if (pattern == 0) items += string_field(e, "item_id").size() == 36;
                               },
                               kMaxFolderReplyBytes, kMaxResponseBytes);
        reader.keep_members(0, item_view_members());
        for (std::size_t at = 0; at < body.size(); at += 16384) reader.feed(std::string_view(body).substr(at, 16384));
        auto rest = reader.finish();
        benchmark::DoNotOptimize(rest);
    }
    state.counters["items"] = static_cast<double>(items);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FolderReplyStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// A session of `agent` on loopback with the grid's inventory capabilities.
struct LoopbackSession {
    grid::CapsService caps;
    std::shared_ptr<AppState> app;
    std::shared_ptr<Circuit> circuit;
    std::string error;

    explicit LoopbackSession(const std::string& agent) {
        start_runtime();
        set_allow_private_hosts(true);
        if (!caps.start(error)) return;
        app = std::make_shared<AppState>();
        app->message_template = embedded_message_template();
        StateRegistry::instance().manage(app);
        store_inventory_folders(app->inventory_folders, grid::InventoryStore::instance().login_fields(agent));
        CircuitState cs;
        cs.agent_id = agent;
        cs.session_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        cs.caps = {{"FetchInventoryDescendents2", caps.url("/cap/inventory/descendents")},
                   {"FetchInventory2", caps.url("/cap/inventory/items")}};
        auto socket = std::make_shared<asio::ip::udp::socket>(runtime());
        socket->open(asio::ip::udp::v4());
        socket->bind({asio::ip::make_address("127.0.0.1"), 0});
        circuit = std::make_shared<Circuit>("bench", socket, app->message_template, std::move(cs),
                                            socket->local_endpoint(), app->circuit_clock());
        app->insert_circuit("bench", circuit);
        app->set_current_session("bench");
    }
    ~LoopbackSession() {
        if (app) app->take_all_circuits();
        if (circuit) circuit->shutdown();
        caps.stop();
        set_allow_private_hosts(false);
    }
};

// The workspace opening the 100,000-item folder: the view's compact answer and its text, as the
// page is sent it, the grid's writing and the loopback transfer included.
void BM_FolderViewLargeFolder(benchmark::State& state) {
    LoopbackSession s{std::string(grid::kLargeTesterId)};
    if (!s.app) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string id = large_folder("100000 items");
    std::size_t rows = 0, text = 0;
    for (auto _ : state) {
        FolderViewForm form;
        form.compact = true;
        auto answer = asio::co_spawn(runtime(), inventory_folder_view(s.app, id, form), asio::use_future).get();
        std::string out;
        if (answer) append_json_text(*answer, out);
        rows = answer ? (*answer)["rows"]["ids"].size() : 0;
        text = out.size();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["MB answered"] = static_cast<double>(text) / 1e6;
}
BENCHMARK(BM_FolderViewLargeFolder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NotecardsListBulkAccount(benchmark::State& state) {
    LoopbackSession s{std::string(grid::kBulkTesterId)};
    if (!s.app) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        auto answer = asio::co_spawn(runtime(), list_inventory(s.app, InventoryList::Notecards), asio::use_future).get();
        listed = answer ? (*answer)["notecards"].size() : 0;
    }
    state.counters["notecards"] = static_cast<double>(listed);
}
// The resident waits for the answer: wall time, not the CPU time of the benchmark's thread.
BENCHMARK(BM_NotecardsListBulkAccount)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
