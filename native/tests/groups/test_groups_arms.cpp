// The groups room's arms and event-queue handlers: script prompts, presence and calling cards,
// and the group tables that both roads feed.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "bridge/groups/groups.hpp"
#include "bridge/names/names.hpp"
#include "bridge/util.hpp"
#include "support/arm_rows.hpp"

namespace zoph {
namespace {

using testing::ArmRow;
using testing::effects_json;
using testing::emit;
using testing::run_arm_rows;

// The agent the session belongs to. fresh() puts it in the state, and group updates whose
// AgentData names another agent, such as kOther, are ignored, so messages meant to take effect
// carry this id.
const std::string kAgent = "1111aaaa-2222-3333-4444-555555555555";
const std::string kOther = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kOwner = "99999999-8888-7777-6666-555555555555";
const std::string kObject = "0b000000-0000-4000-8000-000000000001";
const std::string kItem = "0c000000-0000-4000-8000-000000000002";
// The group ids contain hex letters, so an upper-case spelling is a different string for the same
// group. Tests send "9A...0B" and then look under kGroupB, which shows whether ids are lower-cased
// before they become keys.
const std::string kGroupA = "9a000000-0000-4000-8000-00000000000a";
const std::string kGroupB = "9a000000-0000-4000-8000-00000000000b";
const std::string kGroupC = "9a000000-0000-4000-8000-00000000000c";
const std::string kNil(kNilId);

// Text in the UDP messages of these tests travels as base64. The event-queue messages further down
// carry plain strings, so a name goes through b64() on one road and not on the other.
Json b64(std::string_view s) { return base64_encode(s); }

// A message with the given blocks; an object value stands for one instance.
Json msg(std::string_view name, Json blocks = Json::object()) {
    // Blocks end up as arrays of instances. {"Data", {...}} becomes "Data": [{...}], while a value
    // that is already an array goes in untouched, so an empty array means a block with no
    // instances. A null is no array and would become one null instance, so builders of repeated
    // blocks start from Json::array().
    Json m{{"name", name}, {"blocks", Json::object()}};
    for (auto& [block, inst] : blocks.items()) m["blocks"][block] = inst.is_array() ? inst : Json::array({inst});
    return m;
}

// The expected form of a name lookup. Rows put it ahead of the event about the same person, and
// rows without it state that no lookup is asked for, as with a nil or group owner.
Json resolve(std::vector<std::string> ids) { return {{"resolve", std::move(ids)}}; }

// The least state the handlers need. The agent id is compared with the AgentData of group updates,
// and both ids come back in the AgentDataUpdateRequest that follows leaving a group.
CircuitState fresh() {
    CircuitState s;
    s.agent_id = kAgent;
    s.session_id = "5e550000-0000-4000-8000-000000000001";
    return s;
}

// Passes the function fresh, not a finished state, so the runner can make states itself. A row's
// optional last member is a setup function that changes the state, for instance to add a block
// entry or a cached name.
void run(const std::vector<ArmRow>& rows) { run_arm_rows(rows, fresh); }

// ---- script prompts ----

Json dialog_message(Json data, std::vector<std::string> buttons, std::string owner = kOwner) {
    // Defaults for a complete dialog from "Ann Smith" on channel -1000. A row names just the
    // fields it changes.
    Json d{{"ObjectID", kObject}, {"ObjectName", b64("Vendor")}, {"Message", b64("Pick one")}, {"FirstName", b64("Ann")},
           {"LastName", b64("Smith")}, {"ChatChannel", -1000}};
    // Runs after the defaults so that a row's value replaces the one of the same key. A row that
    // passes {} gives a null Json, whose items() yields nothing, and the defaults stand.
    for (auto& [k, v] : data.items()) d[k] = v;
    // Has to start as an array: with no buttons a null would reach msg() and be wrapped as one
    // null instance, where the row means no buttons.
    Json labels = Json::array();
    for (const auto& b : buttons) labels.push_back({{"ButtonLabel", b64(b)}});
    return msg("ScriptDialog", {{"Data", d}, {"Buttons", labels}, {"OwnerData", {{"OwnerID", owner}}}});
}

// The event that dialog_message() should lead to. The outer text and the inner message are
// separate: a blank message stays " " inside the dialog while the text becomes "(no message)", so
// a row changes the first through dialog and the second through text.
Json dialog_event(Json dialog, std::string text = "Pick one", std::int64_t channel = -1000) {
    Json d{{"objectId", kObject}, {"objectName", "Vendor"}, {"ownerId", kOwner}, {"ownerName", "Ann Smith"},
           {"isGroup", false}, {"message", "Pick one"}, {"chatChannel", channel}, {"buttons", Json::array()},
           {"isTextBox", false}, {"resolved", false}, {"response", ""}};
    // Overrides reach the inner dialog object only. The channel parameter is the one value written
    // in both places, as chatChannel inside and as channel outside.
    for (auto& [k, v] : dialog.items()) d[k] = v;
    return emit("event", {{"kind", "script-dialog"}, {"fromId", kObject}, {"fromName", "Vendor"}, {"text", text},
                          {"type", "script"}, {"source", "script"}, {"channel", channel}, {"dialog", d}});
}

// The mask is 64 bits wide here so that a row can send more than 32 bits, such as 0x100000010.
Json question(std::int64_t mask) {
    return msg("ScriptQuestion", {{"Data", {{"TaskID", kObject}, {"ItemID", kItem}, {"ObjectName", b64("HUD")},
                                            {"ObjectOwner", b64("Ann Smith")}, {"Questions", mask}}}});
}

// The expected questions value has 32 bits, unlike the mask sent by question(): 0x100000010 must
// come out as 0x10, with the upper part dropped. The lines are the readable permissions, and text
// joins them with "; " after "Permission request: ".
Json permission_event(std::string text, Json lines, bool caution, std::uint32_t questions) {
    return emit("event", {{"kind", "script-permission"}, {"fromId", kObject}, {"fromName", "HUD"}, {"text", text},
                          {"type", "script"}, {"source", "script"}, {"channel", 0},
                          {"permission", {{"taskId", kObject}, {"itemId", kItem}, {"objectName", "HUD"},
                                          {"objectOwner", "Ann Smith"}, {"questions", questions}, {"lines", lines},
                                          {"hasCaution", caution}, {"resolved", false}, {"response", ""}}}});
}

// Script prompts from a blocked source yield no effects at all, not even a name lookup. The rows
// show this for an object with flags 0, an owner with flags 1 and a question's task with flags 1.
// An entry with flags 1 does not stop a calling card, as the card rows further down show.
TEST(GroupsArms, ScriptPrompts) {
    // Builds a row's setup function. The inner lambda copies id and flags because it runs after
    // this call has returned, when references to the parameters would dangle.
    auto block = [](std::string id, std::uint32_t flags) {
        return [id, flags](CircuitState& s) { s.people.mute_list[id] = flags; };
    };
    // This line appears both in the joined text and in the list of lines. Of the masks tried here,
    // 0x2 is the one that sets hasCaution.
    const std::string money = "Take L$ from your account";
    // The prompt keeps the coordinates as sent, split from an array into x, y and z. The text
    // beside it is rounded: 128.4 gives 128, 64.5 gives 65 and 22.26 gives 22.3. The message names
    // no object, so the name falls back to "Object" and fromId is empty.
    const Json teleport_prompt{{"type", "script-teleport"}, {"objectName", "Object"}, {"regionName", "Sandbox"},
                               {"position", {{"x", 128.4}, {"y", 64.5}, {"z", 22.26}}},
                               {"lookAt", {{"x", 1.0}, {"y", 0.0}, {"z", 0.0}}}, {"flags", 2},
                               {"resolved", false}, {"response", ""}};
    // A lone "!!llTextBox!!" label makes a text box with no buttons, but beside a second label it
    // is an ordinary button. Empty labels are dropped, so "Red", "", "Blue" leaves two. An empty
    // first name marks a group owner: no lookup, and the joining space stays in " The Club". The
    // surname "resident" is left out in any case shown, giving "Ann". A web page whose URL is
    // blank and a question without an item produce nothing.
    run({
        {"three buttons", dialog_message({}, {"Red", "", "Blue"}),
         {resolve({kOwner}), dialog_event({{"buttons", {"Red", "Blue"}}})}},
        {"text box", dialog_message({}, {"!!llTextBox!!"}), {resolve({kOwner}), dialog_event({{"isTextBox", true}})}},
        {"text box and a second button", dialog_message({}, {"!!llTextBox!!", "OK"}),
         {resolve({kOwner}), dialog_event({{"buttons", {"!!llTextBox!!", "OK"}}})}},
        {"group owner", dialog_message({{"FirstName", b64("")}, {"LastName", b64("The Club")}}, {}),
         {dialog_event({{"isGroup", true}, {"ownerName", " The Club"}})}},
        {"surname Resident", dialog_message({{"LastName", b64("resident")}}, {}), {resolve({kOwner}), dialog_event({{"ownerName", "Ann"}})}},
        {"nil owner, blank text", dialog_message({{"Message", b64(" ")}}, {}, kNil),
         {dialog_event({{"ownerId", ""}, {"message", " "}}, "(no message)")}},
        {"object blocked with flags 0", dialog_message({}, {"A"}), Json::array(), block(kObject, 0)},
        {"owner blocked with flags 1", dialog_message({}, {"A"}), Json::array(), block(kOwner, 1)},
        {"no Data block", msg("ScriptDialog"),
         {emit("event", {{"kind", "script-dialog"}, {"fromId", ""}, {"fromName", "Object"}, {"text", "(no message)"},
                         {"type", "script"}, {"source", "script"}, {"channel", 0},
                         {"dialog", {{"objectId", ""}, {"objectName", "Object"}, {"ownerId", ""}, {"ownerName", ""},
                                     {"isGroup", false}, {"message", ""}, {"chatChannel", 0}, {"buttons", Json::array()},
                                     {"isTextBox", false}, {"resolved", false}, {"response", ""}}}})}},

        {"mask 0x2", question(0x2), {permission_event("Permission request: " + money, {money}, true, 0x2)}},
        {"mask 0x10|0x400", question(0x410),
         {permission_event("Permission request: Animate your avatar; Track your camera",
                           {"Animate your avatar", "Track your camera"}, false, 0x410)}},
        {"mask 0x1", question(0x1),
         {permission_event("Permission request: Unknown permission flags (0x1)", {"Unknown permission flags (0x1)"}, false, 1)}},
        {"mask 0", question(0), {permission_event("Permission request", Json::array(), false, 0)}},
        {"mask beyond 32 bits", question(0x100000010LL),
         {permission_event("Permission request: Animate your avatar", {"Animate your avatar"}, false, 0x10)}},
        {"question without item", msg("ScriptQuestion", {{"Data", {{"TaskID", kObject}}}}), Json::array()},
        {"question from a blocked task, flags 1", question(0x10), Json::array(), block(kObject, 1)},

        {"web page", msg("LoadURL", {{"Data", {{"ObjectID", kObject}, {"OwnerID", kOwner}, {"ObjectName", b64("")},
                                               {"Message", b64("")}, {"URL", b64("https://example.org/")}, {"OwnerIsGroup", true}}}}),
         {resolve({kOwner}),
          emit("event", {{"kind", "interactive-prompt"}, {"fromId", kObject}, {"fromName", "Object"},
                         {"text", "Open https://example.org/?"}, {"type", "script"}, {"source", "script"}, {"channel", 0},
                         {"prompt", {{"type", "load-url"}, {"objectName", "Object"}, {"ownerId", kOwner},
                                     {"ownerName", "Bo"}, {"ownerIsGroup", true}, {"message", ""},
                                     {"url", "https://example.org/"}, {"resolved", false}, {"response", ""}}}})},
         [](CircuitState& s) { cache_name(s, kOwner, "Bo"); }},
        {"web page without URL", msg("LoadURL", {{"Data", {{"ObjectID", kObject}, {"URL", b64(" ")}}}}), Json::array()},

        {"teleport request",
         msg("ScriptTeleportRequest", {{"Data", {{"SimName", b64("Sandbox")}, {"SimPosition", {128.4, 64.5, 22.26}},
                                                 {"LookAt", {1.0, 0.0, 0.0}}}},
                                       {"Options", {{"Flags", 2}}}}),
         {emit("event", {{"kind", "interactive-prompt"}, {"fromId", ""}, {"fromName", "Object"},
                         {"text", "Sandbox (128, 65, 22.3)"}, {"type", "script"}, {"source", "script"}, {"channel", 0},
                         {"prompt", teleport_prompt}})}},
    });
}

// ---- presence and calling cards ----

Json system_line(std::string text) {
    // Expected chat line from the system. The sender is the nil id written out, while ownerId is
    // an empty string; the two are not interchangeable in the comparison.
    return emit("chat", {{"fromId", kNil}, {"fromName", "System"}, {"text", text}, {"type", "normal"},
                         {"source", "system"}, {"ownerId", ""}, {"channel", 0}});
}

// An empty from or transaction stands for a missing id. Without a transaction the offer is
// dropped; without an offerer it is still shown, but no lookup is asked for.
Json card_offer(std::string from, std::string transaction) {
    return msg("OfferCallingCard", {{"AgentData", {{"AgentID", from}, {"SessionID", kNil}}},
                                    {"AgentBlock", {{"DestID", kAgent}, {"TransactionID", transaction}}}});
}

// transactionId is fixed to kItem, so a row that expects this event must send its offer with
// kItem. The name goes into fromName, the text and the prompt; it is "Someone" while the offerer's
// name is not cached.
Json card_event(std::string from, std::string name) {
    return emit("event", {{"kind", "interactive-prompt"}, {"fromId", from}, {"fromName", name},
                          {"text", name + " offered a friendship card."}, {"type", "script"}, {"source", "script"},
                          {"channel", 0},
                          {"prompt", {{"type", "calling-card"}, {"sourceId", from}, {"destId", kAgent},
                                      {"transactionId", kItem}, {"fromName", name}, {"resolved", false}, {"response", ""}}}});
}

// Nil ids are filtered from presence lists, and a list with nothing else gives no event instead of
// one with empty ids. Calling cards treat block flags differently from script prompts: flags 0
// drops the offer, while flags 1 lets it through.
TEST(GroupsArms, PresenceAndCallingCards) {
    // The nil id sits between two real ones, so the expected list also shows that those after it
    // are kept, in the order sent.
    const Json three = Json::array({{{"AgentID", kOther}}, {{"AgentID", kNil}}, {{"AgentID", kOwner}}});
    run({
        {"online", msg("OnlineNotification", {{"AgentBlock", three}}),
         {emit("buddy-online", {{"ids", {kOther, kOwner}}, {"online", true}})}},
        {"offline", msg("OfflineNotification", {{"AgentBlock", {{"AgentID", kOther}}}}),
         {emit("buddy-offline", {{"ids", {kOther}}, {"online", false}})}},
        {"offline, nil only", msg("OfflineNotification", {{"AgentBlock", {{"AgentID", kNil}}}}), Json::array()},
        {"friendship ended", msg("TerminateFriendship", {{"ExBlock", {{"OtherID", kOther}}}}),
         {emit("buddy-removed", {{"id", kOther}})}},
        {"friendship ended, nil", msg("TerminateFriendship", {{"ExBlock", {{"OtherID", kNil}}}}), Json::array()},
        {"card accepted", msg("AcceptCallingCard", {{"AgentData", {{"AgentID", kOther}}}}),
         {system_line("Your friendship offer was accepted.")}},
        {"card declined", msg("DeclineCallingCard"), {system_line("Your friendship offer was declined.")}},
        {"card offer, name unknown", card_offer(kOther, kItem), {resolve({kOther}), card_event(kOther, "Someone")}},
        {"card offer, name known", card_offer(kOther, kItem), {resolve({kOther}), card_event(kOther, "Ann Smith")},
         [](CircuitState& s) { cache_name(s, kOther, "Ann Smith"); }},
        {"card offer, no transaction", card_offer(kOther, ""), Json::array(),
         [](CircuitState& s) { cache_name(s, kOther, "Ann Smith"); }},
        {"card offer, no offerer", card_offer("", kItem), {card_event("", "Someone")}},
        {"card offer, blocked with flags 0", card_offer(kOther, kItem), Json::array(),
         [](CircuitState& s) { s.people.mute_list[kOther] = 0; }},
        {"card offer, blocked with flags 1", card_offer(kOther, kItem), {resolve({kOther}), card_event(kOther, "Someone")},
         [](CircuitState& s) { s.people.mute_list[kOther] = 1; }},
    });
}

// ---- groups ----

Json names_of(const Effects& effects) {
    // Reads the last effect, which must exist and be an Emit with a groups list: back() on an
    // empty list is undefined. Use it where the message is known to have changed the table.
    Json names = Json::array();
    for (const Json& g : effects.back().as<Effect::Emit>().payload["groups"]) names.push_back(g["name"]);
    return names;
}

// One state goes through the whole test, so the order of steps matters: UDP adds group A, the
// event queue adds B and C, then UDP drops B and the event queue drops A, leaving C.
TEST(GroupsTables, BothRoadsFeedOneTable) {
    CircuitState s = fresh();
    // UDP: a membership with powers as the codec gives a U64.
    Effects udp = dispatch_udp_message(
        s, msg("AgentGroupDataUpdate",
               {{"AgentData", {{"AgentID", kAgent}}},
                {"GroupData", Json::array({{{"GroupID", kGroupA}, {"GroupName", b64("Zeta")}, {"GroupPowers", "7"},
                                            {"AcceptNotices", true}, {"GroupInsigniaID", kNil}, {"Contribution", 5}},
                                           {{"GroupID", kNil}, {"GroupName", b64("nil")}}})}}));
    // An ASSERT, since the lines below index the first effect and must not run without one.
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].as<Effect::Emit>().name, "group-membership");
    // The row with the nil id is left out, and powers go to the page as a decimal string, whereas
    // the table holds them as a number.
    EXPECT_EQ(udp[0].as<Effect::Emit>().payload["groups"],
              Json::array({{{"id", kGroupA}, {"name", "Zeta"}, {"insigniaId", kNil}, {"powers", "7"},
                            {"acceptNotices", true}, {"contribution", 5}}}));
    EXPECT_EQ(s.groups.group_powers[kGroupA], 7u);

