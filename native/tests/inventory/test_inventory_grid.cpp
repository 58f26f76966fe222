// The inventory commands and the folder walk against the in-process test grid: its simulator
// answers item creation and asset transfers, its capability service the inventory fetches, the
// notecard upload and the inventory updates.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/inventory/inventory.hpp"
#include "bridge/http/http.hpp"
#include "bridge/inventory/transfers.hpp"
#include "bridge/session/login_reply.hpp"
#include "bridge/util.hpp"
#include "parts/inventory_store.hpp"
#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;

// Ids that the test grid's store knows: two accounts, then items beginning with a1 and folders
// beginning with a0. The expectations further down spell out other folder ids in the same form.
constexpr const char* kAnn = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kBob = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";
constexpr const char* kLongNotes = "a1000001-0000-4000-8000-000000000002";
constexpr const char* kWelcome = "a1000001-0000-4000-8000-000000000001";
constexpr const char* kHelloScript = "a1000001-0000-4000-8000-000000000010";
constexpr const char* kAnnTrash = "a0000001-0000-4000-8000-000000000014";
constexpr const char* kAnnRoot = "a0000001-0000-4000-8000-000000000001";

grid::InventoryStore& store() { return grid::InventoryStore::instance(); }

// Changes ASCII letters only, by the fixed distance of 32 ("a" is 97, "A" is 65), so digits and
// dashes stay. The tests use it to pass a known id in its other spelling.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Each test calls start() first, which opens the session and sets circuit. After that call() runs
// commands as the page would, control() makes the simulated grid misbehave, and store() shows what
// the grid really holds, so that a command's own answer is not the only evidence.
class InventoryGrid : public GridCapsTest {
protected:
    void SetUp() override {
        GridCapsTest::SetUp();
        // The store is one object for the whole process, so items renamed or moved by one test
        // would otherwise be met by the next.
        store().reset();
    }
    void TearDown() override {
        GridCapsTest::TearDown();
        store().reset();
    }

    std::string cap(const std::string& path) { return caps.url(path); }

    // A session of `agent` with the inventory capabilities and the folders of its login reply.
    void start(const std::string& agent, std::string api_suffix = "") {
        // The folder ids come from the login reply and not from a capability, so they are stored
        // before the session starts and tests can read app->inventory_folders as soon as start()
        // returns.
        Json reply = store().login_fields(agent);
        store_inventory_folders(app->inventory_folders, reply);
        Json granted{{"FetchInventoryDescendents2", cap("/cap/inventory/descendents")},
                     {"FetchInventory2", cap("/cap/inventory/items")},
                     {"UpdateNotecardAgentInventory", cap("/cap/inventory/notecard")},
                     {"InventoryAPIv3", cap("/cap/inventory/api/") + api_suffix}};
        auto started = start_session_of(agent, granted, 4242);
        // A failed ASSERT leaves only this function and not the calling test, which then goes on
        // with whatever circuit holds.
        ASSERT_TRUE(started.ok) << started.error;
        circuit = app->current_session();
        ASSERT_TRUE(circuit);
    }

    // A line that the simulator does not accept fails here, instead of leaving the grid in its
    // normal mode and the test checking nothing.
    void control(const std::string& line) { ASSERT_TRUE(sim->control("inventory " + line)) << line; }

    template <class T>
    T run(asio::awaitable<T> a) {
        auto f = asio::co_spawn(runtime(), std::move(a), asio::use_future);
        // Time limits follow the test clock, which does not move by itself, so each 5 ms of real
        // waiting advances it by 100. The 400 rounds come to about 2 s of real time and 40,000 on
        // the clock; after them get() waits without advancing it.
        for (int i = 0; i < 400 && f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) clock->advance(100);
        return f.get();
    }

    WalkResult walk(std::vector<std::string> roots, const std::string& owner) {
        return run(walk_inventory_folders(app, circuit, std::move(roots), owner));
    }

