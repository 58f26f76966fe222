// The land commands against the in-process test grid: its simulator holds the fixture parcels and
// answers the parcel messages, its capability service the settings save, experiences, the
// environment and the remote parcel lookup. Also the guards: what each command refuses, and that
// a refusal sends nothing.
#include <gtest/gtest.h>

#include "bridge/circuit/circuit.hpp"
#include "bridge/land/land.hpp"
#include "bridge/util.hpp"
#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"

namespace zoph {
namespace {

// The session's own agent id, in lower case. The guards also feed the same id in capitals as a
// parcel owner, so the ownership check has to ignore case.
constexpr const char* kMe = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kOther = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";
// This text answers buying, buying a pass and saving when there is no parcel record. The other
// commands that need a record answer kStale in that case, so the two texts can't be swapped.
constexpr const char* kNoData = "No parcel data - refresh the Land tab first.";
constexpr const char* kStale = "The land data on screen is stale - refresh the Land tab first.";
constexpr const char* kNoSelection = "No parcel selected";

// Joins the simulator, the capability service and the app for the land tests. A test calls start()
// for a session, issues commands with call(), then reads the page's side with nth() and count()
// and the simulator's side with sent() and arrived().
class LandGrid : public GridCapsTest {
protected:
    void SetUp() override {
        GridCapsTest::SetUp();
        // Parcel records the simulator wants to push go through the capability service's event
        // queue for that session. Without this sink the records expected with source "eq" would
        // have no road to the client.
        sim->set_event_sink([this](const std::string& session, const std::string& message, Json body) {
            caps.push_event_for(session, message, std::move(body));
        });
        ASSERT_TRUE(sim->control("land reset"));
    }
    // Starts the session under kMe and keeps its circuit. Passing false leaves out
    // RegionExperiences alone; GetExperienceInfo stays. A failed ASSERT here returns from start()
    // but not from the test, which is why tests check the first parcel event themselves.
    void start(bool with_experiences = true) {
        Json c = {{"EventQueueGet", caps.event_queue_url()},
                  {"ParcelPropertiesUpdate", caps.url("/cap/land/parcel-update")},
                  {"GetExperienceInfo", caps.url("/cap/land/experience/")},
                  {"ExtEnvironment", caps.url("/cap/land/environment")},
                  {"RemoteParcelRequest", caps.url("/cap/parcel")}};
        if (with_experiences) c["RegionExperiences"] = caps.url("/cap/land/region-experiences");
        Json params = session_params_for(kMe, c, 4242);
        params["eventQueueCapUrl"] = caps.event_queue_url();
        auto started = call("sl_start_session", Json{{"params", params}});
        ASSERT_TRUE(started.ok) << started.error;
        // Kept so that tests can read the parcel snapshot or replace it directly; it is empty
        // until start() has run.
        circuit = app->current_session();
        ASSERT_TRUE(circuit);
    }

    // The n-th event of that name (1-based), waiting while the clock runs.
    Json nth(const std::string& name, std::size_t n, int limit_ms = 8000) {
        // Each round scans the log from its beginning, then sleeps 10 real milliseconds and
        // advances the test clock by the same 10. The default limit of 8000 is therefore 800
        // rounds and at least eight real seconds, so a missing event is costly.
        for (int waited = 0; waited < limit_ms; waited += 10) {
            std::size_t seen = 0;
            for (const auto& [e, payload] : events.all())
                if (e == name && ++seen == n) return payload;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            clock->advance(10);
        }
        // Null stands for a timeout. Reading a key of this null gives null again, so a comparison
        // on it fails with a message instead of throwing.
        return Json();
    }
    // Counts what is in the log at this moment, without waiting; use nth() for an event still on
    // its way.
    std::size_t count(const std::string& name) {
        std::size_t n = 0;
        for (const auto& [e, payload] : events.all()) n += e == name;
        return n;
    }
    // The block part of the arrivals with that name, in arrival order and without waiting.
    // Arrivals whose message is not a JSON object are skipped.
    std::vector<Json> sent(const std::string& name) {
        std::vector<Json> out;
        for (const auto& a : sim->arrivals())
            if (a.message.is_object() && a.message.value("name", "") == name) out.push_back(a.message["blocks"]);
        return out;
    }
    // The n-th arrival of a message, once the simulator has it.
    Json arrived(const std::string& name, std::size_t n) {
        // The wait has to come first, since sent() returns what is there already and index n - 1
        // would otherwise run past its end. n counts from 1; a timeout gives null.
        if (!sim->wait_for_count(name, n)) return Json();
        return sent(name)[n - 1];
    }