    // Event queue: binary powers, an integer AcceptNotices (not a bool), and an upper-case id.
    Effects eq;
    // This road appends its effects to the list passed in, where the UDP road returns a new one.
    // The eight power bytes are read with the highest first, so a final 42 means 42; read the
    // other way round it would be 42 shifted left by 56 bits.
    dispatch_event_queue_message(
        eq, s, "AgentGroupDataUpdate",
        Json{{"AgentData", Json::array({{{"AgentID", kAgent}}})},
             {"GroupData", Json::array({{{"GroupID", "9A000000-0000-4000-8000-00000000000B"}, {"GroupName", "alpha"},
                                         {"GroupPowers", Json::array({0, 0, 0, 0, 0, 0, 0, 42})}, {"AcceptNotices", 1},
                                         {"Contribution", 18446744073709551615ull}},
                                        {{"GroupID", kGroupC}, {"GroupName", "\xC3\x84rzte"}, {"GroupPowers", 42}}})}});
    // By the bytes of the lower-cased names: "ärzte" (0xC3 ...) comes after every ASCII letter.
    EXPECT_EQ(names_of(eq), Json::array({"alpha", "Zeta", "\xC3\x84rzte"}));
    // "alpha" is first by sort order, not by arrival. Its fields show how odd values fall back:
    // AcceptNotices 1 is not a bool and reads as false, and a contribution of 2^64 - 1, too large
    // for a signed 64-bit number, reads as 0.
    const Json& alpha = eq.back().as<Effect::Emit>().payload["groups"][0];
    EXPECT_EQ(alpha["powers"], "42");
    EXPECT_EQ(alpha["acceptNotices"], false);
    EXPECT_EQ(alpha["contribution"], 0);
    // The update spelled this id in upper case, yet the powers are found under the lower-case key.
    // Group C sent its powers as a plain integer, the third form accepted besides string and
    // bytes.
    EXPECT_EQ(s.groups.group_powers[kGroupB], 42u);
    EXPECT_EQ(s.groups.group_powers[kGroupC], 42u);
    EXPECT_EQ(stored_name_member(s, "9A000000-0000-4000-8000-00000000000B"), "alpha");

