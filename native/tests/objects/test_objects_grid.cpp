// The objects around the agent on the test grid: the scene arrives as a region sends it (full,
// compressed and cached updates, a parent sent only when asked for), the list groups it into
// linksets and names it, and a touch, a payment, a return and the object's costs and media
// reach the grid and come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "bridge/objects/objects.hpp"
#include "codec/mod.hpp"
#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"

namespace zoph {
namespace {

constexpr const char* kAgent = "1111aaaa-2222-4333-8444-555555555555";
constexpr const char* kSign = "0b1ec700-0000-4000-8000-000000005020";
constexpr const char* kTipJar = "0b1ec700-0000-4000-8000-000000005030";

class ObjectsGrid : public GridCapsTest {
protected:
    std::shared_ptr<Circuit> start() {
        Json granted{{"InterestList", caps.url("/cap/interest-list")},
                     {"GetObjectCost", caps.url("/cap/object-cost")},
                     {"ObjectMedia", caps.url("/cap/object-media")}};
        auto started = start_session_of(kAgent, granted, 4344);
        EXPECT_TRUE(started.ok) << started.error;
        return app->current_session();
    }
    bool table_has(Circuit& circuit, std::uint32_t local) {
        return testing::eventually([&] {
            clock->advance(100);  // the agent's updates run on the manual clock
            bool found = false;
            circuit.with_state([&](CircuitState& s) { found = s.objects.table.objects.count(local) != 0; });
            return found;
        });
    }
};

const Json* row_of(const Json& rows, std::uint32_t local) {
    for (const Json& r : rows)
        if (r["localId"] == local) return &r;
    return nullptr;
}

TEST_F(ObjectsGrid, TheSceneIsListedNamedAndActedOn) {
    testing::EventLog log;
    auto circuit = start();
    ASSERT_TRUE(circuit);
    ASSERT_TRUE(table_has(*circuit, 5020));  // the scene follows the agent's first update
    ASSERT_TRUE(table_has(*circuit, 5050));  // announced only by id: asked for and sent
    ASSERT_TRUE(table_has(*circuit, 5070));  // the compressed update

    auto listed = call("sl_nearby_objects", Json::object());
    ASSERT_TRUE(listed.ok) << listed.error;
    const Json& entries = listed.value["entries"];
    EXPECT_TRUE(listed.value["interest360"]);
    const Json* arch = row_of(entries, 5001);
    ASSERT_TRUE(arch) << entries.dump();
    EXPECT_GT(arch->at("distance").get<double>(), 32);
    ASSERT_EQ(arch->at("children").size(), 1u);
    EXPECT_EQ(arch->at("children")[0]["localId"], 5002);
    EXPECT_TRUE(row_of(entries, 5060)) << "the parent the re-request fetched";
    EXPECT_TRUE(row_of(entries, 5010)->at("physical"));
    EXPECT_FALSE(row_of(entries, 5041)) << "attachments are left out by default";
    EXPECT_TRUE(row_of(entries, 5030)->at("canPay"));
    EXPECT_TRUE(row_of(entries, 5020)->at("canTouch"));

    // The property task names the objects; the events carry the names.
    ASSERT_TRUE(testing::eventually([&] {
        clock->advance(50);
        for (auto& [name, p] : log.all())
            if (name == "object-properties" && p["name"] == "Welcome Sign") return true;
        return false;
    }));
    auto named = call("sl_nearby_objects", Json{{"range", 16}, {"includeAttachments", true}, {"includePhysical", false}});
    EXPECT_EQ(row_of(named.value["entries"], 5020)->at("name"), "Welcome Sign");
    EXPECT_FALSE(row_of(named.value["entries"], 5010));
    EXPECT_TRUE(row_of(named.value["entries"], 5041));

    EXPECT_TRUE(call("sl_object_touch", Json{{"localId", 5020}}).ok);
    EXPECT_TRUE(sim->wait_for_count("ObjectDeGrab", 1));
    const Json said = log.wait_for("chat");
    EXPECT_EQ(said.value("fromName", ""), "Welcome Sign") << said.dump();
    EXPECT_NE(said.value("text", "").find("Welcome to the test region."), std::string::npos) << said.dump();
    EXPECT_TRUE(call("sl_object_details", Json{{"objectId", kSign}}).ok);
    EXPECT_TRUE(sim->wait_for_count("RequestObjectPropertiesFamily", 1));

    auto paid = call("sl_object_pay", Json{{"objectId", kTipJar}, {"amount", 10}, {"objectName", "Tip Jar"}});
    EXPECT_EQ(paid.value, (Json{{"ok", true}, {"amount", 10}}));
    ASSERT_TRUE(sim->wait_for_count("MoneyTransferRequest", 1));
    for (const grid::Arrival& a : sim->arrivals())
        if (a.message.value("name", "") == "MoneyTransferRequest") {
            const Json& money = a.message["blocks"]["MoneyData"][0];
            EXPECT_EQ(money["Amount"], 10);
            EXPECT_EQ(money["TransactionType"], 5008);
            EXPECT_EQ(money["DestID"], kTipJar);
        }

    auto extra = call("sl_object_extra", Json{{"objectId", kSign}});
    EXPECT_EQ(extra.value, (Json{{"ok", true}, {"id", kSign}, {"landImpact", 1.0}, {"objectCost", 1.0}, {"physicsCost", 0.2},
                                 {"media", {"1|https://example.org/welcome"}}}));

    // Returning the linkset by its root: the region kills all three prims.
    EXPECT_TRUE(call("sl_object_return", Json{{"localId", 5001}}).ok);
    ASSERT_TRUE(testing::eventually([&] {
        bool gone = false;
        circuit->with_state([&](CircuitState& s) { gone = !s.objects.table.objects.count(5001) && !s.objects.table.objects.count(5002); });
        return gone;
    }));
    EXPECT_FALSE(row_of(call("sl_nearby_objects", Json::object()).value["entries"], 5001));

    // A region that refuses the interest list: the list still loads and says so.
    ASSERT_TRUE(caps.control("interest-list refuse"));
    auto refused = call("sl_nearby_objects", Json::object());
    EXPECT_FALSE(refused.value["interest360"]);
    EXPECT_TRUE(row_of(refused.value["entries"], 5020));
    ASSERT_TRUE(caps.control("interest-list grant"));
}

// A region of a few hundred prims in the table form: the first page comes with the answer,
// the others one call each, and together they list every prim once, nearest first.
TEST_F(ObjectsGrid, ALargeRegionIsListedInPages) {
    auto circuit = start();
    ASSERT_TRUE(circuit);
    ASSERT_TRUE(table_has(*circuit, 5020));
    ASSERT_TRUE(sim->control("objects 600"));
    ASSERT_TRUE(table_has(*circuit, 20599));

    const Json args{{"range", 384}, {"includeAttachments", true}, {"table", true}};
    auto listed = call("sl_nearby_objects", args);
    ASSERT_TRUE(listed.ok) << listed.error;
    const Json answer = Json::parse(listed.value_text);
    EXPECT_TRUE(answer["ok"]);
    const Json& table = answer["table"];
    const std::uint64_t query = table["query"], pages = table["pages"];
    ASSERT_GE(pages, 2u) << "the first page is about a screenful";
    const Json keys = table["keys"];
    const auto at = [&](const char* key) { return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin()); };
    const std::size_t local = at("localId"), distance = at("distance"), parent = at("parentId");