    std::shared_ptr<Circuit> circuit;
    testing::EventLog events;
};

TEST_F(LandGrid, ArrivalRecordOverTheEventQueueAndTheRequestCell) {
    start();
    Json parcel = nth("parcel", 1);
    ASSERT_TRUE(parcel.is_object());
    EXPECT_EQ(parcel["localId"], 1);
    EXPECT_EQ(parcel["name"], "Resident Meadow");
    EXPECT_EQ(parcel["source"], "eq");
    EXPECT_EQ(parcel["canEdit"], true);
    EXPECT_EQ(parcel["allowFly"], true);
    // A null y leaves the pair incomplete, and x is then not used either: the request below goes
    // out with West 128, not with a box around x = 1.
    auto r = call("sl_request_parcel", Json{{"x", 1}, {"y", nullptr}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (Json{{"ok", true}}));
    // The second arrival, because one request has already left without a command from this test,
    // for the record on arrival.
    const Json d = arrived("ParcelPropertiesRequest", 2)["ParcelData"][0];
    EXPECT_EQ(d["SequenceID"], -50000);
    EXPECT_EQ(d["West"], 128.0);
    EXPECT_EQ(d["North"], 132.0);
    EXPECT_EQ(d["SnapSelection"], false);
    // The page asked: the same record is delivered again.
    EXPECT_EQ(nth("parcel", 2)["name"], "Resident Meadow");
    // Coordinates must be numbers; a numeric string is refused, not converted.
    EXPECT_FALSE(call("sl_request_parcel", Json{{"x", "1"}}).ok);
}

TEST_F(LandGrid, UdpRoadOnDemand) {
    // Must precede start(), because the first parcel record is sent as the session comes up and
    // would otherwise take the event queue.
    ASSERT_TRUE(sim->control("land road udp"));
    start();
    Json parcel = nth("parcel", 1);
    EXPECT_EQ(parcel["source"], "udp");
    EXPECT_EQ(parcel["name"], "Resident Meadow");
}

TEST_F(LandGrid, GuardsRefuseAndSendNothing) {
    // Each row below writes the parcel state by hand. A record arriving from the grid in between
    // would replace that snapshot and change which guard answers.
    ASSERT_TRUE(sim->control("land silent on"));
    start();
    struct Case {
        const char* command;
        Json args;
        std::optional<ParcelSnapshot> snapshot;  // none: no parcel record yet
        const char* error;
        const char* message;  // the message that must not leave
    };
    // The snapshots build on each other by copy, each changing just what its guard looks at. The
    // base parcel is the session's own and not for sale; sale turns it into another owner's parcel
    // at L$ 500 for 512 square metres.
    ParcelSnapshot own;
    own.local_id = 1;
    own.owner_id = kMe;
    own.region_id = "8a8b8c8d-0000-4000-8000-000000000001";
    ParcelSnapshot sale = own;
    sale.owner_id = kOther;
    sale.for_sale = true;
    sale.sale_price = 500;
    sale.area = 512;
    ParcelSnapshot own_sale = sale;
    own_sale.owner_id = "7D1E2F30-4A5B-4C6D-8E9F-0A1B2C3D4E5F";
    // Offered to a named buyer who is not the session's agent, so being for sale is not enough.
    ParcelSnapshot reserved = sale;
    reserved.auth_buyer_id = kOther;
    // For sale at a price of 0 is refused with the same text as not for sale.
    ParcelSnapshot free_offer = sale;
    free_offer.sale_price = 0;
    ParcelSnapshot passes = sale;
    passes.sells_passes = true;
    passes.owner_id = kMe;
    std::vector<Json> many;
    // 301 entries, one above the limit of 300. Adding i to a twelve-digit number keeps the ids
    // distinct and of equal length, so the refusal comes from the count and not from duplicates or
    // malformed ids.
    for (int i = 0; i < 301; ++i) many.push_back(Json{{"id", "9a000000-0000-4000-8000-" + std::to_string(100000000000 + i)}});
    // The rows also fix the order of the checks. A nil group without a record reports the group,
    // and local id 0 without a record reports the selection, so arguments are judged before the
    // snapshot. With both prices out of range the sale price is named first; 2147483648 is one
    // above the largest signed 32-bit value. Price 400 against the snapshot's 500 counts as stale,
    // and flags 3 is refused because it joins lists 1 and 2.
    const Case cases[] = {
        {"sl_parcel_buy", {{"localId", 1}}, std::nullopt, kNoData, "ParcelBuy"},
        {"sl_parcel_buy_pass", {{"localId", 1}}, std::nullopt, kNoData, "ParcelBuyPass"},
        {"sl_parcel_release", {{"localId", 1}}, std::nullopt, kStale, "ParcelRelease"},
        {"sl_parcel_deed_to_group", {{"localId", 1}, {"groupId", std::string(kNilId)}}, std::nullopt, "No group selected", "ParcelDeedToGroup"},
        {"sl_parcel_deed_to_group", {{"localId", 1}, {"groupId", kOther}}, std::nullopt, kStale, "ParcelDeedToGroup"},
        {"sl_parcel_set_autoreturn", {{"localId", 0}, {"minutes", 5}}, std::nullopt, kNoSelection, "ParcelSetOtherCleanTime"},
        {"sl_parcel_set_autoreturn", {{"localId", 1}, {"minutes", 5}}, std::nullopt, kStale, "ParcelSetOtherCleanTime"},
        {"sl_parcel_return_objects", {{"localId", 1}, {"returnType", 16}, {"ownerIds", Json::array()}}, std::nullopt, kStale, "ParcelReturnObjects"},
        {"sl_request_parcel_object_owners", {{"localId", -2}}, own, kNoSelection, "ParcelObjectOwnersRequest"},
        {"sl_request_parcel_object_owners", {{"localId", 1}}, std::nullopt, kStale, "ParcelObjectOwnersRequest"},
        {"sl_request_parcel_access", {{"localId", 0}, {"flags", 3}}, own, kNoSelection, "ParcelAccessListRequest"},
        {"sl_update_parcel_access", {{"localId", 1}, {"flags", 1}, {"entries", Json::array()}}, std::nullopt, kStale, "ParcelAccessListUpdate"},
        {"sl_update_parcel", {{"parcel", {{"localId", 1}}}}, std::nullopt, kNoData, "ParcelPropertiesUpdate"},
        {"sl_parcel_buy", {{"localId", 2}}, sale, kStale, "ParcelBuy"},
        {"sl_parcel_buy", {{"localId", 1}}, own, "This parcel is not for sale.", "ParcelBuy"},
        {"sl_parcel_buy", {{"localId", 1}}, free_offer, "This parcel is not for sale.", "ParcelBuy"},
        {"sl_parcel_buy", {{"localId", 1}}, own_sale, "You already own this parcel.", "ParcelBuy"},
        {"sl_parcel_buy", {{"localId", 1}}, reserved, "This parcel is reserved for a different buyer.", "ParcelBuy"},
        {"sl_parcel_buy", {{"localId", 1}, {"price", 400}, {"area", 512}}, sale, kStale, "ParcelBuy"},
        {"sl_parcel_buy_pass", {{"localId", 1}}, sale, "This parcel does not sell passes.", "ParcelBuyPass"},
        {"sl_parcel_buy_pass", {{"localId", 1}}, passes, "This is your own parcel.", "ParcelBuyPass"},
        {"sl_update_parcel", {{"parcel", {{"localId", 5.5}}}}, own, kNoSelection, "ParcelPropertiesUpdate"},
        {"sl_update_parcel", {{"parcel", Json::array()}}, own, kNoSelection, "ParcelPropertiesUpdate"},
        {"sl_update_parcel", {{"parcel", {{"localId", 1}, {"regionId", "8A8B8C8D-0000-4000-8000-000000000009"}}}}, own,
         "The land data on screen is from another region - refresh the Land tab first.", "ParcelPropertiesUpdate"},
        {"sl_update_parcel", {{"parcel", {{"localId", 2}}}}, own, kStale, "ParcelPropertiesUpdate"},
        {"sl_update_parcel", {{"parcel", {{"localId", 1}, {"salePrice", 2147483648LL}, {"passPrice", -5}}}}, own,
         "Sale price: L$ amount must be between 0 and 2147483647", "ParcelPropertiesUpdate"},
        {"sl_update_parcel", {{"parcel", {{"localId", 1}, {"passPrice", -5}}}}, own,
         "Pass price: L$ amount must be between 0 and 2147483647", "ParcelPropertiesUpdate"},
        {"sl_update_parcel_access", {{"localId", 1}, {"flags", 3}, {"entries", Json::array()}}, own, "One list at a time", "ParcelAccessListUpdate"},
        {"sl_update_parcel_access", {{"localId", 1}, {"flags", 1}, {"entries", many}}, own,
         "A parcel list holds at most 300 entries.", "ParcelAccessListUpdate"},
        {"sl_update_parcel_access", {{"localId", 1}, {"flags", 2}, {"entries", Json::array({{{"id", ""}}, "x"})}}, own,
         "None of the entries names a resident.", "ParcelAccessListUpdate"},
    };
    for (const auto& c : cases) {
        // Replaces the whole snapshot, or clears it for a row without one, so no row depends on
        // the row before it.
        circuit->with_state([&](CircuitState& s) { s.land.parcel = c.snapshot; });
        const std::size_t before = sent(c.message).size();
        auto r = call(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error, c.error) << c.command << " " << c.args.dump();
        EXPECT_EQ(sent(c.message).size(), before) << c.command;
    }
    // Wrong argument types are refused before anything else.
    for (const auto& [command, args] : std::vector<std::pair<const char*, Json>>{
             {"sl_parcel_set_autoreturn", {{"localId", 1}, {"minutes", 2.5}}},
             {"sl_parcel_return_objects", {{"localId", 1}, {"returnType", -1}, {"ownerIds", Json::array()}}},
             {"sl_parcel_return_objects", {{"localId", 1}, {"returnType", 16}, {"ownerIds", {1}}}},
             {"sl_update_parcel", Json::object()}}) {
        // The last row's snapshot of the own parcel is still set, so these refusals can't come
        // from a missing record; the word "invalid" in the error tells them from the guards above.
        auto r = call(command, args);
        EXPECT_FALSE(r.ok) << command;
        EXPECT_NE(r.error.find("invalid"), std::string::npos) << command << ": " << r.error;
    }
}

TEST_F(LandGrid, BuyAfterStepping) {
    start();
    ASSERT_TRUE(nth("parcel", 1).is_object());
    ASSERT_TRUE(sim->control(std::string("land move ") + kMe + " 2"));
    Json corner;
    // Further records of the old parcel may come before the new one, so events 2 to 5 are searched
    // for local id 2.
    for (std::size_t n = 2; n < 6 && !(corner.is_object() && corner["localId"] == 2); ++n) corner = nth("parcel", n);
    // On a timeout the events that did come are listed, each cut to 200 characters, to show where
    // the step got stuck.
    if (corner.is_null())
        for (const auto& [e, payload] : events.all()) ADD_FAILURE() << e << " " << payload.dump().substr(0, 200);
    ASSERT_EQ(corner["localId"], 2);
    EXPECT_EQ(corner["forSale"], true);
    EXPECT_EQ(corner["canEdit"], false);
    // The price changes while the dialog shows L$ 500.
    ASSERT_TRUE(sim->control("land price 2 750"));
    // No event is called "never", so each call just passes 10 ms of real and test time, about four
    // seconds at most. The loop waits on the snapshot because the buy command compares the offered
    // price with it.
    for (int i = 0; i < 400 && circuit->parcel_snapshot()->sale_price != 750; ++i) nth("never", 1, 10);
    auto stale = call("sl_parcel_buy", Json{{"localId", 2}, {"price", 500}, {"area", 8192}});
    EXPECT_EQ(stale.error, kStale);
    // Counted before the purchase: the grid's new parcel record may come before the answer is read.
    const std::size_t before = count("parcel");
    auto bought = call("sl_parcel_buy", Json{{"localId", 2}, {"price", 750}, {"area", 8192}});
    ASSERT_TRUE(bought.ok) << bought.error;
    EXPECT_EQ(bought.value, (Json{{"ok", true}, {"price", 750}, {"area", 8192}}));
    Json mine;
    // Looks at up to three records after the count taken above, since one with the old owner may
    // still come first.
    for (std::size_t n = before + 1; n < before + 4 && !(mine.is_object() && mine.value("ownerId", "") == kMe); ++n)
        mine = nth("parcel", n);
    ASSERT_TRUE(mine.is_object());
    EXPECT_EQ(mine["ownerId"], kMe);
    EXPECT_EQ(mine["forSale"], false);
    // The first ParcelBuy to arrive is the accepted purchase, as the stale attempt must not have
    // left.
    const Json buy = arrived("ParcelBuy", 1);
    EXPECT_EQ(buy["ParcelData"][0]["Price"], 750);
    EXPECT_EQ(buy["Data"][0]["Final"], true);
}

TEST_F(LandGrid, CapabilitySaveAnswersAndUdpSave) {
    start();
    Json parcel = nth("parcel", 1);
    ASSERT_TRUE(parcel.is_object());
    // A success status other than 200 has to count as saved too.
    ASSERT_TRUE(caps.control("land status ParcelPropertiesUpdate 201"));
    // Editing a copy of the received record keeps its local id and region, which the save compares
    // with the snapshot.
    Json edit = parcel;
    edit["name"] = "Meadow & Pond";
    edit["seeAvs"] = false;
    edit["useCapSave"] = true;
    auto saved = call("sl_update_parcel", Json{{"parcel", edit}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value, (Json{{"ok", true}, {"via", "cap"}}));
    Json pushed = nth("parcel", 2);
    EXPECT_EQ(pushed["name"], "Meadow & Pond");
    EXPECT_EQ(pushed["seeAvs"], false);

    ASSERT_TRUE(caps.control("land status ParcelPropertiesUpdate 403"));
    auto refused = call("sl_update_parcel", Json{{"parcel", edit}});
    EXPECT_EQ(refused.error, "The server refused the parcel update (HTTP 403).");
    EXPECT_TRUE(sent("ParcelPropertiesUpdate").empty());  // no UDP save after a refused one

    // The string "true" is not the boolean true, so this save takes the UDP road.
    edit["useCapSave"] = "true";
    edit["name"] = "Over UDP";
    auto udp = call("sl_update_parcel", Json{{"parcel", edit}});
    EXPECT_EQ(udp.value, (Json{{"ok", true}, {"via", "udp"}}));
    // The third record is already the UDP save: the refused one pushed none.
    EXPECT_EQ(nth("parcel", 3)["name"], "Over UDP");
}

TEST_F(LandGrid, ExperiencesEnvironmentAndRemoteParcel) {
    start();
    std::vector<std::string> ids;
    for (int i = 0; i < 45; ++i) ids.push_back("x" + std::to_string(i));
    // The 45 ids go out as x0 to x19, x20 to x39 and x40 to x44. The second request fails, yet the
    // command succeeds with the names it got: x20 is missing, while x44 from the later chunk is
    // there.
    ASSERT_TRUE(caps.control("land experience-fail 2"));
    auto names = call("sl_experience_names", Json{{"ids", ids}});
    ASSERT_TRUE(names.ok) << names.error;
    EXPECT_EQ(names.value["names"].size(), 25u);  // the chunks of 20 and 5 around the 500
    EXPECT_TRUE(names.value["names"].contains("x0"));
    EXPECT_FALSE(names.value["names"].contains("x20"));
    EXPECT_TRUE(names.value["names"].contains("x44"));

    auto env = call("sl_parcel_environment", Json{{"localId", 1}});
    ASSERT_TRUE(env.ok) << env.error;
    EXPECT_EQ(env.value, (Json{{"ok", true}, {"isDefault", false}, {"dayName", "Meadow Sunrise"}, {"dayLength", 14400},
                               {"dayOffset", 3600}, {"trackAltitudes", {1000.0, 2000.0, 3000.0}}, {"envVersion", 3}}));
    ASSERT_TRUE(caps.control("land status ExtEnvironment 404"));
    EXPECT_EQ(call("sl_parcel_environment", Json{{"localId", 1}}).error, "Environment fetch failed (HTTP 404).");

    auto remote = call("sl_remote_parcel", Json{{"gridX", 1000}, {"gridY", 1000}, {"x", 220}, {"y", 100}, {"z", 25},
                                                {"regionId", nullptr}});
    ASSERT_TRUE(remote.ok) << remote.error;
    EXPECT_EQ(remote.value["parcelId"], "b0000000-0000-4000-8000-000000000002");
    Json info = nth("parcel-info", 1);
    EXPECT_EQ(info["name"], "Tester's Corner");
    EXPECT_EQ(info["dwell"], 44.0);
    // A null region id was accepted above as not given, but a string that is no id is refused,
    // even with grid coordinates beside it.
    EXPECT_EQ(call("sl_remote_parcel", Json{{"gridX", 0}, {"gridY", 0}, {"x", 1}, {"y", 1}, {"z", 1}, {"regionId", "{abc}"}}).error,
              "Invalid region id");
}

TEST_F(LandGrid, AccessListsCovenantAndOwners) {
    start();
    ASSERT_TRUE(nth("parcel", 1).is_object());
    // 27 is 1 + 2 + 8 + 16, four lists in one request. With three packets for list 1 and one for
    // each other list, six events follow.
    auto asked = call("sl_request_parcel_access", Json{{"localId", 1}, {"flags", 27}});
    ASSERT_TRUE(asked.ok) << asked.error;
    // The 45 allowed residents come in three packets; the last event holds them all.
    std::map<std::int64_t, std::size_t> sizes;
    for (std::size_t n = 1; n <= 6; ++n) {
        Json e = nth("parcel-access", n);
        ASSERT_TRUE(e.is_object()) << n;
        // A later event overwrites the size of an earlier one with the same flags, so 45 is
        // reached only if the entries add up across packets.
        sizes[e["flags"].get<std::int64_t>()] = e["entries"].size();
    }
    EXPECT_EQ(sizes, (std::map<std::int64_t, std::size_t>{{1, 45}, {2, 1}, {8, 1}, {16, 1}}));

    auto banned = call("sl_update_parcel_access",
                       Json{{"localId", 1}, {"flags", 2}, {"entries", Json::array({{{"id", kOther}, {"time", 0}, {"hours", 24}}})}});
    ASSERT_TRUE(banned.ok) << banned.error;
    EXPECT_EQ(banned.value["entries"], 1);
    const Json update = arrived("ParcelAccessListUpdate", 1);
    // The entry gave time 0 and 24 hours, but what leaves is an absolute time in Unix seconds, not
    // a duration such as 86400.
    EXPECT_GT(update["List"][0]["Time"].get<std::int64_t>(), 1'700'000'000);
    ASSERT_TRUE(call("sl_request_parcel_access", Json{{"localId", 1}, {"flags", 2}}).ok);
    // Event 7 follows the six above directly, so the update itself raised no access event; this
    // one answers the new request.
    Json ban = nth("parcel-access", 7);
    ASSERT_EQ(ban["entries"].size(), 1u);
    EXPECT_EQ(ban["entries"][0]["id"], kOther);

    ASSERT_TRUE(call("sl_request_covenant", Json::object()).ok);
    EXPECT_EQ(nth("covenant", 1)["estateName"], "Zoph Test Estate");
    ASSERT_TRUE(call("sl_fetch_covenant_text", Json::object()).ok);
    Json text = nth("covenant-text", 1);
    EXPECT_EQ(text["ok"], true);
    EXPECT_NE(text["text"].get<std::string>().find("Rule 6:"), std::string::npos);
    ASSERT_TRUE(sim->control("land refuse-transfer on"));
    // The command still succeeds when the transfer is refused, because the download ends later;
    // the failure reaches the page in the event.
    ASSERT_TRUE(call("sl_fetch_covenant_text", Json::object()).ok);
    EXPECT_EQ(nth("covenant-text", 2), (Json{{"ok", false}, {"error", "The covenant could not be downloaded."}}));

    ASSERT_TRUE(call("sl_request_parcel_object_owners", Json{{"localId", 1}}).ok);
    Json owners = nth("parcel-object-owners", 1);
    ASSERT_EQ(owners["owners"].size(), 2u);
    auto returned = call("sl_parcel_return_objects", Json{{"localId", 1}, {"returnType", 16}, {"ownerIds", {kOther, kOther, ""}}});
    ASSERT_TRUE(returned.ok) << returned.error;
    const Json ret = arrived("ParcelReturnObjects", 1);
    // Three owner ids went in and two blocks come out. The task list is not left empty but carries
    // a nil id.
    EXPECT_EQ(ret["OwnerIDs"].size(), 2u);
    EXPECT_EQ(ret["TaskIDs"][0]["TaskID"], kNilId);
    ASSERT_TRUE(call("sl_request_parcel_object_owners", Json{{"localId", 1}}).ok);
    EXPECT_EQ(nth("parcel-object-owners", 2)["owners"].size(), 1u);
}

TEST_F(LandGrid, RegionWithoutExperiencesAsksOnlyForResidentLists) {
    start(false);
    ASSERT_TRUE(nth("parcel", 1).is_object());
    // 24 is 8 + 16, the experience lists alone, so nothing is left to ask for and the value says
    // unsupported.
    EXPECT_EQ(call("sl_request_parcel_access", Json{{"localId", 1}, {"flags", 24}}).value,
              (Json{{"ok", false}, {"unsupported", true}}));
    ASSERT_TRUE(call("sl_request_parcel_access", Json{{"localId", 1}, {"flags", 27}}).ok);
    // 27 loses 8 and 16 and leaves as 3. It is the first such request to arrive, so the one with
    // 24 sent nothing.
    EXPECT_EQ(arrived("ParcelAccessListRequest", 1)["Data"][0]["Flags"], 3);
}

}  // namespace
}  // namespace zoph