    // Another agent's update and a nil drop change nothing and say nothing.
    Effects none;
    // Both ignored messages write to the same list, so the single empty check after them covers
    // the foreign update and the nil drop together.
    dispatch_event_queue_message(none, s, "AgentGroupDataUpdate",
                                 Json{{"AgentData", Json::array({{{"AgentID", kOther}}})},
                                      {"GroupData", Json::array({{{"GroupID", kOwner}, {"GroupName", "x"}}})}});
    dispatch_event_queue_message(none, s, "AgentDropGroup",
                                 Json{{"AgentData", Json::array({{{"AgentID", kAgent}, {"GroupID", kNil}}})}});
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(dispatch_udp_message(s, msg("AgentGroupDataUpdate", {{"AgentData", {{"AgentID", kOther}}}})).empty());

    // A drop with an upper-case id over UDP removes the row the event queue stored.
    Effects drop = dispatch_udp_message(
        s, msg("AgentDropGroup", {{"AgentData", {{"AgentID", kAgent}, {"GroupID", "9A000000-0000-4000-8000-00000000000B"}}}}));
    EXPECT_EQ(names_of(drop), Json::array({"Zeta", "\xC3\x84rzte"}));
    // Uses count() because indexing a map with [] would insert the missing key and so hide whether
    // the drop had removed it.
    EXPECT_EQ(s.groups.group_ids.count(kGroupB), 0u);
    EXPECT_EQ(s.groups.group_powers.count(kGroupB), 0u);
    Effects drop_eq;
    // An empty AgentID is taken as meant for this session and the drop goes ahead, whereas a
    // different agent's id is refused above.
    dispatch_event_queue_message(drop_eq, s, "AgentDropGroup",
                                 Json{{"AgentData", Json::array({{{"AgentID", ""}, {"GroupID", kGroupA}}})}});
    EXPECT_EQ(names_of(drop_eq), Json::array({"\xC3\x84rzte"}));
    // An update that changes nothing says nothing: the page has that list already.
    EXPECT_TRUE(dispatch_udp_message(s, msg("AgentGroupDataUpdate")).empty());
}

