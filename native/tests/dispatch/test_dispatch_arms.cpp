/*
 * Checks what the UDP dispatcher makes of decoded simulator messages: the events for the page, the
 * messages sent back and the changes to the circuit state. Most tests are tables of rows that hold
 * a label, a message, the expected effects and, where needed, a step that prepares the state and
 * one that inspects it afterwards. The rows go through run_arm_rows together with a factory for
 * new states, so they do not depend on one another. Two tests call dispatch_udp_message directly,
 * because one follows a single state over several messages and the other switches a global
 * setting.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/dispatch.hpp"
#include "bridge/names/names.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/util.hpp"
#include "support/arm_rows.hpp"

using namespace zoph;
using zoph::testing::effects_json;
using zoph::testing::emit;

namespace {

// Has letters in it, so that the upper-case twin below tests comparison by value and not by text.
const std::string kAgent = "1111aaaa-2222-3333-4444-555555555555";
const std::string kAgentUpper = "1111AAAA-2222-3333-4444-555555555555";
// The other party in the rows: a speaking resident, an object or a group, depending on the
// message.
const std::string kOther = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kOwner = "99999999-8888-7777-6666-555555555555";

// Text fields are base64 in the decoded message, so the test texts are wrapped the same way.
Json b64(std::string_view s) { return base64_encode(s); }

// A message with one instance per block.
Json msg(std::string_view name, Json blocks = Json::object()) {
    // A single object is wrapped in an array, while an array is taken as it is, so a caller can
    // give several instances of a block or none at all.
    Json m{{"name", name}, {"blocks", Json::object()}};
    for (auto& [block, inst] : blocks.items())
        m["blocks"][block] = inst.is_array() ? inst : Json::array({inst});
    return m;
}


// Has no outgoing or emote key, unlike chat_line, so the two builders cannot stand in for each
// other.
Json system_line(std::string_view text) {
    return emit("chat", {{"fromId", kNilId}, {"fromName", "System"}, {"text", text}, {"type", "normal"},
                         {"source", "system"}, {"ownerId", ""}, {"channel", 0}});
}

// The defaults describe a line by another resident: no owner, not outgoing, no emote. An owner is
// given for lines spoken by objects.
Json chat_line(std::string from_id, std::string from_name, std::string text, std::string type, std::string source,
               std::string owner = "", bool outgoing = false, bool emote = false) {
    return emit("chat", {{"fromId", from_id}, {"fromName", from_name}, {"text", text}, {"type", type},
                         {"source", source}, {"ownerId", owner}, {"channel", 0}, {"outgoing", outgoing},
                         {"emote", emote}});
}

// Starts from an audible, normal line said by a resident and applies the row's changes, so a row
// names just the fields it is about.
Json chat_data(Json fields) {
    Json d{{"SourceID", kOther}, {"OwnerID", kOwner}, {"SourceType", 1}, {"ChatType", 1}, {"Audible", 1},
           {"FromName", b64("Ann Smith")}, {"Message", b64("hello")}};
    // A null value takes the field out of the message instead of setting it to null; the row
    // without Audible is made this way.
    for (auto& [k, v] : fields.items()) {
        if (v.is_null()) d.erase(k);
        else d[k] = v;
    }
    return msg("ChatFromSimulator", {{"ChatData", d}});
}

Json alert(std::string_view text, std::optional<std::string> key = std::nullopt, std::string extra = "") {
    Json blocks{{"AlertData", {{"Message", b64(text)}}}};
    // The AlertInfo block is there only when a key is given. With a key and no extra, ExtraParams
    // is present but empty.
    if (key) blocks["AlertInfo"] = {{"Message", b64(*key)}, {"ExtraParams", b64(extra)}};
    return msg("AlertMessage", blocks);
}

// The text carries the rounded distance while range keeps the exact one, as in 13 m for 12.5. The
// timestamp is the one stored with the queued notice, not the time at which the line is released.
Json radar_entered(std::string id, std::string name, std::string text, double range, std::uint64_t ts) {
    return emit("chat", {{"kind", "radar"}, {"fromId", id}, {"fromName", name}, {"text", text}, {"type", "normal"},
                         {"source", "system"}, {"ownerId", ""}, {"channel", 0}, {"outgoing", false}, {"emote", false},
                         {"timestamp", ts}, {"radar", {{"event", "enter"}, {"range", range}}}});
}


class DispatchArms : public ::testing::Test {
protected:
    // The expected effects refer back to these values: the ids and the code 77 return in the
    // answers to a region handshake, and Home is the region named by a restart warning that brings
    // no name of its own.
    CircuitState fresh() {
        CircuitState s;
        s.agent_id = kAgent;
        s.session_id = "sess-1";
        s.circuit_code = 77;
        s.region_name = "Home";
        return s;
    }
    // Hands over a factory, not a state. The rows rely on this: the first chat row leaves a name
    // in the cache, and a later one expects the cache to be empty.
    void run(const std::vector<zoph::testing::ArmRow>& rows) { zoph::testing::run_arm_rows(rows, [this] { return fresh(); }); }
};

// Holds 5 minutes and a region name, so the expected event has 5 * 60 = 300 seconds and says
// Sandbox in place of the state's Home.
const std::string kRestartMinutes =
    "<llsd><map><key>MINUTES</key><integer>5</integer><key>NAME</key><string>Sandbox</string></map></llsd>";

}  // namespace

// Malformed or unhandled messages must give no effects. A name has to be a string and match
// exactly: another letter case, extra letters and a mere beginning of LogoutReply all miss.
// CompletePingCheck and EnableSimulator are well formed, yet they give nothing here either.
TEST_F(DispatchArms, Frame) {
    run({
        {"not an object", Json::array({"ChatFromSimulator"}), Json::array()},
        {"no name", Json{{"blocks", Json::object()}}, Json::array()},
        {"numeric name", Json{{"name", 5}}, Json::array()},
        {"unknown name", msg("NoSuchMessageAtAll"), Json::array()},
        {"letter case differs", msg("logoutreply"), Json::array()},
        {"too long", msg("LogoutReplyLogoutReplyLogout"), Json::array()},
        {"too short", msg("Logout"), Json::array()},
        {"CompletePingCheck", msg("CompletePingCheck", {{"PingID", {{"PingID", 3}}}}), Json::array()},
        {"EnableSimulator", msg("EnableSimulator", {{"SimulatorInfo", {{"IP", 1}, {"Port", 9000}}}}), Json::array()},
        {"unknown number", Json{{"name", nullptr}, {"unknown", true}, {"blocks", Json::object()}}, Json::array()},
    });
}

// Chat type 0 is a whisper and 2 a shout; 1 and 3 come out as normal. An emote needs "/me" in
// lower case followed by a space, so "/ME waves" and a bare "/me" stay ordinary lines, and so does
// a system line. A resident's name is put in the cache if none is there, and a cached name wins
// over the one in the message. Object names stay out of the cache.
TEST_F(DispatchArms, ChatFromSimulator) {
    // Flag 0 blocks chat too. The row with flag 1 shows an entry that still lets chat through, so
    // being in the list is not enough to drop a line.
    auto block_other = [](CircuitState& s) { s.people.mute_list[kOther] = 0; };
    // Nothing is shown for typing (types 4 and 5), for Audible 0 or 255, or for a blocked
    // resident, object or object owner; a missing Audible counts as audible. The agent's own
    // lines, system lines and region messages pass in spite of a block. A region message is source
    // type 5, or type 0 with the name Estate once trimmed; its text is trimmed but the name is
    // passed on as received, and a blank text gives no event.
    run({
        {"agent say", chat_data({}), {chat_line(kOther, "Ann Smith", "hello", "normal", "agent")},
         nullptr, [](const CircuitState& s) { EXPECT_EQ(s.names.cache.at(kOther), "Ann Smith"); }},
        {"whisper", chat_data({{"ChatType", 0}}), {chat_line(kOther, "Ann Smith", "hello", "whisper", "agent")}},
        {"shout", chat_data({{"ChatType", 2}}), {chat_line(kOther, "Ann Smith", "hello", "shout", "agent")}},
        {"chat type 3", chat_data({{"ChatType", 3}}), {chat_line(kOther, "Ann Smith", "hello", "normal", "agent")}},
        {"start typing", chat_data({{"ChatType", 4}}), Json::array()},
        {"stop typing, own", chat_data({{"ChatType", 5}, {"SourceID", kAgent}}), Json::array()},
        {"inaudible", chat_data({{"Audible", 0}}), Json::array()},
        {"audible 255", chat_data({{"Audible", 255}}), Json::array()},
        {"no audible", chat_data({{"Audible", nullptr}}), {chat_line(kOther, "Ann Smith", "hello", "normal", "agent")}},
        // The arm reads the message as received: an id in any spelling is its UUID.
        {"own line in braces", chat_data({{"SourceID", "{" + kAgentUpper + "}"}}),
         {chat_line(kAgent, "Ann Smith", "hello", "normal", "agent", "", true)}},
        {"emote", chat_data({{"Message", b64("/me waves")}}),
         {chat_line(kOther, "Ann Smith", "/me waves", "normal", "agent", "", false, true)}},
        {"emote prefix in capitals", chat_data({{"Message", b64("/ME waves")}}),
         {chat_line(kOther, "Ann Smith", "/ME waves", "normal", "agent")}},
        {"bare /me", chat_data({{"Message", b64("/me")}}), {chat_line(kOther, "Ann Smith", "/me", "normal", "agent")}},
        {"cached name wins", chat_data({}), {chat_line(kOther, "Ann Known", "hello", "normal", "agent")},
         [](CircuitState& s) { s.names.cache[kOther] = "Ann Known"; },
         [](const CircuitState& s) { EXPECT_EQ(s.names.cache.at(kOther), "Ann Known"); }},
        {"blocked resident", chat_data({}), Json::array(), block_other},
        {"blocked resident, chat allowed", chat_data({}), {chat_line(kOther, "Ann Smith", "hello", "normal", "agent")},
         [](CircuitState& s) { s.people.mute_list[kOther] = 1; }},
        {"blocked id in capitals", chat_data({{"SourceID", " " + std::string("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE")}}),
         Json::array(), block_other},
        {"own line never blocked", chat_data({{"SourceID", kAgent}}),
         {chat_line(kAgent, "Ann Smith", "hello", "normal", "agent", "", true)},
         [](CircuitState& s) { s.people.mute_list[kAgent] = 0; }},
        {"object", chat_data({{"SourceType", 2}, {"FromName", b64("Door")}}),
         {chat_line(kOther, "Door", "hello", "normal", "object", kOwner)},
         nullptr, [](const CircuitState& s) { EXPECT_TRUE(s.names.cache.empty()); }},
        {"object of blocked owner", chat_data({{"SourceType", 2}}), Json::array(),
         [](CircuitState& s) { s.people.mute_list[kOwner] = 0; }},
        {"object blocked itself", chat_data({{"SourceType", 2}}), Json::array(), block_other},
        {"system line", chat_data({{"SourceType", 0}, {"FromName", b64("Second life")}}),
         {chat_line(kOther, "Second life", "hello", "normal", "system")}, block_other},
        {"system emote is not one", chat_data({{"SourceType", 0}, {"FromName", b64("")}, {"Message", b64("/me x")}}),
         {chat_line(kOther, "", "/me x", "normal", "system")}},
        {"region message", chat_data({{"SourceType", 5}, {"Message", b64("  Restart soon \n")}}),
         {emit("chat", {{"kind", "region-message"}, {"scope", "region"}, {"fromId", kOther}, {"fromName", "Ann Smith"},
                        {"text", "Restart soon"}, {"type", "normal"}, {"source", "region"}, {"ownerId", ""},
                        {"channel", 0}, {"outgoing", false}, {"emote", false}})},
         block_other},
        {"estate message from system source", chat_data({{"SourceType", 0}, {"FromName", b64(" Estate ")}}),
         {emit("chat", {{"kind", "region-message"}, {"scope", "region"}, {"fromId", kOther}, {"fromName", " Estate "},
                        {"text", "hello"}, {"type", "normal"}, {"source", "region"}, {"ownerId", ""},
                        {"channel", 0}, {"outgoing", false}, {"emote", false}})}},
        {"blank region message", chat_data({{"SourceType", 5}, {"Message", b64("   ")}}), Json::array()},
        {"no ChatData", msg("ChatFromSimulator"), {chat_line("", "", "", "normal", "system")}},
        // A text that is not base64 is carried as its own bytes; a number carries none.
        {"texts not in base64", chat_data({{"FromName", "!!"}, {"Message", 12}}),
         {chat_line(kOther, "!!", "", "normal", "agent")}},
    });
}

TEST_F(DispatchArms, Alerts) {
    // Marks a sit request as still waiting for its answer; without it a sit failure gives just the
    // chat line.
    auto pending = [](CircuitState& s) { s.sit_pending = true; };
    // A restart gives two effects in this order: the event with the number of seconds, then the
    // chat line with the time in words.
    auto restart = [](std::int64_t n, std::string region, std::string when) {
        return Json::array({emit("region-restart", {{"seconds", n}, {"regionName", region}}),
                            system_line("The region '" + region + "' is about to restart (in roughly " + when +
                                        "). Teleport out or you will be logged off.")});
    };
    // The message text is empty, so the warning has to come from the key and its parameters.
    auto seconds_alert = [](std::string extra) { return alert("", "RegionRestartSeconds", extra); };
    // Below 120 the wording is in seconds, from 120 on in whole minutes rounded down: 179 reads "2
    // minutes" while the event keeps 179. Negative and unreadable times become 0. Parameters may
    // be JSON or XML LLSD, and the legacy form has its number in the text. Sit failures are found
    // by a case-sensitive key, from the ALERT or NOTIFY text or from AlertInfo. With a sit
    // pending, a failure clears the flag and gives sit-state before the line; an unmatched key
    // leaves the flag set and shows the trimmed text, prefix included.
    run({
        {"restart minutes", alert("", "RegionRestartMinutes", kRestartMinutes), restart(300, "Sandbox", "5 minutes")},
        {"restart 119 s", seconds_alert(R"({"SECONDS":119})"), restart(119, "Home", "119 seconds")},
        {"restart 120 s", seconds_alert(R"({"SECONDS":120})"), restart(120, "Home", "2 minutes")},
        {"restart 179 s", seconds_alert(R"({"SECONDS":179})"), restart(179, "Home", "2 minutes")},
        {"restart -5 s", seconds_alert(R"({"SECONDS":-5})"), restart(0, "Home", "0 seconds")},
        {"restart params undecodable", seconds_alert("<llsd><map>"), restart(0, "Home", "0 seconds")},
        {"legacy restart", alert("RESTART_X_SECONDS 30"), restart(30, "Home", "30 seconds")},
        {"legacy restart with slash", alert("/RESTART_X_MINUTES 2 left"), restart(120, "Home", "2 minutes")},
        {"legacy restart no number", alert("RESTART_X_SECONDS soon"), restart(0, "Home", "0 seconds")},
        {"sit failure while sitting", alert("ALERT: CantSitNoRoom"),
         {emit("sit-state", {{"sitting", false}, {"objectId", ""}, {"error", "No room to sit there - try another spot."}}),
          system_line("No room to sit there - try another spot.")},
         pending, [](const CircuitState& s) { EXPECT_FALSE(s.sit_pending); }},
        {"sit failure, nothing pending", alert("ALERT: CantSitNoRoom"),
         {system_line("No room to sit there - try another spot.")}},
        {"sit failure by notify key", alert("NOTIFY: SitFailCantMove"),
         {system_line("You cannot sit because you cannot move right now.")}},
        {"sit failure by alert info", alert("whatever", "SitFailNotSameRegion"),
         {system_line("That seat is in a different region - move closer first.")}},
        {"key in other case", alert("ALERT: cantsitnoroom"), {system_line("ALERT: cantsitnoroom")}, pending,
         [](const CircuitState& s) { EXPECT_TRUE(s.sit_pending); }},
        {"unknown alert keeps prefix", alert("  ALERT: Something odd "), {system_line("ALERT: Something odd")}},
        {"bare notify prefix", alert("NOTIFY: "), {system_line("NOTIFY:")}},
        {"empty alert", alert(""), Json::array()},
        {"agent alert", msg("AgentAlertMessage", {{"AlertData", {{"Message", b64("Hello there")}}}}),
         {system_line("Hello there")}},
        {"frozen", msg("ViewerFrozenMessage", {{"FrozenData", {{"Data", true}}}}), {system_line("You have been frozen.")}},
        {"unfrozen", msg("ViewerFrozenMessage", {{"FrozenData", {{"Data", false}}}}),
         {system_line("You are no longer frozen.")}},
        {"frozen, no data", msg("ViewerFrozenMessage"), {system_line("You are no longer frozen.")}},
        {"feature disabled", msg("FeatureDisabled", {{"FailureInfo", {{"ErrorMessage", b64(" No building here. ")}}}}),
         {system_line("No building here.")}},
        {"feature disabled, blank", msg("FeatureDisabled", {{"FailureInfo", {{"ErrorMessage", b64("   ")}}}}),
         Json::array()},
    });
}

TEST_F(DispatchArms, Names) {
    // The last name Resident is left out of the full name whatever its case, so "Bo" and
    // "resident" give "Bo".
    auto name_block = [](std::string id, std::string first, std::string last) {
        return Json{{"ID", id}, {"FirstName", b64(first)}, {"LastName", b64(last)}};
    };
    auto names = [](Json list) { return emit("names-updated", {{"names", list}}); };
    // Two residents have come into range and their lines are waiting for names. The fields are the
    // id, the distance and the timestamp.
    auto queued = [](CircuitState& s) {
        s.avatar.radar_notices.push_back({kOther, 12.5, 1000});
        s.avatar.radar_notices.push_back({kOwner, 3, 1100});
    };
    // A name that is already cached gives no names-updated event, but its arrival still releases
    // the radar line. When one reply names an id twice, the event lists both in order and the
    // cache keeps the last. An entry with both names empty is ignored. Group names are trimmed,
    // nil ids and blank names are dropped, and if nothing is left there is no event at all.
    run({
        {"new name", msg("UUIDNameReply", {{"UUIDNameBlock", name_block(kOther, "Bo", "resident")}}),
         {names(Json::array({{{"id", kOther}, {"name", "Bo"}}}))}, nullptr,
         [](const CircuitState& s) { EXPECT_EQ(s.names.cache.at(kOther), "Bo"); }},
        {"same name again, radar line released",
         msg("UUIDNameReply", {{"UUIDNameBlock", name_block(kOther, "Ann", "Smith")}}),
         {radar_entered(kOther, "Ann Smith", "entered radar range (13 m).", 12.5, 1000)},
         [&](CircuitState& s) { s.names.cache[kOther] = "Ann Smith"; queued(s); },
         [](const CircuitState& s) {
             // The size is asserted first because the next line indexes the list. The notice for
             // kOwner stays queued, as no name is known for it yet.
             ASSERT_EQ(s.avatar.radar_notices.size(), 1u);
             EXPECT_EQ(s.avatar.radar_notices[0].agent_id, kOwner);
         }},
        {"no names at all", msg("UUIDNameReply", {{"UUIDNameBlock", name_block(kOther, "", "")}}), Json::array(),
         nullptr, [](const CircuitState& s) { EXPECT_TRUE(s.names.cache.empty()); }},
        {"two names for one id",
         msg("UUIDNameReply", {{"UUIDNameBlock", Json::array({name_block(kOther, "A", "B"), name_block(kOther, "C", "D")})}}),
         {names(Json::array({{{"id", kOther}, {"name", "A B"}}, {{"id", kOther}, {"name", "C D"}}}))}, nullptr,
         [](const CircuitState& s) { EXPECT_EQ(s.names.cache.at(kOther), "C D"); }},
        {"group names",
         msg("UUIDGroupNameReply", {{"UUIDNameBlock", Json::array({{{"ID", kOther}, {"GroupName", b64(" Builders ")}},
                                                                   {{"ID", kNilId}, {"GroupName", b64("Nil")}},
                                                                   {{"ID", kOwner}, {"GroupName", b64("  ")}}})}}),
         {emit("group-names", {{"groups", Json::array({{{"id", kOther}, {"name", "Builders"}}})}})}},
        {"group names all dropped", msg("UUIDGroupNameReply", {{"UUIDNameBlock", {{"ID", kNilId}, {"GroupName", b64("x")}}}}),
         Json::array()},
    });
}

TEST_F(DispatchArms, RadarNoticesWithAlertsOff) {
    CircuitState s = fresh();
    s.names.cache[kOther] = "Ann";
    s.avatar.radar_notices.push_back({kOther, 5, 1});
    // RADAR_ALERTS is shared by the whole process, so it is switched back right after the call and
    // before the checks; left off, it would silence the radar lines that other tests expect.
    RADAR_ALERTS.enabled = false;
    // The reply names nobody, so the queue is worked through because the message came in, not
    // because of an id in it.
    Effects out = dispatch_udp_message(s, msg("UUIDNameReply"));
    RADAR_ALERTS.enabled = true;
    EXPECT_TRUE(out.empty());
    // The notice is discarded, not held back, so turning alerts on later does not bring up an old
    // arrival.
    EXPECT_TRUE(s.avatar.radar_notices.empty());
}

TEST_F(DispatchArms, AgentDataUpdate) {
    // The agent's own name is the same in each update, so just the first one can report it; the
    // group fields are what the steps below vary.
    auto update = [](std::string group, std::string title, std::string group_name = "Builders") {
        return msg("AgentDataUpdate", {{"AgentData", {{"AgentID", kAgent}, {"FirstName", b64("Me")},
                                                      {"LastName", b64("Resident")}, {"ActiveGroupID", group},
                                                      {"GroupTitle", b64(title)}, {"GroupName", b64(group_name)}}}});
    };
    // One state runs through all the steps, since what is reported depends on the difference from
    // the update before.
    CircuitState s = fresh();
    // A nil id in braces still means no active group. The state had none before, so there is no
    // active-group event, just the agent's name, with Resident left out.
    Json first = effects_json(dispatch_udp_message(s, update("{" + std::string(kNilId) + "}", "")));
    EXPECT_EQ(first, Json::array({emit("names-updated", {{"names", Json::array({{{"id", kAgent}, {"name", "Me"}}})}})}));
    // The name is cached by now, so joining a group gives the active-group event alone.
    Json joined = effects_json(dispatch_udp_message(s, update(kOther, "Boss")));
    EXPECT_EQ(joined, Json::array({emit("active-group", {{"id", kOther}, {"name", "Builders"}, {"title", "Boss"}})}));
    EXPECT_EQ(s.groups.active_group_id, kOther);
    // A changed group name by itself is not reported: the comparison goes by the id and the title.
    EXPECT_TRUE(dispatch_udp_message(s, update(kOther, "Boss", "Renamed")).empty());
    // The same group with a new title does count as a change.
    Json retitled = effects_json(dispatch_udp_message(s, update(kOther, "Chief")));
    EXPECT_EQ(retitled, Json::array({emit("active-group", {{"id", kOther}, {"name", "Builders"}, {"title", "Chief"}})}));
    // Leaving turns the nil id into an empty one for the page. The name still comes straight from
    // the message, hence Builders beside an empty id.
    Json left = effects_json(dispatch_udp_message(s, update(std::string(kNilId), "")));
    EXPECT_EQ(left, Json::array({emit("active-group", {{"id", ""}, {"name", "Builders"}, {"title", ""}})}));
}

TEST_F(DispatchArms, RegionHandshakeStatsAndPings) {
    // RegionInfo2 and RegionInfo4 are left out when null, so rows can show what happens without
    // the region id or the extended flags.
    auto handshake = [](Json info, Json info2 = nullptr, Json info4 = nullptr) {
        Json blocks{{"RegionInfo", info}, {"RegionInfo3", {{"ProductName", b64("Mainland")}}}};
        if (!info2.is_null()) blocks["RegionInfo2"] = info2;
        if (!info4.is_null()) blocks["RegionInfo4"] = info4;
        return msg("RegionHandshake", blocks);
    };
    // Flag 0x80 is what turns blockLandResell on in the expected event.
    Json info{{"SimName", b64("Sandbox")}, {"SimAccess", 13}, {"RegionFlags", 0x80}};
    Json region{{"name", "Sandbox"}, {"id", "r-1"}, {"regionId", "r-1"}, {"access", 13},
                {"productName", "Mainland"}, {"blockLandResell", true}, {"allowParcelChanges", false},
                {"handshakeOnly", true}};
    // Expected after the first handshake, and sent reliably with the ids from the state.
    Json reply{{"send", "RegionHandshakeReply"},
               {"blocks", {{"AgentData", Json::array({{{"AgentID", kAgent}, {"SessionID", "sess-1"}}})},
                           {"RegionInfo", Json::array({{{"Flags", 6}}})}}},
               {"reliable", true}};
    // The blocks come from the same builder the production code offers, so this checks that the
    // throttle is sent with this session's ids and code, not the figures inside it.
    Json throttle{{"send", "AgentThrottle"}, {"blocks", build_agent_throttle(kAgent, "sess-1", 77, false)}, {"reliable", true}};

    Json region_grid = region;
    // Global coordinates are the grid position times 256: 1000 * 256 = 256000 and 1001 * 256 =
    // 256256. These keys appear only once the state knows the grid position.
    region_grid.update(Json{{"x", 1000}, {"y", 1001}, {"gridX", 1000}, {"gridY", 1001}, {"globalX", 256000}, {"globalY", 256256}});
    // The two empty fields are treated differently: an empty SimName leaves the known name Home,
    // while an empty RegionID replaces the old id.
    Json kept_name = region;
    kept_name["name"] = "Home";
    kept_name["id"] = kept_name["regionId"] = "";
    // The extended value 67108864 is 2 to the power 26, with bit 0x80 clear. It replaces the plain
    // flags instead of being merged with them, so blockLandResell goes off and allowParcelChanges
    // comes on.
    Json wide = region;
    wide["blockLandResell"] = false;
    wide["allowParcelChanges"] = true;

    // The reply and the throttle go out just while region_ready is false; a repeated handshake
    // gives the region event alone. In the stats, StatID 1 is the frame rate, rounded (the text
    // "44.5" becomes 45), and StatID 0 the time dilation, which is 1.0 when missing but 0.0 when
    // unreadable. A ping is answered with its own id, or 0 if it had none, and unreliably.
    run({
        {"first handshake", handshake(info, {{"RegionID", "r-1"}}), {emit("region", region), reply, throttle}, nullptr,
         [](const CircuitState& s) {
             EXPECT_TRUE(s.region_ready);
             EXPECT_EQ(s.region_name, "Sandbox");
             EXPECT_EQ(s.region_flags, 0x80u);
         }},
        {"repeated handshake", handshake(info, {{"RegionID", "r-1"}}), {emit("region", region)},
         [](CircuitState& s) { s.region_ready = true; }},
        {"grid known", handshake(info, {{"RegionID", "r-1"}}), {emit("region", region_grid)},
         [](CircuitState& s) {
             // Set so that the row expects the region event without the two first-time messages.
             s.region_ready = true;
             s.region_grid = {1000, 1001};
         }},
        {"empty name kept, empty id taken", handshake({{"SimName", b64("")}, {"SimAccess", 13}, {"RegionFlags", 0x80}}, {{"RegionID", ""}}),
         {emit("region", kept_name)}, [](CircuitState& s) {
             s.region_ready = true;
             s.region_id = "old";
         }},
        {"extended flags win", handshake(info, {{"RegionID", "r-1"}}, {{"RegionFlagsExtended", "67108864"}}),
         {emit("region", wide)}, [](CircuitState& s) { s.region_ready = true; }},
        {"stats defaults", msg("SimStats"), {emit("stats", {{"fps", 0}, {"timeDilation", 1.0}})}},
        {"stats values",
         msg("SimStats", {{"Stat", Json::array({{{"StatID", 1}, {"StatValue", "44.5"}}, {{"StatID", 0}, {"StatValue", 0.98}},
                                                {{"StatID", 7}, {"StatValue", 3}}})}}),
         {emit("stats", {{"fps", 45}, {"timeDilation", 0.98}})}},
        {"stats unreadable dilation", msg("SimStats", {{"Stat", {{"StatID", 0}, {"StatValue", true}}}}),
         {emit("stats", {{"fps", 0}, {"timeDilation", 0.0}})}},
        {"ping", msg("StartPingCheck", {{"PingID", {{"PingID", 7}, {"OldestUnacked", 0}}}}),
         {{{"send", "CompletePingCheck"}, {"blocks", {{"PingID", Json::array({{{"PingID", 7}}})}}}, {"reliable", false}}}},
        {"ping without id", msg("StartPingCheck"),
         {{{"send", "CompletePingCheck"}, {"blocks", {{"PingID", Json::array({{{"PingID", 0}}})}}}, {"reliable", false}}}},
    });
}

TEST_F(DispatchArms, SessionEnding) {
    // SessionID is nil in each instance, so a match can come from the AgentID alone. An empty list
    // gives an AgentInfo block without instances.
    auto kick = [](Json ids) {
        Json inst = Json::array();
        for (auto& id : ids) inst.push_back({{"AgentID", id}, {"SessionID", kNilId}});
        return msg("SystemKickUser", {{"AgentInfo", inst}});
    };
    // SystemKickUser has no reason field in these messages, so the page gets this fixed text.
    Json lost = emit("session-lost", {{"reason", "You were kicked by the system."}, {"kind", "kicked"}});
    // KickUser passes on its trimmed reason, or an empty one if there is none. SystemKickUser
    // counts only if the agent is among those listed, at any position and in any spelling of the
    // id, and ends the session with a single event. While the agent's id is still empty, a kick
    // that lists somebody is taken as meant for this session; an empty list does nothing.
    run({
        {"logout reply", msg("LogoutReply", {{"AgentData", {{"AgentID", kAgent}}}}), {emit("disconnected", Json::object())}},
        {"kick", msg("KickUser", {{"UserInfo", {{"Reason", b64("  Bye now\n")}}}}),
         {emit("session-lost", {{"reason", "Bye now"}, {"kind", "kicked"}})}},
        {"kick without reason", msg("KickUser"), {emit("session-lost", {{"reason", ""}, {"kind", "kicked"}})}},
        {"system kick of another", kick({kOther}), Json::array()},
        {"system kick of own, capitals", kick({"{" + kAgentUpper + "}"}), {lost}},
        {"system kick, second of three", kick({kOther, kAgent, kOwner}), {lost}},
        {"system kick, none", kick(Json::array()), Json::array()},
        {"system kick before agent known", kick({kOther}), {lost}, [](CircuitState& s) { s.agent_id.clear(); }},
    });
}