    // The folder id of a generated account's folder by name.
    std::string folder_named(const std::string& agent, const std::string& parent, const std::string& name) {
        auto reply = store().fetch_descendents(
            Json{{"folders", Json::array({{{"folder_id", parent}, {"owner_id", agent}, {"fetch_folders", true}}})}});
        // Looks at the direct children of parent only. With no child of that name the result is an
        // empty string, which is no valid folder id.
        for (const auto& c : (*reply)["folders"][0]["categories"])
            if (c["name"] == name) return c["folder_id"];
        return {};
    }

    // The last ImprovedInstantMessage the simulator received.
    Json last_im() {
        Json found;
        // Each match overwrites the one before, so the newest remains. value() throws on anything
        // but an object, hence the test before it. Callers first wait for the message to arrive;
        // without one, found stays null and so does the result.
        for (const auto& a : sim->arrivals())
            if (a.message.is_object() && a.message.value("name", "") == "ImprovedInstantMessage") found = a.message;
        return found["blocks"]["MessageBlock"][0];
    }

    std::shared_ptr<Circuit> circuit;
    // The source commands answer at once and deliver the text, or the failure, later as an event,
    // which is picked up from here.
    testing::EventLog events;
};

TEST_F(InventoryGrid, NotecardListDownloadSaveAndReadBack) {
    start(kAnn);
    auto listed = call("sl_notecards_list", Json::object());
    ASSERT_TRUE(listed.ok) << listed.error;
    std::vector<std::string> names;
    for (const auto& e : listed.value["notecards"]) names.push_back(e["name"]);
    // The subfolder's notecard is there; the link's target is listed once.
    EXPECT_EQ(names, (std::vector<std::string>{"archived plan", "Long notes", "Welcome"}));
    EXPECT_FALSE(listed.value.contains("truncated"));

    // Several packets, last first: the text still arrives whole.
    control("packets reorder");
    // The blank in front of the id is accepted, and the event carries the id without it. The ok of
    // this call means only that the download was started.
    ASSERT_TRUE(call("sl_notecard_source", Json{{"itemId", std::string(" ") + kLongNotes}, {"assetId", ""}}).ok);
    Json text = events.wait_for("notecard-source");
    ASSERT_EQ(text["ok"], true) << text.dump();
    EXPECT_EQ(text["itemId"], kLongNotes);
    std::string expected;
    // 60 lines of 52 bytes make 3,120 bytes. Comparing the whole text catches a lost or doubled
    // packet that a search for one line would miss.
    for (int i = 0; i < 60; ++i) expected += "Line of a long notecard that needs several packets.\n";
    EXPECT_EQ(text["text"], expected);

    // The letter takes two bytes in UTF-8, so a length counted in characters would come out one
    // too small in the stored asset.
    auto saved = call("sl_notecard_save", Json{{"itemId", kWelcome}, {"text", "é"}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value["ok"], true);
    EXPECT_TRUE(is_uuid_text(saved.value["newAsset"].get<std::string>()));
    EXPECT_EQ(store().item_asset(kAnn, kWelcome), notecard_asset_text("é"));
}

TEST_F(InventoryGrid, LostPacketsAndRefusalsNeverReportSuccess) {
    start(kAnn);
    control("lose 1");
    ASSERT_TRUE(call("sl_notecard_source", Json{{"itemId", kLongNotes}, {"assetId", ""}}).ok);
    // Null means that no event came within the short limit. Silence is the expected outcome here,
    // so this wait runs to its end.
    EXPECT_TRUE(events.wait_for("notecard-source", 500).is_null());  // a gap: no success, ever
    // The loss is lifted first, so that the next download meets the refusal alone.
    control("lose none");
    control("transfer refuse");
    ASSERT_TRUE(call("sl_script_source", Json{{"itemId", kHelloScript}, {"assetId", ""}}).ok);
    Json refused = events.wait_for("script-source");
    // The event is compared as a whole, so a refusal may not carry a text field, not even an empty
    // one.
    EXPECT_EQ(refused, (Json{{"ok", false}, {"itemId", kHelloScript}, {"error", "The script could not be downloaded."}}));
}

TEST_F(InventoryGrid, ScriptItemCommandsAndTheirEvents) {
    start(kAnn);
    ASSERT_TRUE(call("sl_script_source", Json{{"itemId", kHelloScript}, {"assetId", ""}}).ok);
    Json source = events.wait_for("script-source");
    EXPECT_EQ(source["ok"], true);
    EXPECT_NE(source["text"].get<std::string>().find("llSay(0, \"Hello\");"), std::string::npos);

    auto created = call("sl_script_create", Json{{"name", "  New Script \x01"}});
    ASSERT_TRUE(created.ok) << created.error;
    Json made = events.wait_for("script-created");
    // The trailing space stays because the control character still stands behind it when the name
    // is trimmed. Removing control characters before trimming would give "New Script" without it.
    EXPECT_EQ(made["name"], "New Script ");
    EXPECT_EQ(made["folderId"], "a0000001-0000-4000-8000-000000000010");
    ASSERT_TRUE(is_uuid_text(made["itemId"].get<std::string>()));

    // An unescaped < would be read as markup in XML. The name is therefore read back from the
    // store as well, to show that it travelled as plain text.
    auto renamed = call("sl_script_rename", Json{{"itemId", ascii_lower(made["itemId"].get<std::string>())}, {"name", "a<b"}});
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_EQ(renamed.value, (Json{{"ok", true}, {"name", "a<b"}}));
    EXPECT_EQ(store().item(made["itemId"])->name, "a<b");
    // A well-formed id that the grid does not know gets as far as the grid and brings back its
    // 404, while the nil id below is turned down with a message of its own and no status.
    auto unknown = call("sl_script_rename", Json{{"itemId", "a1000001-0000-4000-8000-0000000000ff"}, {"name", "x"}});
    EXPECT_EQ(unknown.error, "Rename failed (HTTP 404)");
    EXPECT_EQ(call("sl_script_rename", Json{{"itemId", std::string(kNilId)}, {"name", "x"}}).error, "Not an inventory item");
    EXPECT_EQ(call("sl_notecard_create", Json{{"name", " \t"}}).error, "A name is required");
}

TEST_F(InventoryGrid, RenameUrlHasOneSlashWhateverTheCapabilityEndsWith) {
    // With the slash that ends the capability's path, the address now ends in four. The rename has
    // to reduce them to one, or the item's path would not match.
    start(kAnn, "///");
    auto renamed = call("sl_script_rename", Json{{"itemId", std::string(kHelloScript)}, {"name", "Renamed"}});
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_EQ(store().item(kHelloScript)->name, "Renamed");
}

TEST_F(InventoryGrid, TheWalkWithinItsLimits) {
    const std::string walker(grid::kWalkTesterId);
    start(walker);
    const std::string notecards = app->inventory_folders.notecards.get().front();

    // Roots that differ only in case are fetched once.
    store().clear_fetch_log();
    walk({notecards, upper(notecards), notecards}, walker);
    auto log = store().fetched_folders();
    // The log may hold either spelling of the id, so the entries are compared with same_id and not
    // with ==.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const auto& f) { return same_id(f.first, notecards); }), 1);

    // 1 + 70 folders side by side: every one fetched, breadth first, several to a request.
    const std::string wide_id = folder_named(walker, notecards, "Wide");
    const std::string chain_id = folder_named(walker, notecards, "Chain");
    // Cleared after the two lookups above, so that the count below covers the walk alone.
    store().clear_fetch_log();
    WalkResult wide = walk({wide_id}, walker);
    EXPECT_EQ(store().fetched_folders().size(), 71u);
    EXPECT_FALSE(wide.truncated);
    ASSERT_EQ(wide.items.size(), 70u);
    // Checks the order and not just the number: the replies to several requests have to be joined
    // in the order in which the folders were listed.
    for (std::size_t i = 0; i < wide.items.size(); ++i) EXPECT_EQ(wide.items[i]["name"], "Side note " + std::to_string(i));

    // A chain eight deep is walked to its end, sub-folders asked for at every depth.
    store().clear_fetch_log();
    WalkResult chain = walk({chain_id}, walker);
    log = store().fetched_folders();
    // The starting folder and eight levels below it make nine fetches, while the notes number
    // eight.
    ASSERT_EQ(log.size(), 9u);
    for (const auto& fetched : log) EXPECT_TRUE(fetched.second) << fetched.first;
    ASSERT_EQ(chain.items.size(), 8u);
    EXPECT_EQ(chain.items.back()["name"], "Deep 8");
    EXPECT_FALSE(chain.truncated);

    // 250 links: the first 200 targets, in order.
    WalkResult links = walk({folder_named(walker, notecards, "Links")}, walker);
    // Targets 0 to 199 are kept and the other 50 dropped. The first and last names show that the
    // cut falls at the end, and truncated tells the caller that the list is not complete.
    ASSERT_EQ(links.items.size(), 200u);
    EXPECT_EQ(links.items.front()["name"], "Target 0");
    EXPECT_EQ(links.items.back()["name"], "Target 199");
    EXPECT_TRUE(links.truncated);

    // A folder failing mid-walk costs only its own items.
    const std::string mixed = folder_named(walker, notecards, "Mixed");
    control("folder fail " + folder_named(walker, mixed, "Middle"));
    WalkResult partial = walk({mixed}, walker);
    // The failing folder lies between the two notes, so the second one shows that the walk went on
    // after the failure. roots_failed stays false because the root itself could be read.
    ASSERT_EQ(partial.items.size(), 2u);
    EXPECT_EQ(partial.items[0]["name"], "First note");
    EXPECT_EQ(partial.items[1]["name"], "Last note");
    EXPECT_FALSE(partial.roots_failed);

    // Every root failing is an error, not an empty list.
    control("cap drop FetchInventoryDescendents2");
    EXPECT_EQ(call("sl_notecards_list", Json::object()).error, "Inventory could not be read");
    EXPECT_EQ(call("sl_scripts_list", Json::object()).error, "Inventory could not be read");
}

TEST_F(InventoryGrid, AFolderLargerThanTheResponseLimitIsListedWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build reads a 100,000-item reply too slowly for the request time-out";
#endif
    const std::string large(grid::kLargeTesterId);
    start(large);
    const std::string root = app->inventory_folders.inventory_root.get();
    const std::string huge = folder_named(large, root, "100000 items");
    const auto body = store().fetch_descendents_xml(
        Json{{"folders", Json::array({{{"folder_id", huge}, {"owner_id", large}, {"fetch_folders", true}}})}});
    // Secures the premise of the test: with a reply below kMaxResponseBytes, a listing that was
    // still bound by the general limit would pass too.
    ASSERT_GT(body->size(), kMaxResponseBytes);
    auto shown = call("sl_inventory_folder", Json{{"folderId", huge}});
    ASSERT_TRUE(shown.ok) << shown.error;
    const Json& items = shown.value["items"];
    ASSERT_EQ(items.size(), 100000u);
    EXPECT_EQ(items.front()["name"], "Object 000001 chair");
    EXPECT_EQ(items.back()["name"], "Object 100000 sofa");
    EXPECT_EQ(items.back()["typeLabel"], "object");
    EXPECT_EQ(shown.value["version"], 1);
    auto compact = call("sl_inventory_folder", Json{{"folderId", huge}, {"compact", true}});
    ASSERT_TRUE(compact.ok) << compact.error;
    // The compact form turns the list around: one array per property, where the same index in ids
    // and in names belongs to the same item.
    ASSERT_EQ(compact.value["rows"]["ids"].size(), 100000u);
    EXPECT_EQ(compact.value["rows"]["names"].back(), "Object 100000 sofa");

    // A folder whose fetch fails is an error, never an empty folder.
    control("folder fail " + huge);
    EXPECT_EQ(call("sl_inventory_folder", Json{{"folderId", huge}}).error, "Could not read inventory folder");
}

TEST_F(InventoryGrid, UploaderRefusalsAndLimits) {
    start(kAnn);
    auto save = [&](std::string text) { return call("sl_notecard_save", Json{{"itemId", kWelcome}, {"text", std::move(text)}}); };
    // A save has two steps: the capability is asked for an upload ticket, then the text is
    // uploaded to it. The first three cases fail at the ticket, where the grid's own message is
    // passed on if there is one and a fixed sentence is used if not.
    control("ticket message");
    EXPECT_EQ(save("x").error, "Insufficient permissions");
    control("ticket error");
    EXPECT_EQ(save("x").error, "No such item");
    control("ticket empty");
    EXPECT_EQ(save("x").error, "The sim refused the notecard update");
    // The ticket has to succeed again, or the upload step would never be reached.
    control("ticket ok");
    control("upload 500");
    EXPECT_EQ(save("x").error, "Notecard upload failed (HTTP 500)");
    control("upload ok");
    control("upload incomplete");
    auto incomplete = save("x");
    // Two results are kept apart here: the command itself ran without an error, while the ok
    // inside its value says that the upload was not completed.
    ASSERT_TRUE(incomplete.ok);
    EXPECT_EQ(incomplete.value, (Json{{"ok", false}, {"newAsset", ""}}));
    control("upload ok");
    // The limit is 64 × 1024 = 65536 and includes that size. It is measured on the text as given,
    // so the wrapping added to a stored notecard does not count towards it.
    EXPECT_TRUE(save(std::string(65536, 'a')).ok);
    EXPECT_EQ(save(std::string(65537, 'a')).error, "Notecard is too large (64 KB limit)");
    EXPECT_EQ(call("sl_notecard_save", Json{{"itemId", "{a1000001-0000-4000-8000-000000000001}"}, {"text", "x"}}).error,
              "Not a notecard");
    control("cap drop UpdateNotecardAgentInventory");
    EXPECT_EQ(save("x").error, "The notecard update request failed");
}

TEST_F(InventoryGrid, GiveSendsDialogFourAndTheGridCopiesTheItem) {
    start(kAnn);
    auto given = call("sl_inventory_give", Json{{"toId", std::string(" ") + upper(kBob)}, {"itemId", kWelcome},
                                                 {"assetType", 7}, {"name", "  Welcome "}});
    ASSERT_TRUE(given.ok) << given.error;
    EXPECT_EQ(given.value["sent"], true);
    // The command can return before the simulator has received the message, so last_im() may be
    // called only after this wait.
    ASSERT_TRUE(sim->wait_for_count("ImprovedInstantMessage", 1));
    Json im = last_im();
    EXPECT_EQ(im["Dialog"], 4);
    EXPECT_EQ(im["ToAgentID"], kBob);
    // The page gets the same id that goes out in the message, which ties a later answer to this
    // offer.
    EXPECT_EQ(im["ID"], given.value["transactionId"]);
    // The name is trimmed and ends in a NUL: 7 letters and 1 byte. The explicit length keeps that
    // NUL in the expected string.
    EXPECT_EQ(base64_decode(im["Message"].get<std::string>()), std::string("Welcome\0", 8));
    auto bucket = base64_decode(im["BinaryBucket"].get<std::string>());
    ASSERT_TRUE(bucket);
    // One byte for the asset type is followed by the item id as 16 raw bytes, 17 in all. The id is
    // compared as text on both sides, so that a mismatch prints readable ids.
    ASSERT_EQ(bucket->size(), 17u);
    EXPECT_EQ((*bucket)[0], 7);
    EXPECT_EQ(uuid_bytes_text(parse_uuid_bytes(kWelcome)), uuid_bytes_text([&] {
                  UuidBytes b{};
                  std::copy(bucket->begin() + 1, bucket->end(), reinterpret_cast<char*>(b.data()));
                  return b;
              }()));
    // The copy in the other account shows that the grid understood the offer, beyond the fields
    // having the right values.
    EXPECT_EQ(store().locate(kBob, "Welcome"), "Notecards");
}

TEST_F(InventoryGrid, IdsTheCodecWouldWriteAsNilAreRefused) {
    start(kAnn);
    const std::string canonical = kBob;
    struct Row {
        std::string id;
        bool passes;  // as a recipient or offerer: the codec reads 32 hex digits
        bool item_passes;  // as an item id: the 36-character form only
    };
    // The braced form has 38 characters and the one without dashes 32. Both still yield 32 hex
    // digits, so they pass as a recipient, but neither is the 36-character form that an item id
    // must have.
    const Row rows[] = {
        {canonical, true, true},
        {upper(canonical), true, true},
        {"{" + canonical + "}", true, false},
        {"8e2f30415b6c4d7e9fa01b2c3d4e5f60", true, false},
        {"abc", false, false},
        {"", false, false},
        {std::string(kNilId), false, false},
    };
    for (const Row& r : rows) {
        // Each id is tried in one field at a time while the other fields hold valid values, so a
        // refusal can be due to that field only, and its message must name it.
        auto give = call("sl_inventory_give", Json{{"toId", r.id}, {"itemId", kWelcome}, {"assetType", 7}, {"name", "n"}});
        EXPECT_EQ(give.ok, r.passes) << "toId " << r.id << ": " << give.error;
        if (!r.passes) {
            EXPECT_EQ(give.error, "No recipient");
        }
        auto item = call("sl_inventory_give", Json{{"toId", canonical}, {"itemId", r.id}, {"assetType", 7}, {"name", "n"}});
        EXPECT_EQ(item.ok, r.item_passes) << "itemId " << r.id;
        if (!r.item_passes) {
            EXPECT_EQ(item.error, "No item");
        }
        auto answer = call("sl_inventory_offer_respond",
                           Json{{"fromId", r.id}, {"transactionId", canonical}, {"accept", true}});
        EXPECT_EQ(answer.ok, r.passes) << "fromId " << r.id;
        if (!r.passes) {
            EXPECT_EQ(answer.error, "No offerer");
        }
        auto transaction = call("sl_inventory_offer_respond",
                                Json{{"fromId", canonical}, {"transactionId", r.id}, {"accept", true}});
        EXPECT_EQ(transaction.ok, r.passes) << "transactionId " << r.id;
        if (!r.passes) {
            EXPECT_EQ(transaction.error, "No offer");
        }
    }
    // This id is well formed but belongs to the session's own account, which is a separate refusal
    // from a missing recipient.
    EXPECT_EQ(call("sl_inventory_give", Json{{"toId", kAnn}, {"itemId", kWelcome}, {"assetType", 7}, {"name", "n"}}).error,
              "You cannot offer an item to yourself");
}

TEST_F(InventoryGrid, OfferAnswersDialogsAndBuckets) {
    start(kAnn);
    struct Row {
        Json args;
        std::int64_t dialog;
        std::size_t bucket;  // 1: a NUL byte; 16: the inventory root
    };
    // Each kind of offer has a pair of dialogs, the accepting one first: 5 and 6 by default, 10
    // and 11 with fromTask, 33 and 34 for a group notice. The fifth row sets both marks and shows
    // that the group notice wins; the last shows that null counts as not given.
    const Row rows[] = {
        {{{"accept", true}}, 5, 1},
        {{{"accept", false}}, 6, 1},
        {{{"accept", true}, {"fromTask", true}}, 10, 16},
        {{{"accept", false}, {"fromTask", true}}, 11, 1},
        {{{"accept", true}, {"fromTask", true}, {"kind", "group-notice"}}, 33, 16},
        {{{"accept", false}, {"kind", "group-notice"}, {"itemId", kWelcome}}, 34, 1},
        {{{"accept", true}, {"fromTask", nullptr}, {"kind", nullptr}}, 5, 1},
    };
    std::size_t count = 0;
    for (const Row& r : rows) {
        Json args = r.args;
        args["fromId"] = kBob;
        args["transactionId"] = "c0000000-0000-4000-8000-000000000001";
        auto answer = call("sl_inventory_offer_respond", args);
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value, (Json{{"ok", true}, {"sent", true}}));
        // The simulator's count runs on over all rows, so row n waits for message n. Waiting for 1
        // each time would let last_im() read the answer of the row before.
        ASSERT_TRUE(sim->wait_for_count("ImprovedInstantMessage", ++count));
        Json im = last_im();
        EXPECT_EQ(im["Dialog"], r.dialog) << args.dump();
        auto bucket = base64_decode(im["BinaryBucket"].get<std::string>());
        ASSERT_TRUE(bucket);
        EXPECT_EQ(bucket->size(), r.bucket) << args.dump();
        if (r.bucket == 16) {
            // An accepted offer from a task tells the grid where to put the item, as the 16 raw
            // bytes of the root folder's id and not as text.
            EXPECT_EQ(*bucket, std::string(reinterpret_cast<const char*>(parse_uuid_bytes(kAnnRoot).data()), 16));
        }
    }
    // The Welcome notecard was not declined as a resident's offer: it stays where it was.
    EXPECT_EQ(store().locate(kAnn, "Welcome"), "Notecards");
}