// A flood of updates with new groups: the table stops at its bound, the page hears of each
// change once and nothing of updates that change nothing, and the groups held still update.
TEST(GroupsTables, FloodOfNewGroupsStaysAtTheBound) {
    CircuitState s = fresh();
    // Makes an update with count groups numbered from first, all with the same powers. Calls with
    // the same arguments give the same ids and names, which is how the test repeats an update that
    // should change nothing.
    auto update = [](int first, int count, const char* powers) {
        Json groups = Json::array();
        for (int n = first; n < first + count; ++n) {
            // 24 characters of prefix and 12 zero-padded digits make 36, plus the terminating
            // zero. Number 7 ends in 000000000007.
            char id[37];
            std::snprintf(id, sizeof id, "9b000000-0000-4000-8000-%012d", n);
            groups.push_back({{"GroupID", id}, {"GroupName", "group " + std::to_string(n)}, {"GroupPowers", powers}});
        }
        return Json{{"AgentData", Json::array({{{"AgentID", kAgent}}})}, {"GroupData", std::move(groups)}};
    };
    std::size_t emits = 0;
    // 60 batches of 100 offer ids 0 to 5999, all different. The test needs kMaxGroups to be no
    // more than 6000, or the table would not fill up.
    for (int batch = 0; batch < 60; ++batch) {
        Effects out;
        dispatch_event_queue_message(out, s, "AgentGroupDataUpdate", update(batch * 100, 100, "1"));
        // An update that changes the table adds one effect and one that doesn't adds none, so the
        // sum counts the changing updates.
        emits += out.size();
    }
    EXPECT_EQ(s.groups.group_info.size(), kMaxGroups);
    EXPECT_EQ(s.groups.group_ids.size(), kMaxGroups);
    EXPECT_EQ(s.groups.group_powers.size(), kMaxGroups);
    // Exact only while kMaxGroups is a multiple of 100. With a bound of 250, the third batch would
    // still add 50 groups and emit, giving 3 against 250 / 100 = 2.
    EXPECT_EQ(emits, kMaxGroups / 100);  // the updates past the bound changed nothing
    Effects again;
    // Ids 0 to 99 came in the first batch and are held, with the same names and powers, so
    // repeating them is no change.
    dispatch_event_queue_message(again, s, "AgentGroupDataUpdate", update(0, 100, "1"));
    EXPECT_TRUE(again.empty());
    Effects changed;
    // New powers for a group already held must get through although the table is full: the bound
    // applies to new ids, not to updates.
    dispatch_event_queue_message(changed, s, "AgentGroupDataUpdate", update(0, 1, "3"));
    ASSERT_EQ(changed.size(), 1u);
    // The event carries the whole list even when a single row has changed.
    EXPECT_EQ(changed[0].as<Effect::Emit>().payload["groups"].size(), kMaxGroups);
    EXPECT_EQ(s.groups.group_powers["9b000000-0000-4000-8000-000000000000"], 3u);
    // Leaving one makes room for the next.
    EXPECT_EQ(dispatch_udp_message(s, msg("AgentDropGroup", {{"AgentData", {{"AgentID", kAgent}, {"GroupID", "9b000000-0000-4000-8000-000000000001"}}}})).size(), 1u);
    Effects room;
    // Two new groups compete for the one place just freed. Number 9000 comes first and gets it,
    // and the size is back at the bound. Numbers from 9000 lie beyond the flood's 5999, so neither
    // was offered before.
    dispatch_event_queue_message(room, s, "AgentGroupDataUpdate", update(9000, 2, "1"));
    EXPECT_EQ(s.groups.group_info.size(), kMaxGroups);
    EXPECT_EQ(s.groups.group_info.count("9b000000-0000-4000-8000-000000009000"), 1u);
}

