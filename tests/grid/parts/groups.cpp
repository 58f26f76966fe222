// The groups part of the test grid: groups from tests/grid/groups.json (roles, titles, powers,
// open and closed enrollment, fees, notices) with each resident's memberships; joining,
// leaving, activating, titles, profiles and notices; invitations between residents; and the
// script prompts, calling cards and presence that control lines send.
// Memberships go out as AgentGroupDataUpdate and AgentDropGroup on the event queue, as real grids
// send them ("groups road udp" sends them as simulator messages instead). The answers residents
// give to prompts and invitations are printed, one line each.
//
// Control lines (AGENT is an agent id; JSON an object):
//   groups road udp|eq                    how memberships travel from now on
//   groups dialog AGENT JSON              ScriptDialog {objectId, objectName, message, channel, buttons, first, last, ownerId}
//   groups question AGENT JSON            ScriptQuestion {taskId, itemId, objectName, objectOwner, questions}
//   groups url AGENT JSON                 LoadURL {objectId, objectName, ownerId, ownerIsGroup, message, url}
//   groups teleport AGENT JSON            ScriptTeleportRequest {objectName, region, position, lookAt, flags}
//   groups card AGENT FROM                OfferCallingCard from FROM
//   groups unfriend AGENT OTHER           TerminateFriendship naming OTHER
//   groups online|offline AGENT ID...     OnlineNotification / OfflineNotification about the ids
//   groups notice GROUP NOTICE            the notice pushed (dialog 32) to every member online
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "codec/mod.hpp"
#include "codec/text.hpp"
#include "core/events.hpp"
#include "parts/fields.hpp"
#include "parts/groups_dialogs.hpp"
#include "parts/parts.hpp"
#include "simulator.hpp"