TEST_F(InventoryGrid, DeclinedOffersGoToTrashButNeverSystemFolders) {
    start(kAnn);
    // An item id: moved as an item.
    std::string line = run(move_declined_offer_to_trash(app, circuit, kWelcome, kAnnTrash, false));
    EXPECT_EQ(line, std::string("inventory: declined offer ") + kWelcome + " moved to Trash");
    EXPECT_EQ(store().locate(kAnn, "Welcome"), "Trash");
    // A folder id: "category" is tried only for a folder offer.
    const std::string old_notes = "a0000001-0000-4000-8000-000000000107";
    line = run(move_declined_offer_to_trash(app, circuit, old_notes, kAnnTrash, false));
    EXPECT_EQ(line, "inventory: could not move declined offer " + old_notes + " to Trash: HTTP 404 as item");
    line = run(move_declined_offer_to_trash(app, circuit, old_notes, kAnnTrash, true));
    EXPECT_EQ(line, "inventory: declined offer " + old_notes + " moved to Trash");
}

TEST_F(InventoryGrid, DeclineMovesOnlyWhatTheOfferBrought) {
    start(kAnn);
    const std::string notecards = app->inventory_folders.notecards.get().front();
    const std::string old_notes = "a0000001-0000-4000-8000-000000000107";  // Ann's own, inside Notecards
    // What a region announces for a copy an offer put into Ann's inventory.
    const std::string brought = *store().give_copy(kAnn, kHelloScript, kAnn);
    sim->send("BulkUpdateInventory",
              Json{{"AgentData", {{"AgentID", kAnn}, {"TransactionID", kNilId}}},
                   {"ItemData", Json::array({Json{{"ItemID", brought}, {"OwnerID", kAnn}, {"Type", 10}}})}},
              true);
    // The announcement is handled on another thread, and a decline moves only ids that were seen
    // to arrive. Declining before the id is recorded would leave the copy where it is.
    ASSERT_TRUE(testing::eventually([&] {
        // The state belongs to the session's threads, so it is read under its mutex, and it may
        // not exist yet.
        std::lock_guard lock(circuit->state_mutex);
        return circuit->state && circuit->state->inventory.arrived.ids.contains(brought);
    }));
    // Sends a decline in which only the item varies. fromId and transactionId just have to be
    // valid ids, so the same one serves for both.
    auto decline = [&](const std::string& id, std::optional<std::int64_t> type) {
        Json args{{"fromId", kBob}, {"transactionId", kBob}, {"accept", false}, {"itemId", id}};
        if (type) args["assetType"] = *type;
        ASSERT_TRUE(call("sl_inventory_offer_respond", args).ok) << id;
    };
    // Crafted offers naming what Ann held before: her own notecard, her own folder, a system
    // folder. None of them moves; the decline still answers.
    decline(kLongNotes, 7);
    decline(old_notes, kAssetFolder);
    decline(notecards, kAssetFolder);
    // The copy the offer brought goes to the trash; declining it again moves nothing more.
    decline(upper(brought), 10);
    // The move may still be under way when the command has answered, so the parent folder is
    // polled and not read once.
    ASSERT_TRUE(testing::eventually([&] { return store().item(brought)->parent == kAnnTrash; }));
    EXPECT_EQ(store().item(kLongNotes)->parent, "a0000001-0000-4000-8000-000000000007");
    // The copy and the script it was made from are separate items; only the copy may have moved.
    EXPECT_EQ(store().item(kHelloScript)->parent, "a0000001-0000-4000-8000-000000000010");
    // A folder's place is checked by finding it again under its old parent: Old notes inside
    // Notecards, and Notecards directly under the root.
    EXPECT_EQ(folder_named(kAnn, "a0000001-0000-4000-8000-000000000007", "Old notes"), old_notes);
    EXPECT_EQ(folder_named(kAnn, kAnnRoot, "Notecards"), notecards);
}

}  // namespace
}  // namespace zoph