TEST(GroupsTables, SortKeyIsTheUnicodeLowerCase) {
    CircuitState s = fresh();
    // Only a Unicode lower case puts "émila" before "Émile": lowering ASCII alone leaves "É"
    // (0xC3 0x89) before "é" (0xC3 0xA9).
    update_group_powers(s, {Json{{"id", kGroupA}, {"name", "\xC3\x89mile"}},
                            Json{{"id", kGroupB}, {"name", "\xC3\xA9mila"}},
                            Json{{"id", kGroupC}, {"name", "zeta"}}});
    // group_list() gives the rows in sorted order, whatever order they were stored in.
    Json list = group_list(s);
    ASSERT_EQ(list.size(), 3u);
    // "z" is the byte 0x7A, below the 0xC3 that starts both accented names, so it comes first even
    // though its group was given last.
    EXPECT_EQ(list[0]["name"], "zeta");
    EXPECT_EQ(list[1]["name"], "\xC3\xA9mila");  // émila < émile once both are lower case
    // Lower case is used for comparing only: the name comes out with its capital as it was given.
    EXPECT_EQ(list[2]["name"], "\xC3\x89mile");
}

// Role ids count from 1 in the order the titles are given, and the second title is the selected
// one. The digits are zero-padded, so comparing role ids as strings gives the same order as
// comparing their numbers.
Json titles_reply(std::vector<std::string> titles) {
    Json rows = Json::array();
    int n = 0;
    for (const auto& t : titles) {
        char role[40];
        std::snprintf(role, sizeof role, "cc000000-0000-4000-8000-%012d", ++n);
        rows.push_back({{"Title", b64(t)}, {"RoleID", role}, {"Selected", n == 2}});
    }
    // The group id is in upper case, while the tests note their request under the lower-case
    // kGroupA; the reply has to match it all the same.
    return msg("GroupTitlesReply", {{"AgentData", {{"AgentID", kAgent}, {"GroupID", "9A000000-0000-4000-8000-00000000000A"},
                                                   {"RequestID", kItem}}},
                                    {"GroupData", rows}});
}