    Json rows = table["rows"];
    for (std::uint64_t page = 1; page < pages; ++page) {
        auto more = call("sl_nearby_objects_page", Json{{"query", query}, {"page", page}});
        ASSERT_TRUE(more.ok) << page << ": " << more.error;
        const Json page_answer = Json::parse(more.value_text);
        for (const Json& r : page_answer["rows"]) rows.push_back(r);
    }
    std::set<std::uint32_t> seen;
    double last = -1;
    for (const Json& r : rows) {
        EXPECT_TRUE(seen.insert(r[local].get<std::uint32_t>()).second) << "listed twice: " << r[local];
        if (r[parent] != 0) continue;
        EXPECT_GE(r[distance].get<double>(), last) << "nearest first";
        last = r[distance].get<double>();
    }
    for (std::uint32_t id = 20000; id < 20600; ++id) EXPECT_TRUE(seen.count(id)) << id;
    EXPECT_TRUE(seen.count(5020) && seen.count(5002));

    // Each page is handed out once, and a newer listing takes the place of the older one.
    EXPECT_FALSE(call("sl_nearby_objects_page", Json{{"query", query}, {"page", 1}}).ok);
    auto again = call("sl_nearby_objects", args);
    const std::uint64_t newer = Json::parse(again.value_text)["table"]["query"];
    EXPECT_GT(newer, query);
    const auto stale = call("sl_nearby_objects_page", Json{{"query", query}, {"page", 1}});
    EXPECT_EQ(stale.error, "That object list is no longer held. Press Load again.");
    EXPECT_TRUE(call("sl_nearby_objects_page", Json{{"query", newer}, {"page", 1}}).ok);
    EXPECT_FALSE(call("sl_nearby_objects_page", Json{{"query", newer}, {"page", pages}}).ok);
}


// A region filled at once reaches a viewer that is slow to read: the region keeps no more reliable
// datagrams out than the viewer has acknowledged room for, so a burst never overflows its receive
// buffer, and every prim arrives once without a single resend.
TEST_F(GridSessionTest, AFilledRegionIsPacedToWhatTheViewerAcknowledges) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::udp::socket viewer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    viewer.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    viewer.non_blocking(true);
    const MessageTemplate& tmpl = *embedded_message_template();
    std::uint32_t seq = 1;
    auto send = [&](const char* name, const Json& blocks, bool reliable) {
        auto d = encode_message(tmpl, name, blocks, seq++, reliable ? PACKET_FLAG_RELIABLE : 0);
        viewer.send_to(asio::buffer(*d), sim->endpoint());
    };
    // What has arrived by now: the filler prims seen, the reliable datagrams to acknowledge.
    std::set<std::uint32_t> fillers;
    std::size_t updates = 0, resent = 0;
    auto drain = [&]() -> std::vector<std::uint32_t> {
        std::vector<std::uint32_t> owed;
        std::vector<std::uint8_t> buffer(65535);
        for (int quiet = 0; quiet < 20;) {
            boost::system::error_code ec;
            const std::size_t n = viewer.receive(asio::buffer(buffer), 0, ec);
            if (ec) {
                ++quiet;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            quiet = 0;
            auto m = decode_message(tmpl, std::span<const std::uint8_t>(buffer.data(), n));
            if (!m) {
                ADD_FAILURE() << "an undecodable datagram";
                continue;
            }
            if ((*m)["reliable"].get<bool>()) owed.push_back((*m)["seq"].get<std::uint32_t>());
            if ((*m)["flags"].get<int>() & PACKET_FLAG_RESENT) ++resent;
            if ((*m)["name"] != "ObjectUpdate") continue;
            ++updates;
            for (const Json& o : (*m)["blocks"]["ObjectData"]) fillers.insert(o["ID"].get<std::uint32_t>());
        }
        return owed;
    };
    auto acknowledge = [&](const std::vector<std::uint32_t>& owed) {
        for (std::size_t at = 0; at < owed.size(); at += 255) {
            Json packets = Json::array();
            for (std::size_t i = at; i < std::min(owed.size(), at + 255); ++i) packets.push_back({{"ID", owed[i]}});
            send("PacketAck", Json{{"Packets", packets}}, false);
        }
    };
    const std::string agent = "2222bbbb-2222-4333-8444-555555555555";
    send("UseCircuitCode", Json{{"CircuitCode", {{"Code", 99}, {"SessionID", kGridSessionId}, {"ID", agent}}}}, true);
    send("CompleteAgentMovement", Json{{"AgentData", {{"AgentID", agent}, {"SessionID", kGridSessionId}, {"CircuitCode", 99}}}}, true);
    acknowledge(drain());
    ASSERT_TRUE(testing::eventually([&] { return sim->unacked_count() == 0; }));

    ASSERT_TRUE(sim->control("objects 2000"));  // 500 reliable datagrams of four prims
    std::vector<std::uint32_t> owed = drain();
    EXPECT_EQ(updates, grid::kReliableInFlight) << "sent before any acknowledgement";
    for (int round = 0; round < 20 && !owed.empty(); ++round) {
        acknowledge(owed);
        owed = drain();
    }
    EXPECT_EQ(fillers.size(), 2000u);
    EXPECT_EQ(updates, 500u);
    EXPECT_EQ(resent, 0u);
    EXPECT_EQ(sim->unacked_count(), 0u);
}

}  // namespace
}  // namespace zoph