namespace zoph::grid {

namespace {

// powers is a bit mask; powers_of joins the masks of the roles a member holds.
struct Role {
    std::string id, name, title;
    std::uint64_t powers = 0;
};
struct Notice {
    std::string id, subject, message, from_name;
    std::int64_t timestamp = 0;
    std::string attachment;  // item name; empty: none
    std::int64_t asset_type = 0;
};
// The order of roles carries meaning: the first gives the powers and fallback title of plain
// members, and the second is reported as the owner role in the group profile.
struct Group {
    std::string id, name, charter, founder, insignia;
    bool open = false, show_in_list = true;
    std::int64_t fee = 0;
    std::vector<Role> roles;  // the first is Everyone
    std::vector<Notice> notices;
};
struct Membership {
    std::set<std::string> roles;  // besides Everyone
    // kNil stands for Everyone's title; title_of falls back to the first role when no role has
    // this id.
    std::string title_role = kNil;
    bool accept_notices = true;
    std::int64_t contribution = 0;
};
// Kept from the moment an invitation is sent until the invited resident accepts or declines it.
struct Invitation {
    std::string agent, group, role;
};

// One simulator's groups: loaded from the file when first used.
struct GroupsGrid {
    bool loaded = false;
    bool udp = false;
    // Filled by load and not resized afterwards, so the pointers find_group hands out stay good.
    std::vector<Group> groups;
    // Both keys are compared exactly by membership(), so the file must spell a group's id the same
    // way in its member lists as in the group itself.
    std::map<std::string, std::map<std::string, Membership>> members;  // agent -> group -> membership
    // An entry alone does not prove membership; send_agent_data checks that the agent still
    // belongs to the group before it tells it.
    std::map<std::string, std::string> active;                         // agent -> group
    std::map<std::string, Invitation> invitations;                     // transaction id -> invitation
    // One counter serves invitations and calling cards, so their ids cannot repeat within a run of
    // the simulator.
    std::uint64_t next_id = 1;
};

// Changes ASCII letters alone and does not depend on the locale, which is enough for hex ids.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A block is an array of instances, so even a block with a single instance needs the array around
// it.
Json one(Json instance) { return Json::array({std::move(instance)}); }

// Every instance of a block (none when it is missing).
Json instances(const Json& msg, const char* block) {
    // Reading a missing key with [] on a const Json is undefined, so contains has to be asked
    // first.
    if (!msg.is_object() || !msg.contains("blocks") || !msg["blocks"].is_object()) return Json::array();
    auto it = msg["blocks"].find(block);
    return it != msg["blocks"].end() && it->is_array() ? *it : Json::array();
}
Json var(const std::string& text, std::uint8_t width = 1) { return variable_text_field(text, width); }

// Powers may stand in the file as a number or as decimal text. Text that has no leading number or
// does not fit in 64 bits makes stoull throw and reads as 0, as does a value of another type.
std::uint64_t u64_text(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_string()) {
        try {
            return std::stoull(v.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

// Reads groups and memberships once per simulator. Missing keys take the defaults given here,
// while a key holding the wrong type makes Json throw.
void load(GroupsGrid& g) {
    if (g.loaded) return;
    // Set before reading, so a missing or malformed file leaves an empty grid and is not tried
    // again on the next call.
    g.loaded = true;
    std::ifstream in(ZOPH_SOURCE_ROOT "/tests/grid/groups.json");
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad text gives a discarded value, which the is_object test below
    // turns away.
    const Json doc = Json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) return;
    for (const Json& j : doc.value("groups", Json::array())) {
        // The values are matched to Group's fields by position, so a field added or moved in the
        // struct needs the same change here. The same holds for Role and Notice below.
        Group group{j.value("id", ""), j.value("name", ""), j.value("charter", ""), j.value("founder", kNil),
                    j.value("insignia", kNil), j.value("openEnrollment", false), j.value("showInList", true),
                    j.value("fee", 0), {}, {}};
        for (const Json& r : j.value("roles", Json::array()))
            group.roles.push_back({r.value("id", kNil), r.value("name", ""), r.value("title", ""), u64_text(r.value("powers", Json()))});
        for (const Json& n : j.value("notices", Json::array())) {
            // A notice without an attachment reads from an empty object and so gets an empty name,
            // the mark for none.
            const Json att = n.value("attachment", Json::object());
            group.notices.push_back({n.value("id", ""), n.value("subject", ""), n.value("message", ""), n.value("fromName", ""),
                                     n.value("timestamp", 0), att.value("name", ""), att.value("assetType", 0)});
        }
        g.groups.push_back(std::move(group));
    }
    // Held in a variable because items() only refers to the object it is called on; called on a
    // temporary, it would leave the loop reading a dead value.
    const Json members = doc.value("members", Json::object());
    for (const auto& [agent, list] : members.items())
        for (const Json& m : list) {
            // The [] creates the membership even when the entry lists no roles, which makes a
            // plain member. The group is not checked against the list above; send_group_data skips
            // ids that it cannot find.
            Membership& ms = g.members[agent][m.value("group", "")];
            for (const Json& r : m.value("roles", Json::array())) ms.roles.insert(r.get<std::string>());
            ms.title_role = m.value("title", kNil);
            ms.accept_notices = m.value("acceptNotices", true);
        }
}

// The handlers reach the state through here, which makes sure the file is loaded before the first
// use. Later calls cost one test of the flag.
GroupsGrid& grid_of(SimTurn& turn) {
    GroupsGrid& g = turn.part_state<GroupsGrid>();
    load(g);
    return g;
}

// Ignores case, so an id from a message may be written either way. Callers then use the id of the
// group found, not the one received, as the key into members and active.
const Group* find_group(const GroupsGrid& g, const std::string& id) {
    for (const Group& group : g.groups)
        if (lower(group.id) == lower(id)) return &group;
    return nullptr;
}

// Looks without creating, unlike [] on the map, so asking about a stranger adds nothing. The
// pointer is good until that membership is erased.
Membership* membership(GroupsGrid& g, const std::string& agent, const std::string& group) {
    auto a = g.members.find(agent);
    if (a == g.members.end()) return nullptr;
    auto m = a->second.find(group);
    return m == a->second.end() ? nullptr : &m->second;
}

// Everyone's powers count without being listed in the membership. With Everyone at 4 and held
// roles at 8 and 1, the result is 4 | 8 | 1 = 13; a role not held adds nothing.
std::uint64_t powers_of(const Group& group, const Membership& m) {
    std::uint64_t p = group.roles.empty() ? 0 : group.roles.front().powers;
    for (const Role& r : group.roles)
        if (m.roles.count(r.id)) p |= r.powers;
    return p;
}

// The first role's title also covers a chosen role that the group does not have; a group without
// roles gives an empty title.
std::string title_of(const Group& group, const Membership& m) {
    for (const Role& r : group.roles)
        if (r.id == m.title_role) return r.title;
    return group.roles.empty() ? std::string() : group.roles.front().title;
}

// The tag fills the first eight digits and the counter the last twelve: tag 0x9d000000 with the
// counter at 1 gives 9d000000-0000-4000-8000-000000000001. The digits come out in lower case,
// which answer_group_dialog relies on when it lowers the id before looking it up. The 36
// characters and the NUL fit the buffer.
std::string new_id(GroupsGrid& g, unsigned tag) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012llx", tag, static_cast<unsigned long long>(g.next_id++));
    return buf;
}

void print(const std::string& line) {
    std::printf("groups: %s\n", line.c_str());
    // Output to a pipe is held in a buffer, so without the flush a program waiting for the line
    // could wait until the buffer fills.
    std::fflush(stdout);
}

// ---- what the grid sends ----

// A message that real grids send on the event queue; as a simulator message when the road is
// UDP or the simulator has no event queue. The LLSD form of a block is an array of maps.
void send_membership_message(SimTurn& turn, SimAgent& to, const asio::ip::udp::endpoint& where, const std::string& name,
                             const Json& udp_blocks, Json eq_body) {
    GroupsGrid& g = grid_of(turn);
    // When the queue does not take the message, control goes on to the simulator message. The
    // moved eq_body is not needed there, because udp_blocks holds that form separately.
    if (!g.udp && turn.queue_event(to, name, std::move(eq_body))) return;
    turn.send_to(to, where, name, udp_blocks, true);
}

// Tells an agent its whole list of memberships, not a change to it, so it is called again after
// each join. Both forms are built in one pass because the road is chosen later, in
// send_membership_message. An agent with no memberships gets empty lists.
void send_group_data(SimTurn& turn, SimAgent& to, const asio::ip::udp::endpoint& where) {
    GroupsGrid& g = grid_of(turn);
    Json udp = Json::array(), eq = Json::array(), listed = Json::array();
    for (auto& [group_id, m] : g.members[to.agent_id]) {
        const Group* group = find_group(g, group_id);
        // A membership in a group the file does not define has no name or powers to tell.
        if (!group) continue;
        // The same mask takes two shapes: decimal text for the simulator message, and eight raw
        // bytes for the event queue.
        const std::uint64_t powers = powers_of(*group, m);
        udp.push_back({{"GroupID", group->id}, {"GroupPowers", std::to_string(powers)}, {"AcceptNotices", m.accept_notices},
                       {"GroupInsigniaID", group->insignia}, {"Contribution", m.contribution}, {"GroupName", var(group->name)}});
        std::vector<std::uint8_t> be(8);
        // The highest byte goes first: powers of 0x0102 give six zero bytes, then 01 (i = 6,
        // shifted by 8) and 02 (i = 7, not shifted).
        for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(powers >> (8 * (7 - i)));
        eq.push_back({{"GroupID", group->id}, {"GroupPowers", Json::binary(be)}, {"AcceptNotices", m.accept_notices},
                      {"GroupInsigniaID", group->insignia}, {"Contribution", m.contribution}, {"GroupName", group->name}});
        // Must stay in step with eq, since the row at one position in either list speaks of the
        // same group.
        listed.push_back({{"ListInProfile", true}});
    }
    send_membership_message(turn, to, where, "AgentGroupDataUpdate",
                            Json{{"AgentData", one({{"AgentID", to.agent_id}})}, {"GroupData", udp}},
                            Json{{"AgentData", one({{"AgentID", to.agent_id}})}, {"GroupData", eq}, {"NewGroupData", listed}});
}

// One block serves both roads, because two plain ids look the same in either form.
void send_drop_group(SimTurn& turn, SimAgent& to, const asio::ip::udp::endpoint& where, const std::string& group) {
    const Json agent = one({{"AgentID", to.agent_id}, {"GroupID", group}});
    send_membership_message(turn, to, where, "AgentDropGroup", Json{{"AgentData", agent}}, Json{{"AgentData", agent}});
}

// Tells the agent its name and its active group with title and powers. Handlers call it after
// changing the state, since it reads everything afresh.
void send_agent_data(SimTurn& turn) {
    GroupsGrid& g = grid_of(turn);
    const std::string& me = turn.agent.agent_id;
    const std::string full = turn.name_of(me);
    const auto space = full.find(' ');
    // The name is cut at its first space, so "Ann Lee Poe" gives "Ann" and "Lee Poe". Without a
    // space, the npos count makes substr take the whole name and the last name becomes Resident.
    const std::string first = full.substr(0, space);
    const std::string last = space == std::string::npos ? "Resident" : full.substr(space + 1);
    std::string active = kNil, name, title;
    std::uint64_t powers = 0;
    // The active group must exist and still have the agent as a member. If either fails, the nil
    // id, empty texts and zero powers go out, which is how an agent learns that no group is
    // active.
    if (auto it = g.active.find(me); it != g.active.end())
        if (const Group* group = find_group(g, it->second))
            if (const Membership* m = membership(g, me, group->id)) {
                active = group->id;
                name = group->name;
                title = title_of(*group, *m);
                powers = powers_of(*group, *m);
            }
    turn.reply("AgentDataUpdate",
               Json{{"AgentData", one({{"AgentID", me}, {"FirstName", var(first)}, {"LastName", var(last)},
                                       {"GroupTitle", var(title)}, {"ActiveGroupID", active},
                                       {"GroupPowers", std::to_string(powers)}, {"GroupName", var(name)}})}},
               true);
}

// An instant message from `from` (a resident or a group) to one circuit.
Json instant_message(const std::string& from, const std::string& to, const std::string& from_name, std::int64_t dialog,
                     const std::string& id, const std::string& text, const std::string& bucket, bool bucket_is_text = false) {
    // A bucket of raw bytes goes in as base64, because it can hold NULs and bytes that are not
    // valid text in Json.
    return Json{{"AgentData", one({{"AgentID", from}, {"SessionID", kNil}})},
                {"MessageBlock",
                 one({{"FromGroup", false},
                      {"ToAgentID", to},
                      {"ParentEstateID", 1},
                      {"RegionID", kNil},
                      {"Position", Json::array({128.0, 128.0, 25.0})},
                      {"Offline", 0},
                      {"Dialog", dialog},
                      {"ID", id},
                      {"Timestamp", 0},
                      {"FromAgentName", var(from_name)},
                      {"Message", var(text, 2)},
                      {"BinaryBucket", bucket_is_text ? var(bucket, 2)
                                                      : Json(codec_text::base64(reinterpret_cast<const std::uint8_t*>(bucket.data()),
                                                                                bucket.size()))}})}};
}

// Turns each pair of hex digits into one byte, so an id starting with 9d gives 0x9d first. The
// result has 16 bytes even for an id that cannot be read, which then gives zeros, so whatever
// follows it in a bucket keeps its place.
std::string uuid_bytes(const std::string& id) {
    std::string hex;
    for (char c : id)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    std::string out(16, '\0');
    if (hex.size() != 32) return out;
    for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// The notice layout: attachment flag, asset type, group id, item name and a NUL.
std::string notice_bucket(const Group& group, const Notice& n) {
    // The flag is byte 0, the asset type byte 1, the group id bytes 2 to 17, and the name starts
    // at byte 18. An item called Map makes 2 + 16 + 3 + 1 = 22 bytes. Flag and type are raw byte
    // values, not digits.
    std::string b;
    b += static_cast<char>(n.attachment.empty() ? 0 : 1);
    b += static_cast<char>(n.asset_type);
    b += uuid_bytes(group.id);
    b += n.attachment;
    // Added as a char on purpose: an empty string literal would append nothing.
    b += '\0';
    return b;
}

// The group is the sender by id, while the name shown is the notice's own from_name. Subject and
// text share one message field with a bar between them. The dialog number tells a notice that was
// asked for (37) from one that is pushed (32).
Json notice_message(const Group& group, const Notice& n, const std::string& to, std::int64_t dialog) {
    return instant_message(group.id, to, n.from_name, dialog, n.id, n.subject + "|" + n.message, notice_bucket(group, n));
}

// ---- simulator messages ----

// The agent's data is told when there is a group to tell (an agent with no active group learns
// nothing new from it, and the names it carries are the login service's); the memberships always.
void agent_data_update_request(SimTurn& turn, const Json&) {
    // The request itself is not read; the turn already says which agent is asking.
    if (grid_of(turn).active.count(turn.agent.agent_id)) send_agent_data(turn);
    send_group_data(turn, turn.agent, turn.from);
}

// Joining works for groups with open enrollment. The reply is sent either way and repeats the id
// as it was asked for, so an unknown group is answered with Success false.
void join_group_request(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    const std::string id = text_field(first_instance(msg, "GroupData"), "GroupID");
    const Group* group = find_group(g, id);
    const bool success = group && group->open;
    // The [] adds a membership with no extra roles. For an agent who already belongs it changes
    // nothing, so joining twice succeeds and keeps the roles and title.
    if (success) g.members[turn.agent.agent_id][group->id];
    turn.reply("JoinGroupReply", Json{{"AgentData", one({{"AgentID", turn.agent.agent_id}})},
                                      {"GroupData", one({{"GroupID", id}, {"Success", success}})}},
               true);
    // The fresh list follows the reply, and must come after the membership was added above or it
    // would lack the new group.
    if (success) send_group_data(turn, turn.agent, turn.from);
}

void leave_group_request(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    const std::string id = text_field(first_instance(msg, "GroupData"), "GroupID");
    const Group* group = find_group(g, id);
    // erase returns how many memberships it removed, so it both leaves the group and tells whether
    // the agent was in it.
    const bool success = group && g.members[turn.agent.agent_id].erase(group->id) > 0;
    turn.reply("LeaveGroupReply", Json{{"AgentData", one({{"AgentID", turn.agent.agent_id}})},
                                       {"GroupData", one({{"GroupID", id}, {"Success", success}})}},
               true);
    if (!success) return;
    // The agent is told of the one group dropped; the full list is not sent again.
    send_drop_group(turn, turn.agent, turn.from, group->id);
    if (g.active[turn.agent.agent_id] == group->id) {
        // Without the erase, a later return to the group would make it active again unasked. The
        // agent data goes out after it, with the nil group.
        g.active.erase(turn.agent.agent_id);
        send_agent_data(turn);
    }
}

// An id that names no group the agent belongs to clears the active group, which is also how an
// agent asks for none. The new state is sent back in both cases.
void activate_group(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    const std::string id = text_field(first_instance(msg, "AgentData"), "GroupID");
    const Group* group = find_group(g, id);
    if (group && membership(g, turn.agent.agent_id, group->id)) g.active[turn.agent.agent_id] = group->id;
    else g.active.erase(turn.agent.agent_id);
    send_agent_data(turn);
}

void group_title_update(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    const Json* agent = first_instance(msg, "AgentData");
    const Group* group = find_group(g, text_field(agent, "GroupID"));
    Membership* m = group ? membership(g, turn.agent.agent_id, group->id) : nullptr;
    const std::string role = text_field(agent, "TitleRoleID");
    // A title may be taken from Everyone or from a role the member holds; another choice leaves
    // the title as it was. The answer below goes out regardless and speaks of the active group,
    // which need not be the one named here.
    if (m && (role == kNil || m->roles.count(role))) m->title_role = role;
    send_agent_data(turn);
}

// Lists the titles the agent may choose from, with the present one marked. An agent outside the
// group, or an unknown group, gets a reply with no rows.
void group_titles_request(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    const Json* agent = first_instance(msg, "AgentData");
    const std::string id = text_field(agent, "GroupID");
    const Group* group = find_group(g, id);
    Membership* m = group ? membership(g, turn.agent.agent_id, group->id) : nullptr;
    Json rows = Json::array();
    if (m)
        for (const Role& r : group->roles)
            if (r.id == kNil || m->roles.count(r.id))
                rows.push_back({{"Title", var(r.title)}, {"RoleID", r.id}, {"Selected", r.id == m->title_role}});
    // RequestID is handed back unchanged so that the asker can match the reply to its question.
    turn.reply("GroupTitlesReply", Json{{"AgentData", one({{"AgentID", turn.agent.agent_id}, {"GroupID", id},
                                                           {"RequestID", text_field(agent, "RequestID")}})},
                                        {"GroupData", rows}},
               true);
}

void group_profile_request(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    const Group* group = find_group(g, text_field(first_instance(msg, "GroupData"), "GroupID"));
    if (!group) return;  // the group service answers nothing for a group it does not know
    std::int64_t count = 0;
    // Each agent's map holds a group at most once, so count adds 0 or 1 per agent and the sum is
    // the number of members.
    for (auto& [agent, groups] : g.members) count += static_cast<std::int64_t>(groups.count(group->id));
    const Membership* m = membership(g, turn.agent.agent_id, group->id);
    // An agent outside the group still gets the profile, but with an empty title and a powers mask
    // of 0. OwnerRole is the second role in file order, or nil when the group has fewer than two.
    turn.reply("GroupProfileReply",
               Json{{"AgentData", one({{"AgentID", turn.agent.agent_id}})},
                    {"GroupData", one({{"GroupID", group->id}, {"Name", var(group->name)}, {"Charter", var(group->charter, 2)},
                                       {"ShowInList", group->show_in_list}, {"MemberTitle", var(m ? title_of(*group, *m) : "")},
                                       {"PowersMask", std::to_string(m ? powers_of(*group, *m) : 0)},
                                       {"InsigniaID", group->insignia}, {"FounderID", group->founder},
                                       {"MembershipFee", group->fee}, {"OpenEnrollment", group->open}, {"Money", 0},
                                       {"GroupMembershipCount", count},
                                       {"GroupRolesCount", static_cast<std::int64_t>(group->roles.size())},
                                       {"AllowPublish", false}, {"MaturePublish", false}, {"OwnerRole", group->roles.size() > 1 ? group->roles[1].id : kNil}})}},
               true);
}

// Gives the headings of the notices; the text of one comes later through group_notice_request. An
// agent who is not a member gets an empty list, not silence.
void group_notices_list_request(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    const std::string id = text_field(first_instance(msg, "Data"), "GroupID");
    const Group* group = find_group(g, id);
    Json rows = Json::array();
    if (group && membership(g, turn.agent.agent_id, group->id))
        for (const Notice& n : group->notices)
            rows.push_back({{"NoticeID", n.id}, {"Timestamp", n.timestamp}, {"FromName", var(n.from_name, 2)},
                            {"Subject", var(n.subject, 2)}, {"HasAttachment", !n.attachment.empty()},
                            {"AssetType", n.asset_type}});
    turn.reply("GroupNoticesListReply",
               Json{{"AgentData", one({{"AgentID", turn.agent.agent_id}, {"GroupID", id}})}, {"Data", rows}}, true);
}

void group_notice_request(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    // The request names a notice but no group, so the search goes through the groups in turn and
    // ends at the first match. An unknown id gets no answer.
    const std::string id = lower(text_field(first_instance(msg, "Data"), "GroupNoticeID"));
    for (const Group& group : g.groups)
        for (const Notice& n : group.notices)
            if (lower(n.id) == id) {
                turn.reply("ImprovedInstantMessage", notice_message(group, n, turn.agent.agent_id, 37), true);
                return;
            }
}

// Sends an invitation to each resident named and remembers it, so that answer_group_dialog can
// later check the answer. The membership is not added here.
void invite_group_request(SimTurn& turn, const Json& msg) {
    GroupsGrid& g = grid_of(turn);
    const Group* group = find_group(g, text_field(first_instance(msg, "GroupData"), "GroupID"));
    // Nothing is sent back when the group is unknown or the inviter is not in it.
    if (!group || !membership(g, turn.agent.agent_id, group->id)) return;
    const std::string inviter = turn.name_of(turn.agent.agent_id);
    for (const Json& inv : instances(msg, "InviteData")) {
        const std::string invitee = text_field(&inv, "InviteeID");
        std::string role = text_field(&inv, "RoleID");
        // An invitation without a role is one to Everyone.
        if (role.empty()) role = kNil;
        asio::ip::udp::endpoint where;
        SimAgent* to = turn.find_agent(invitee, &where);
        // Residents who are not found on this simulator, or who already belong, are passed over,
        // and the rest of the list is still handled.
        if (!to || membership(g, invitee, group->id)) continue;
        const std::string transaction = new_id(g, 0x9d000000);
        // The same id goes out as the message's ID below; the answer brings it back, and it is the
        // key that finds this entry.
        g.invitations[transaction] = {invitee, group->id, role};
        std::string bucket(4, '\0');
        const auto fee = static_cast<std::uint32_t>(group->fee);
        // The fee takes four bytes with the highest first: 300 is 0x012c and gives 00 00 01 2c.
        // The role's 16 bytes follow, for 20 in total.
        for (int i = 0; i < 4; ++i) bucket[i] = static_cast<char>(fee >> (8 * (3 - i)));
        bucket += uuid_bytes(role);
        const std::string text = inviter + " has invited you to join a group called " + group->name + "." +
                                 (group->fee > 0 ? " There is a fee of L$" + std::to_string(group->fee) + " to join."
                                                 : " There is no cost to join this group.");
        // The group's id is given as the sender with the inviter's name beside it, so the answer
        // is addressed to the group.
        turn.send_to(*to, where, "ImprovedInstantMessage", instant_message(group->id, invitee, inviter, 3, transaction, text, bucket),
                     true);
    }
}

// Prints the answer without keeping it; nothing here ties it to the dialog that was sent. The
// channel is read as signed because script chat channels can be negative.
void script_dialog_reply(SimTurn&, const Json& msg) {
    const Json* d = first_instance(msg, "Data");
    print("ScriptDialogReply channel=" + std::to_string(signed_field(d, "ChatChannel")) +
          " index=" + std::to_string(signed_field(d, "ButtonIndex")) + " label=" + variable_field(d, "ButtonLabel"));
}

void script_answer_yes(SimTurn&, const Json& msg) {
    print("ScriptAnswerYes questions=" + std::to_string(signed_field(first_instance(msg, "Data"), "Questions")));
}

// Pairs each message name with its handler. groups_part hands the table to the grid, so a handler
// left out of it is not reached.
constexpr UdpEntry kUdp[] = {
    {"AgentDataUpdateRequest", agent_data_update_request},
    {"JoinGroupRequest", join_group_request},
    {"LeaveGroupRequest", leave_group_request},
    {"ActivateGroup", activate_group},
    {"GroupTitleUpdate", group_title_update},
    {"GroupTitlesRequest", group_titles_request},
    {"GroupProfileRequest", group_profile_request},
    {"GroupNoticesListRequest", group_notices_list_request},
    {"GroupNoticeRequest", group_notice_request},
    {"InviteGroupRequest", invite_group_request},
    {"ScriptDialogReply", script_dialog_reply},
    {"ScriptAnswerYes", script_answer_yes},
};

// ---- control lines ----

Json json_rest(std::istringstream& in) {
    // Takes the rest of the line, spaces included, so the object has to stand on the same line as
    // the verb. Text that does not parse, or that is not an object, comes back as null for the
    // caller to test.
    std::string rest;
    std::getline(in, rest);
    Json j = Json::parse(rest, nullptr, false);
    return j.is_object() ? j : Json(nullptr);
}

// An array of the wrong length gives the fallback as a whole; no single coordinate is filled in.
// The three values themselves are not checked for being numbers.
Json vec(const Json& j, const char* key, std::array<double, 3> fallback) {
    const Json v = j.value(key, Json::array());
    if (v.is_array() && v.size() == 3) return v;
    return Json::array({fallback[0], fallback[1], fallback[2]});
}

// Runs one control line. The first word was what led here and is skipped; the verb decides how the
// rest is read. False means that the line was not understood or that the named agent was not
// served.
bool control(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, verb;
    in >> word >> verb;
    if (verb == "road") {
        std::string road;
        in >> road;
        if (road != "udp" && road != "eq") return false;
        const bool udp = road == "udp";
        // No agent is named, because the road is a setting of the simulator's groups and holds for
        // its agents together.
        sim.with_agent("", [udp](SimTurn& turn) { grid_of(turn).udp = udp; });
        return true;
    }
    // The verbs below share this word as their first argument; for notice it is a group id
    // instead.
    std::string agent;
    in >> agent;
    if (agent.empty()) return false;
    // The functions passed in capture locals by reference, so with_agent has to run them before it
    // returns.
    auto with = [&](const std::function<void(SimTurn&)>& fn) { return sim.with_agent(agent, fn); };
    if (verb == "dialog" || verb == "question" || verb == "url" || verb == "teleport") {
        // Parsed before the agent is looked up, so a malformed object sends nothing.
        const Json j = json_rest(in);
        if (j.is_null()) return false;
        // Keys left out of the object take the defaults below, which lets a test give just the
        // values it cares about. A key with the wrong type makes Json throw.
        return with([&](SimTurn& turn) {
            if (verb == "dialog") {
                Json buttons = Json::array();
                // Each label becomes its own instance of the Buttons block, in the order given.
                // Without labels the block is an empty array.
                for (const Json& b : j.value("buttons", Json::array())) buttons.push_back({{"ButtonLabel", var(b.get<std::string>())}});
                turn.reply("ScriptDialog",
                           Json{{"Data", one({{"ObjectID", j.value("objectId", kNil)}, {"FirstName", var(j.value("first", ""))},
                                              {"LastName", var(j.value("last", ""))}, {"ObjectName", var(j.value("objectName", ""))},
                                              {"Message", var(j.value("message", ""), 2)}, {"ChatChannel", j.value("channel", 0)},
                                              {"ImageID", kNil}})},
                                {"Buttons", buttons},
                                {"OwnerData", one({{"OwnerID", j.value("ownerId", kNil)}})}},
                           true);
            } else if (verb == "question") {
                // The questions number is passed on as it stands, and the agent's choice comes
                // back through script_answer_yes.
                turn.reply("ScriptQuestion",
                           Json{{"Data", one({{"TaskID", j.value("taskId", kNil)}, {"ItemID", j.value("itemId", kNil)},
                                              {"ObjectName", var(j.value("objectName", ""))},
                                              {"ObjectOwner", var(j.value("objectOwner", ""))},
                                              {"Questions", j.value("questions", 0)}})},
                                {"Experience", one({{"ExperienceID", kNil}})}},
                           true);
            } else if (verb == "url") {
                // The message takes the default width of 1 here, while the one in ScriptDialog
                // takes 2.
                turn.reply("LoadURL",
                           Json{{"Data", one({{"ObjectName", var(j.value("objectName", ""))}, {"ObjectID", j.value("objectId", kNil)},
                                              {"OwnerID", j.value("ownerId", kNil)}, {"OwnerIsGroup", j.value("ownerIsGroup", false)},
                                              {"Message", var(j.value("message", ""))}, {"URL", var(j.value("url", ""))}})}},
                           true);
            } else {
                // Reached by teleport alone, since the test around this admits four verbs and the
                // other three are handled above.
                turn.reply("ScriptTeleportRequest",
                           Json{{"Data", one({{"ObjectName", var(j.value("objectName", ""))}, {"SimName", var(j.value("region", ""))},
                                              {"SimPosition", vec(j, "position", {128.0, 128.0, 25.0})},
                                              {"LookAt", vec(j, "lookAt", {1.0, 0.0, 0.0})}})},
                                {"Options", one({{"Flags", j.value("flags", 0)}})}},
                           true);
            }
        });
    }
    if (verb == "card" || verb == "unfriend") {
        std::string other;
        in >> other;
        if (other.empty()) return false;
        // The turn belongs to the agent who receives the message, while OTHER is put in as its
        // sender. OTHER need not be connected, since the id is not looked up.
        return with([&](SimTurn& turn) {
            if (verb == "card")
                turn.reply("OfferCallingCard", Json{{"AgentData", one({{"AgentID", other}, {"SessionID", kNil}})},
                                                    {"AgentBlock", one({{"DestID", agent}, {"TransactionID", new_id(grid_of(turn), 0x9f000000)}})}},
                           true);
            else
                turn.reply("TerminateFriendship",
                           Json{{"AgentData", one({{"AgentID", other}, {"SessionID", kNil}})}, {"ExBlock", one({{"OtherID", other}})}},
                           true);
        });
    }
    if (verb == "online" || verb == "offline") {
        Json ids = Json::array();
        // Reads to the end of the line, and the ids all go out in one message. They are not looked
        // up, so they may name residents the grid does not have.
        for (std::string id; in >> id;) ids.push_back({{"AgentID", id}});
        if (ids.empty()) return false;
        return with([&](SimTurn& turn) {
            turn.reply(verb == "online" ? "OnlineNotification" : "OfflineNotification", Json{{"AgentBlock", ids}}, true);
        });
    }
    if (verb == "notice") {
        // "groups notice GROUP NOTICE": AGENT is the group here.
        std::string notice;
        in >> notice;
        // The members are found among the simulator's agents, so no single agent is named. A group
        // or notice that is not found sends nothing, but does not change what with_agent returns.
        return sim.with_agent("", [&](SimTurn& turn) {
            GroupsGrid& g = grid_of(turn);
            const Group* group = find_group(g, agent);
            if (!group) return;
            for (const Notice& n : group->notices) {
                if (lower(n.id) != lower(notice)) continue;
                // Agents that have logged out or have no id yet are left out before membership is
                // asked. Each copy names its own receiver, so the message is built anew each time.
                for (auto& [ep, a] : turn.agents())
                    if (!a->logged_out && !a->agent_id.empty() && membership(g, a->agent_id, group->id))
                        turn.send_to(*a, ep, "ImprovedInstantMessage", notice_message(*group, n, a->agent_id, 32), true);
            }
        });
    }
    return false;
}

// Binds the word groups to control, with the text that describes its lines. A new verb needs a
// branch in control and a line here.
constexpr SimControl kSimControls[] = {
    {"groups", control,
     "groups road udp|eq              memberships travel as simulator messages or on the event queue\n"
     "groups dialog AGENT JSON        a script dialog {objectId, objectName, message, channel, buttons, ...}\n"
     "groups question AGENT JSON      a script permission question {taskId, itemId, objectName, objectOwner, questions}\n"
     "groups url AGENT JSON           a web page offer {objectId, objectName, ownerId, ownerIsGroup, message, url}\n"
     "groups teleport AGENT JSON      a script teleport request {objectName, region, position, lookAt, flags}\n"
     "groups card AGENT FROM          a calling card from FROM\n"
     "groups unfriend AGENT OTHER     the end of a friendship with OTHER\n"
     "groups online|offline AGENT ID...   presence notices about the ids\n"
     "groups notice GROUP NOTICE      the group's notice to every member online"},
};

}  // namespace

// Compares without regard to case and returns the agent ids in lower case, so a caller has to
// lower an id before looking for it in the set. An unknown group gives an empty set.
std::set<std::string> group_member_ids(SimTurn& turn, const std::string& group_id) {
    GroupsGrid& g = grid_of(turn);
    std::set<std::string> out;
    for (const auto& [agent, groups] : g.members)
        for (const auto& [id, m] : groups)
            if (lower(id) == lower(group_id)) out.insert(lower(agent));
    return out;
}

// Takes the instant messages that concern invitations and teleports. True means the message was
// dealt with here, even if nothing was sent; false leaves it to the caller.
bool answer_group_dialog(SimTurn& turn, const Json& msg) {
    const Json* block = first_instance(msg, "MessageBlock");
    // A missing dialog reads as 0, which matches none of the numbers below.
    const std::int64_t dialog = static_cast<std::int64_t>(number_field(block, "Dialog"));
    if (dialog == 35 || dialog == 36) {
        GroupsGrid& g = grid_of(turn);
        const std::string transaction = lower(text_field(block, "ID"));
        print("invitation dialog=" + std::to_string(dialog) + " group=" + text_field(block, "ToAgentID") + " id=" + transaction +
              " name=" + variable_field(block, "FromAgentName") + " message=" + variable_field(block, "Message"));
        auto it = g.invitations.find(transaction);
        // An unknown or already answered invitation, or one meant for another agent, changes
        // nothing, yet the message still counts as handled.
        if (it == g.invitations.end() || it->second.agent != turn.agent.agent_id) return true;
        // Copied first, because erasing the entry destroys what the iterator points to.
        const Invitation inv = it->second;
        // Both answers use up the invitation, so sending the acceptance again has no further
        // effect. Dialog 36, the refusal, ends here.
        g.invitations.erase(it);
        if (dialog == 36) return true;
        // The invitation stands in for open enrollment, so closed groups can be joined this way.
        // An existing membership is kept and gains the role.
        Membership& m = g.members[inv.agent][inv.group];
        // Everyone is implied by belonging and is not listed among the roles, so the nil id is not
        // added.
        if (inv.role != kNil) m.roles.insert(inv.role);
        send_group_data(turn, turn.agent, turn.from);
        return true;
    }
    if (dialog == 24 || dialog == 26) {
        // Teleport answers and requests reach the other resident as they are.
        asio::ip::udp::endpoint where;
        SimAgent* to = turn.find_agent(text_field(block, "ToAgentID"), &where);
        // An absent receiver or the sender itself gets nothing. Otherwise the dialog and ID are
        // kept, so the two sides can match request and answer, while the sender's id and name come
        // from the turn and not from the message.
        if (to && to != &turn.agent)
            turn.send_to(*to, where, "ImprovedInstantMessage",
                         instant_message(turn.agent.agent_id, to->agent_id, turn.name_of(turn.agent.agent_id), dialog,
                                         text_field(block, "ID"), variable_field(block, "Message"), ""),
                         true);
        return true;
    }
    return false;
}

// Offers the grid the handlers for simulator messages and the control lines; the two other slots
// stay empty.
GridPart groups_part() { return {kUdp, {}, kSimControls, {}}; }

}  // namespace zoph::grid