TEST(GroupsArms, RepliesOfTheGroupService) {
    CircuitState s = fresh();
    // The request is noted before its reply is dispatched, with the same request id that
    // titles_reply() sends back. The second reply below gets a note of its own.
    note_titles_request(s.groups, kItem, kGroupA, 0);
    // Copies the payload, because the effects are a temporary that is gone at the end of this
    // statement.
    const Json titles = dispatch_udp_message(s, titles_reply({"b", "A", "a"})).front().as<Effect::Emit>().payload;
    // The titles event repeats the id as the reply spelled it. The notices event in the rows below
    // gives it in lower case instead.
    EXPECT_EQ(titles["groupId"], "9A000000-0000-4000-8000-00000000000A");
    EXPECT_EQ(titles["requestId"], kItem);
    ASSERT_EQ(titles["titles"].size(), 3u);
    // Titles sort without regard to case, and role ids settle ties. "A" has role 2 and "a" role 3,
    // so they stay in that order, and "b", sent first with role 1, goes last.
    EXPECT_EQ(titles["titles"][0], (Json{{"title", "A"}, {"roleId", "cc000000-0000-4000-8000-000000000002"}, {"selected", true}}));
    EXPECT_EQ(titles["titles"][1]["title"], "a");
    EXPECT_EQ(titles["titles"][2]["title"], "b");

    std::vector<std::string> many;
    // The first letters run from "u" down to "o" three times, opposite to the sorted order.
    // Without case there are seven different titles with three roles each, for example "ux", "uX"
    // and "ux" at 0, 7 and 14, so ties are plentiful.
    for (int i = 0; i < 21; ++i) many.push_back(std::string(1, static_cast<char>('u' - i % 7)) + (i % 2 ? "X" : "x"));
    note_titles_request(s.groups, kItem, kGroupA, 0);
    const Json long_list = dispatch_udp_message(s, titles_reply(many)).front().as<Effect::Emit>().payload["titles"];
    ASSERT_EQ(long_list.size(), 21u);
    for (std::size_t i = 1; i < long_list.size(); ++i) {
        const std::string a = ascii_lower(long_list[i - 1]["title"].get<std::string>());
        const std::string b = ascii_lower(long_list[i]["title"].get<std::string>());
        EXPECT_LE(a, b);
        // Among equal titles the role id must rise strictly, which also rules out a row that
        // appears twice.
        if (a == b) {
            EXPECT_LT(long_list[i - 1]["roleId"].get<std::string>(), long_list[i]["roleId"].get<std::string>());
        }
    }

    // Leaving with success also sends a request for fresh agent data, but a refused join does not,
    // and neither does a successful one once agent_id is cleared, as there is no agent to ask for.
    // Notice times go from 5 to 5000, seconds to milliseconds; notice ids are lower-cased and a
    // nil notice is skipped. MaturePublish 1 is not a bool and reads as false. Replies that name
    // no group produce nothing.
    run({
        {"titles without group", msg("GroupTitlesReply", {{"AgentData", {{"GroupID", kNil}}}}), Json::array()},
        {"join refused", msg("JoinGroupReply", {{"GroupData", {{"GroupID", kGroupA}, {"Success", false}}}}),
         {emit("group-action", {{"groupId", kGroupA}, {"action", "join"}, {"success", false}})}},
        {"left", msg("LeaveGroupReply", {{"GroupData", {{"GroupID", kGroupA}, {"Success", true}}}}),
         {emit("group-action", {{"groupId", kGroupA}, {"action", "leave"}, {"success", true}}),
          {{"send", "AgentDataUpdateRequest"},
           {"blocks", {{"AgentData", Json::array({{{"AgentID", kAgent}, {"SessionID", "5e550000-0000-4000-8000-000000000001"}}})}}},
           {"reliable", true}}}},
        {"joined, agent unknown", msg("JoinGroupReply", {{"GroupData", {{"GroupID", kGroupA}, {"Success", true}}}}),
         {emit("group-action", {{"groupId", kGroupA}, {"action", "join"}, {"success", true}})},
         [](CircuitState& st) { st.agent_id.clear(); }},
        {"notices", msg("GroupNoticesListReply",
                        {{"AgentData", {{"AgentID", kAgent}, {"GroupID", "9A000000-0000-4000-8000-00000000000A"}}},
                         {"Data", Json::array({{{"NoticeID", "DD000000-0000-4000-8000-00000000000D"}, {"Timestamp", 5},
                                                {"FromName", b64("Ann")}, {"Subject", b64("Hi")}, {"HasAttachment", true},
                                                {"AssetType", 6}},
                                               {{"NoticeID", kNil}}})}}),
         {emit("group-notices", {{"groupId", kGroupA},
                                 {"notices", Json::array({{{"id", "dd000000-0000-4000-8000-00000000000d"}, {"timestamp", 5000},
                                                           {"fromName", "Ann"}, {"subject", "Hi"}, {"hasAttachment", true},
                                                           {"assetType", 6}}})}})},
         [](CircuitState& st) { note_notices_request(st.groups, kGroupA, 0); }},
        {"notices without group", msg("GroupNoticesListReply", {{"AgentData", {{"AgentID", kAgent}}}}), Json::array()},
        {"profile", msg("GroupProfileReply",
                        {{"AgentData", {{"AgentID", kAgent}}},
                         {"GroupData", {{"GroupID", kGroupA}, {"Name", b64("Zoph Builders")}, {"Charter", b64("Build.")},
                                        {"ShowInList", true}, {"MemberTitle", b64("Member")}, {"PowersMask", "42"},
                                        {"InsigniaID", kNil}, {"FounderID", kOther}, {"MembershipFee", 10},
                                        {"OpenEnrollment", true}, {"Money", 0}, {"GroupMembershipCount", 3},
                                        {"GroupRolesCount", 2}, {"AllowPublish", false}, {"MaturePublish", 1}}}}),
         {emit("group-profile", {{"groupId", kGroupA}, {"name", "Zoph Builders"}, {"charter", "Build."}, {"showInList", true},
                                 {"memberTitle", "Member"}, {"powersMask", "42"}, {"insigniaId", kNil}, {"founderId", kOther},
                                 {"membershipFee", 10}, {"openEnrollment", true}, {"money", 0}, {"memberCount", 3},
                                 {"rolesCount", 2}, {"allowPublish", false}, {"maturePublish", false}})},
         [](CircuitState& st) { note_profile_request(st.groups, kGroupA, 0); }},
        {"profile without group", msg("GroupProfileReply", {{"GroupData", {{"GroupID", ""}}}}), Json::array()},
    });
}

