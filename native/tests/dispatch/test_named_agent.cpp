// Messages that name the agent (and session) they are for act only when they name ours: each one
// below, naming another agent or another session, changes nothing and answers nothing; naming
// the resident, it has its effect.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "bridge/groups/groups.hpp"
#include "bridge/map/teleport.hpp"
#include "bridge/names/names.hpp"
#include "bridge/reply_lists.hpp"
#include "bridge/util.hpp"
#include "support/arm_rows.hpp"

using namespace zoph;
using zoph::testing::effects_json;

namespace {

// Holds the letters "aaaa" on purpose of the later check: the upper-case spelling in the first
// test differs as text but names the same agent.
const std::string kAgent = "1111aaaa-2222-3333-4444-555555555555";
const std::string kSession = "5e550000-0000-4000-8000-000000000001";
const std::string kOther = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// Shares all but its last digits with kSession, so a comparison of only the leading part would
// take the two for the same session.
const std::string kOtherSession = "5e550000-0000-4000-8000-0000000000ff";
const std::string kGroup = "9a000000-0000-4000-8000-00000000000a";

Json b64(std::string_view s) { return base64_encode(s); }

// Gives a message the shape the dispatcher reads, where each block is a list of instances. A block
// written as a single object is wrapped, so AgentData given as one object becomes a list of one; a
// block that is already a list is kept as it is.
Json msg(std::string_view name, Json blocks) {
    Json m{{"name", name}, {"blocks", Json::object()}};
    for (auto& [block, inst] : blocks.items()) m["blocks"][block] = inst.is_array() ? inst : Json::array({inst});
    return m;
}

// Each case starts from a new copy of this state, because an accepted message changes it. The
// active group is left unset here, so an update that gets through is visible as a change.
CircuitState fresh() {
    CircuitState s;
    s.agent_id = kAgent;
    s.session_id = kSession;
    s.circuit_code = 7;
    s.region_name = "Home";
    // One group, which the event-queue drop removes.
    s.groups.group_ids.insert(kGroup);
    s.groups.group_info[kGroup] = Json{{"id", kGroup}, {"name", "G"}};
    return s;
}

// What the resident can see of the state the rows touch.
Json visible_state(const CircuitState& s) {
    // The result is compared as a whole before and after a message. Groups count by number only,
    // and a position not yet known is null, so the first one to be stored makes a difference. Both
    // kOther and kAgent are looked up, since a name might be cached under either id.
    return {{"group", s.groups.active_group_id},
            {"title", s.groups.active_group_title},
            {"names", cached_name(s, kOther) != nullptr || cached_name(s, kAgent) != nullptr},
            {"groups", s.groups.group_info.size()},
            {"position", s.position ? Json::array({s.position->x, s.position->y}) : Json()},
            {"mute", s.people.mute_list_requested}};
}

struct Row {
    const char* what;
    // The message naming `agent` and `session`; over the event queue when `eq` is set.
    std::function<Json(const std::string& agent, const std::string& session)> make;
    // An event name for an emit or a message name for a send, as first_effect reports them.
    const char* effect;  // the first effect it has when it names the resident
    // Turns on the second refusal case, with the right agent and a wrong session. Rows that leave
    // it false ignore the session argument.
    bool names_session = false;
    bool eq = false;
};

// The two paths take different shapes: the circuit's dispatcher reads the whole message with its
// "blocks", while the event queue's takes the name and the "body" apart and appends to a list the
// caller owns. A row with `eq` set must therefore build a "body".
Effects dispatch(CircuitState& s, const Row& row, const Json& message) {
    if (!row.eq) return dispatch_udp_message(s, message);
    Effects out;
    dispatch_event_queue_message(out, s, message["name"].get<std::string>(), message["body"]);
    return out;
}

// Answers an empty string when there are no effects, so a message that was wrongly ignored fails
// the comparison instead of reading past the list. An effect that is neither an emit nor a send
// comes back as its whole JSON text.
std::string first_effect(const Effects& effects) {
    const Json all = effects_json(effects);
    if (all.empty()) return "";
    const Json& e = all.front();
    for (const char* key : {"emit", "send"})
        if (e.contains(key)) return e[key].get<std::string>();
    return e.dump();
}

TEST(NamedAgent, MessagesForAnotherAgentOrSessionChangeNothing) {
    const std::vector<Row> rows = {
        {"LogoutReply",
         [](auto& a, auto& s) { return msg("LogoutReply", {{"AgentData", {{"AgentID", a}, {"SessionID", s}}}}); },
         "disconnected", true},
        {"KickUser",
         [](auto& a, auto& s) {
             return msg("KickUser", {{"UserInfo", {{"AgentID", a}, {"SessionID", s}, {"Reason", b64("New login detected")}}}});
         },
         "session-lost", true},
        {"AgentAlertMessage",
         [](auto& a, auto&) {
             return msg("AgentAlertMessage", {{"AgentData", {{"AgentID", a}}}, {"AlertData", {{"Message", b64("Hello")}}}});
         },
         "chat"},
        {"MoneyBalanceReply",
         [](auto& a, auto&) {
             // The balance is not part of visible_state, so for another agent it is the empty list
             // of effects that proves the refusal.
             return msg("MoneyBalanceReply", {{"MoneyData", {{"AgentID", a}, {"MoneyBalance", 999999}, {"TransactionSuccess", true}}}});
         },
         "money-balance"},
        {"AgentDataUpdate",
         [](auto& a, auto&) {
             return msg("AgentDataUpdate", {{"AgentData", {{"AgentID", a}, {"FirstName", b64("Eve")}, {"LastName", b64("Other")},
                                                          {"ActiveGroupID", kGroup}, {"GroupTitle", b64("Boss")}}}});
         },
         "names-updated"},
        {"AgentMovementComplete",
         [](auto& a, auto& s) {
             return msg("AgentMovementComplete", {{"AgentData", {{"AgentID", a}, {"SessionID", s}}},
                                                  {"Data", {{"Position", {10.0, 20.0, 30.0}}}}});
         },
         "position", true},
        {"JoinGroupReply",
         [](auto& a, auto&) {
             return msg("JoinGroupReply", {{"AgentData", {{"AgentID", a}}}, {"GroupData", {{"GroupID", kGroup}, {"Success", true}}}});
         },
         "group-action"},
        {"UseCachedMuteList", [](auto& a, auto&) { return msg("UseCachedMuteList", {{"AgentData", {{"AgentID", a}}}}); },
         "MuteListRequest"},
        {"MuteListUpdate",
         [](auto& a, auto&) { return msg("MuteListUpdate", {{"MuteData", {{"AgentID", a}, {"Filename", b64("mute.tmp")}}}}); },
         "RequestXfer"},
        {"UpdateCreateInventoryItem",
         [](auto& a, auto&) {
             return msg("UpdateCreateInventoryItem",
                        {{"AgentData", {{"AgentID", a}}},
                         {"InventoryData", {{"CallbackID", 0x5A6F7068}, {"Type", 7}, {"ItemID", kGroup}, {"Name", b64("Note")}}}});
         },
         "notecard-created"},
        {"ImprovedInstantMessage",
         [](auto& a, auto&) {
             // The addressee here is ToAgentID. The AgentID in AgentData is the sender, and it
             // stays a foreign id even in the case that must be accepted.
             return msg("ImprovedInstantMessage",
                        {{"AgentData", {{"AgentID", kGroup}}},
                         {"MessageBlock", {{"ToAgentID", a}, {"Dialog", 0}, {"FromAgentName", b64("Ann")}, {"Message", b64("hi")},
                                           {"BinaryBucket", b64("")}}}});
         },
         "im"},
        {"AgentDropGroup over the event queue",
         [](auto& a, auto&) {
             // This body does not pass through msg, so the list around the instance is written by
             // hand. Accepted, the drop takes the group count in the state from 1 to 0.
             return Json{{"name", "AgentDropGroup"}, {"body", {{"AgentData", Json::array({{{"AgentID", a}, {"GroupID", kGroup}}})}}}};
         },
         "group-membership", false, true},
        {"ChatterBoxInvitation over the event queue",
         [](auto& a, auto&) {
             // The addressee sits deep in the body as to_id, beside from_id, which is kOther in
             // every case and must not decide whether the invitation is for the resident.
             return Json{{"name", "ChatterBoxInvitation"},
                         {"body", {{"instantmessage", {{"message_params", {{"to_id", a}, {"from_id", kOther}, {"id", kGroup},
                                                                           {"message", "hello"}}}}}}}};
         },
         "resolve", false, true},
    };
    for (const Row& row : rows) {
        {
            CircuitState s = fresh();
            const Json before = visible_state(s);
            // Only the agent is wrong here, as the session is the resident's own; a refusal can
            // then come from nothing but the agent check. The state is compared after this line
            // because the dispatch happens inside it.
            EXPECT_EQ(effects_json(dispatch(s, row, row.make(kOther, kSession))), Json::array()) << row.what << ", another agent";
            EXPECT_EQ(visible_state(s), before) << row.what << ", another agent";
        }
        if (row.names_session) {
            CircuitState s = fresh();
            const Json before = visible_state(s);
            EXPECT_EQ(effects_json(dispatch(s, row, row.make(kAgent, kOtherSession))), Json::array()) << row.what << ", another session";
            EXPECT_EQ(visible_state(s), before) << row.what << ", another session";
        }
        // Ids have to match by meaning and not by spelling: the second form has braces and
        // capitals and must be accepted like the first. Each spelling gets its own state, since
        // the first acceptance may already have removed the group or ended the session.
        for (const std::string& own : {kAgent, std::string("{1111AAAA-2222-3333-4444-555555555555}")}) {
            CircuitState s = fresh();
            const Effects effects = dispatch(s, row, row.make(own, kSession));
            std::string first = first_effect(effects);
            // The text of this effect carries details that the row does not list, so it is cut
            // down to the one word the row expects.
            if (first.find("resolve") != std::string::npos) first = "resolve";
            EXPECT_EQ(first, row.effect) << row.what << ", the resident as " << own << ": " << effects_json(effects).dump();
        }
    }
}

// The money-balance and agent-data rows in full: another agent's balance and name never reach
// the resident, nor replace the resident's active group.
TEST(NamedAgent, AnotherAgentsBalanceAndGroupStayOut) {
    CircuitState s = fresh();
    // A group and title are set first so that the update below, with its nil group and empty
    // title, would visibly wipe them if it were let through.
    s.groups.active_group_id = kGroup;
    s.groups.active_group_title = "Member";
    dispatch_udp_message(s, msg("AgentDataUpdate", {{"AgentData", {{"AgentID", kOther}, {"FirstName", b64("Eve")},
                                                                  {"ActiveGroupID", kNilId}, {"GroupTitle", b64("")}}}}));
    EXPECT_EQ(s.groups.active_group_id, kGroup);
    EXPECT_EQ(s.groups.active_group_title, "Member");
    EXPECT_EQ(cached_name(s, kOther), nullptr);
    // A nil or missing agent names no one else: the message is the resident's.
    EXPECT_EQ(first_effect(dispatch_udp_message(s, msg("MoneyBalanceReply", {{"MoneyData", {{"AgentID", kNilId}, {"MoneyBalance", 5}}}}))),
              "money-balance");
    // Neither an agent nor a session is given, and the kick still counts as the resident's. It
    // comes last because it ends the session held in this state.
    EXPECT_EQ(first_effect(dispatch_udp_message(s, msg("KickUser", {{"UserInfo", {{"Reason", b64("Bye")}}}}))), "session-lost");
}

// Replies to the resident's requests: each acts only when it names the resident and answers a
// request the client made, by the request or query id it carries, else by what was asked (the
// group, the avatar, the map area), within the wait. Unasked, naming another agent or no agent
// (the nil id), for another group, avatar or area, under an id never asked, or late, it leaves the
// state as it was and emits nothing; only the resident's own request's answer acts, and once. A
// directory search keeps its own rules: it gathers reply after reply under its query id.
TEST(NamedAgent, RepliesActOnlyForTheResidentsOwnRequests) {
    const std::string kRequest = "7e000000-0000-4000-8000-000000000001";
    const std::string kUnasked = "7e000000-0000-4000-8000-0000000000ff";
    const std::string kAvatar = "a0000000-0000-4000-8000-000000000001";
    const std::string kOtherGroup = "9a000000-0000-4000-8000-0000000000bb";
    const std::string kOtherAvatar = "a0000000-0000-4000-8000-0000000000bb";
    constexpr std::uint64_t kAsked = 1000;
    struct Reply {
        const char* what;
        // The reply naming `agent`, under `request`; `other`: for another group, avatar or area.
        std::function<Json(const std::string& agent, const std::string& request, bool other)> make;
        const char* effect;
        bool carries_request = false;
        // A search: it says what it answers by its query id alone, gathers reply after reply and
        // keeps its own rules for the agent and the wait.
        bool search = false;
    };
    const std::vector<Reply> rows = {
        {"GroupProfileReply",
         [&](auto& a, auto&, bool other) {
             return msg("GroupProfileReply", {{"AgentData", {{"AgentID", a}}},
                                              {"GroupData", {{"GroupID", other ? kOtherGroup : kGroup}, {"Name", b64("Renamed")}}}});
         },
         "group-profile"},
        {"GroupTitlesReply",
         [&](auto& a, auto& r, bool other) {
             return msg("GroupTitlesReply",
                        {{"AgentData", {{"AgentID", a}, {"GroupID", other ? kOtherGroup : kGroup}, {"RequestID", r}}},
                         {"GroupData", {{"Title", b64("Owner")}, {"RoleID", kGroup}, {"Selected", true}}}});
         },
         "group-titles", true},
        {"GroupNoticesListReply",
         [&](auto& a, auto&, bool other) {
             return msg("GroupNoticesListReply",
                        {{"AgentData", {{"AgentID", a}, {"GroupID", other ? kOtherGroup : kGroup}}},
                         {"Data", {{"NoticeID", kAvatar}, {"Timestamp", 5}, {"FromName", b64("Eve")}, {"Subject", b64("Forged")}}}});
         },
         "group-notices"},
        {"AvatarPropertiesReply",
         [&](auto& a, auto&, bool other) {
             return msg("AvatarPropertiesReply", {{"AgentData", {{"AgentID", a}, {"AvatarID", other ? kOtherAvatar : kAvatar}}},
                                                  {"PropertiesData", {{"AboutText", b64("forged")}}}});
         },
         "avatar-profile"},
        {"MapBlockReply",
         [&](auto& a, auto&, bool other) {
             return msg("MapBlockReply", {{"AgentData", {{"AgentID", a}, {"Flags", 0}}},
                                          {"Data", {{"X", other ? 1001 : 1000}, {"Y", 1000}, {"Name", b64("Forged")}, {"Access", 13}}}});
         },
         "map-blocks"},
        {"DirPeopleReply",
         [&](auto& a, auto& r, bool) {
             return msg("DirPeopleReply", {{"AgentData", {{"AgentID", a}}}, {"QueryData", {{"QueryID", r}}},
                                           {"QueryReplies", {{"AgentID", kAvatar}, {"FirstName", b64("Eve")}}}});
         },
         "dir-people-reply", true, true},
    };
    // The resident asked for the group's profile, titles (under kRequest) and notices, the
    // avatar's properties, the map's square 1000,1000, and searched the directory under kRequest.
    auto asked = [&](std::uint64_t now) {
        CircuitState s = fresh();
        note_profile_request(s.groups, kGroup, kAsked);
        note_titles_request(s.groups, kRequest, kGroup, kAsked);
        note_notices_request(s.groups, kGroup, kAsked);
        note_properties_request(s.names, kAvatar, kAsked);
        note_map_area_request(s.map, 1000, 1000, 1000, 1000, kAsked);
        open_dir_query(s, kRequest, kAsked);
        s.dispatch_ms = now;
        return s;
    };
    auto kept = [](const CircuitState& s) {
        Json rows = Json::object();
        for (const auto& [id, q] : s.people.dir_queries) rows[id] = Json{{"rows", q.rows.size()}, {"answered", q.answered}};
        return Json{{"groups", s.groups.group_info.size()}, {"queries", rows}};
    };
    for (const Reply& row : rows) {
        struct Refused {
            const char* why;
            std::string agent, request;
            bool other, asked;
            std::uint64_t now;
        };
        const std::uint64_t in_time = kAsked + 500, late = kAsked + kAskWaitMs;
        std::vector<Refused> refused = {{"unasked", kAgent, kRequest, false, false, in_time},
                                        {"another agent", kOther, kRequest, false, true, in_time}};
        if (row.carries_request) refused.push_back({"unasked id", kAgent, kUnasked, false, true, in_time});
        if (!row.search) {
            refused.push_back({"nil agent", std::string(kNilId), kRequest, false, true, in_time});
            refused.push_back({"another subject", kAgent, kRequest, true, true, in_time});
            refused.push_back({"late", kAgent, kRequest, false, true, late});
        }
        for (const Refused& r : refused) {
            CircuitState s = r.asked ? asked(r.now) : fresh();
            const Json before = kept(s);
            EXPECT_EQ(effects_json(dispatch_udp_message(s, row.make(r.agent, r.request, r.other))), Json::array())
                << row.what << ": " << r.why;
            EXPECT_EQ(kept(s), before) << row.what << ": " << r.why;
        }
        CircuitState s = asked(kAsked + 500);
        const Effects effects = dispatch_udp_message(s, row.make(kAgent, kRequest, false));
        EXPECT_EQ(first_effect(effects), row.effect) << row.what << ": " << effects_json(effects).dump();
        const Effects again = dispatch_udp_message(s, row.make(kAgent, kRequest, false));
        EXPECT_EQ(first_effect(again), row.search ? row.effect : "") << row.what << ", replayed: " << effects_json(again).dump();
    }
    // The search's rows are filed under its query only when it is the resident's.
    CircuitState s = asked(kAsked + 500);
    dispatch_udp_message(s, rows.back().make(kAgent, kRequest, false));
    EXPECT_EQ(s.people.dir_queries.at(kRequest).rows.size(), 1u);
    EXPECT_TRUE(s.people.dir_queries.at(kRequest).answered);
}

}  // namespace