// A long notice list comes in several datagrams: each is taken, each notice once; a datagram
// that brings no notice not yet taken is no part of the answer, and the first, even empty, is.
TEST(GroupsArms, NoticeListInSeveralDatagrams) {
    // One datagram of the list. The rows start as an array so that part({}) sends a Data block
    // with no instances instead of a single null one.
    auto part = [](std::vector<std::string> ids) {
        Json rows = Json::array();
        for (const auto& id : ids) rows.push_back({{"NoticeID", id}, {"Timestamp", 5}, {"Subject", b64("Hi")}});
        return msg("GroupNoticesListReply", {{"AgentData", {{"AgentID", kAgent}, {"GroupID", kGroupA}}}, {"Data", rows}});
    };
    // Gathers the notice ids over all effects. It gives an empty list both for no event and for an
    // event without notices, so the checks for silence compare effects_json() directly.
    auto ids = [](const Effects& out) {
        std::vector<std::string> got;
        for (const Json& e : effects_json(out))
            for (const Json& n : e["payload"]["notices"]) got.push_back(n["id"].get<std::string>());
        return got;
    };
    const std::string n1 = "dd000000-0000-4000-8000-000000000001", n2 = "dd000000-0000-4000-8000-000000000002",
                      n3 = "dd000000-0000-4000-8000-000000000003";
    CircuitState s = fresh();
    note_notices_request(s.groups, kGroupA, 0);
    EXPECT_EQ(ids(dispatch_udp_message(s, part({n1, n2}))), (std::vector<std::string>{n1, n2}));
    // n2 was taken from the first datagram, so n3 alone is passed on from this one.
    EXPECT_EQ(ids(dispatch_udp_message(s, part({n2, n3}))), (std::vector<std::string>{n3}));
    EXPECT_EQ(effects_json(dispatch_udp_message(s, part({n1, n2}))), Json::array());

    // A new state is needed because s has already had the first part of its answer; here the very
    // first datagram is the empty one.
    CircuitState none = fresh();
    note_notices_request(none.groups, kGroupA, 0);
    // The first empty answer is still reported, which tells the page that the group has no
    // notices. The same datagram again brings nothing new and gives no event.
    EXPECT_EQ(effects_json(dispatch_udp_message(none, part({}))),
              (Json::array({emit("group-notices", {{"groupId", kGroupA}, {"notices", Json::array()}})})));
    EXPECT_EQ(effects_json(dispatch_udp_message(none, part({}))), Json::array());
}

}  // namespace
}  // namespace zoph
