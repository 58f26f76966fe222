// The groups room's simulator-message arms: script prompts (dialogs, permission requests, web
// pages, teleport requests), friends' presence and calling cards, and the agent's groups
// (memberships, join and leave answers, profiles, titles, notice lists).
#include <cmath>
#include <cstdio>

#include "bridge/arm.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/notices.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/dispatch/texts.hpp"
#include "bridge/groups/groups.hpp"
#include "bridge/names/names.hpp"
#include "bridge/reply_lists.hpp"
#include "bridge/reply_rows.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// Lives for the whole program so that instance_of can hand out a reference to it. It is an object
// rather than null, so field lookups on it simply find nothing.
const Json kNoInstance = Json::object();

// The result points into `message` or at the shared empty object, so it must not outlive the
// message. An absent block therefore reads like a block without fields, and callers need no null
// check.
const Json& instance_of(const Json& message, std::string_view block) {
    const Json* first = first_block(message, block);
    return first ? *first : kNoInstance;
}

// Strict on type: a missing field, a number 1 or the string "true" all read as false. A reply
// without its Success flag thus counts as a failure.
bool json_bool(const Json& instance, std::string_view field) {
    if (!instance.is_object()) return false;
    auto it = instance.find(field);
    return it != instance.end() && it->is_boolean() && it->get<bool>();
}

std::string or_default(std::string text, std::string_view fallback) {
    return is_blank(text) ? std::string(fallback) : text;
}

// Any block-list entry for the id, whatever its flags.
bool blocked(const CircuitState& state, std::string_view id) { return mute_lookup(state, id).first; }

// The common frame of a script prompt; `details` goes under `key`, ending unresolved.
Json script_prompt(std::string_view kind, std::string from_id, std::string from_name, std::string text,
                   std::int64_t channel, std::string_view key, Json details) {
    // Written after the caller's members, so a prompt starts unanswered even if `details` already
    // held these two keys.
    details["resolved"] = false;
    details["response"] = "";
    // The braces become a JSON object because every element is a pair starting with a string;
    // `key` needs the std::string conversion to keep that form. The channel is the caller's, and 0
    // where the prompt has no chat channel.
    return Json{{"kind", kind},      {"fromId", std::move(from_id)}, {"fromName", std::move(from_name)},
                {"text", std::move(text)}, {"type", "script"},   {"source", "script"},
                {"channel", channel},  {std::string(key), std::move(details)}};
}

Json vector_json(const std::array<double, 3>& v) {
    return Json{{"x", finite_or_null(v[0])}, {"y", finite_or_null(v[1])}, {"z", finite_or_null(v[2])}};
}

// Yields the word "null" where rounded_or_null has no number to give, so the coordinate text built
// from it keeps its three places.
std::string rounded_text(double v) {
    const Json r = rounded_or_null(v);
    return r.is_null() ? "null" : r.dump();
}

// For example 23.46 gives "23.5". Infinity and NaN are caught first because printf would write
// them as "inf" or "nan". A huge value needs more than 64 characters; snprintf then cuts the text
// short instead of overrunning the buffer.
std::string one_decimal_text(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// ---- script prompts ----

void arm_script_dialog(CircuitState& state, const Json& message, Effects& out) {
    const Json& data = instance_of(message, "Data");
    const std::string object_id = string_field(data, "ObjectID");
    const std::string owner_id = string_field(instance_of(message, "OwnerData"), "OwnerID");
    // A block on either the object or its owner drops the dialog, and it does so before anything
    // is appended, so not even a name lookup is started for it.
    if (blocked(state, object_id) || blocked(state, owner_id)) return;
    const std::string first = field_text(data, "FirstName");
    const std::string last = field_text(data, "LastName");
    const std::string text = field_text(data, "Message");
    const std::string object_name = or_default(field_text(data, "ObjectName"), "Object");
    // A group owner is recognised by the name alone: first name "" with last name "Builders" gives
    // true, "Ann" with "Builders" gives false, and two blank names also give false.
    const bool is_group = is_blank(first) && !is_blank(last);
    const std::int64_t channel = json_as_i64(field_value(message, "Data", "ChatChannel"));
    std::vector<std::string> buttons = dialog_buttons(block_instances(message, "Buttons"));
    // The marker counts only as the sole button. It is then removed, so the receiver gets an empty
    // button list with isTextBox set; next to a second button it would stay an ordinary label.
    const bool text_box = buttons.size() == 1 && buttons[0] == "!!llTextBox!!";
    if (text_box) buttons.clear();
    // A group's id is kept out of the display-name lookup, as are empty and nil ids. The lookup is
    // a follow-up task, so the event below does not wait for it and carries the name parts from
    // the message itself.
    if (!owner_id.empty() && !is_nil_id_text(owner_id) && !is_group) out.push_back(Effect::ResolveNames{{owner_id}});
    // The placeholder goes into the outer `text` alone; `message` in the details stays as
    // received, even when blank. A nil owner id is passed on as an empty string, so the receiver
    // has one form of "no owner" to test.
    out.push_back(Effect::emit(
        "event", script_prompt("script-dialog", object_id, object_name, or_default(text, "(no message)"), channel, "dialog",
                               {{"objectId", object_id},
                                {"objectName", object_name},
                                {"ownerId", is_nil_id_text(owner_id) ? std::string() : owner_id},
                                {"ownerName", full_name(first, last)},
                                {"isGroup", is_group},
                                {"message", text},
                                {"chatChannel", channel},
                                {"buttons", buttons},
                                {"isTextBox", text_box}})));
}

void arm_script_question(CircuitState& state, const Json& message, Effects& out) {
    const Json& data = instance_of(message, "Data");
    const std::string task_id = string_field(data, "TaskID");
    const std::string item_id = string_field(data, "ItemID");
    // Both ids go out in the details to identify the asking script, so a question lacking either
    // is dropped. The block check covers the object alone, since the owner is read here as text
    // and not as an id.
    if (task_id.empty() || item_id.empty() || blocked(state, task_id)) return;
    const std::string object_name = or_default(field_text(data, "ObjectName"), "Object");
    // The cast keeps the low 32 bits, so a mask that was decoded as the signed value -1 becomes
    // 4294967295, with all 32 permission bits set, and not a negative number.
    const auto mask = static_cast<std::uint32_t>(json_as_i64(field_value(message, "Data", "Questions")));
    const ScriptPermissionLines lines = script_permission_lines(mask);
    std::string text = "Permission request";
    // Two lines A and B give "Permission request: A; B"; a mask that yields no lines leaves the
    // bare "Permission request".
    for (std::size_t i = 0; i < lines.lines.size(); ++i) text += (i == 0 ? ": " : "; ") + lines.lines[i];
    out.push_back(Effect::emit("event", script_prompt("script-permission", task_id, object_name, text, 0, "permission",
                                                      {{"taskId", task_id},
                                                       {"itemId", item_id},
                                                       {"objectName", object_name},
                                                       {"objectOwner", field_text(data, "ObjectOwner")},
                                                       {"questions", mask},
                                                       {"lines", lines.lines},
                                                       {"hasCaution", lines.caution}})));
}

void arm_load_url(CircuitState& state, const Json& message, Effects& out) {
    const Json& data = instance_of(message, "Data");
    const std::string url = field_text(data, "URL");
    // A prompt to open a page is pointless without an address, so this comes before the block
    // check and the name lookup.
    if (is_blank(url)) return;
    const std::string owner_id = string_field(data, "OwnerID");
    const std::string object_id = string_field(data, "ObjectID");
    if (blocked(state, object_id) || blocked(state, owner_id)) return;
    const std::string object_name = or_default(field_text(data, "ObjectName"), "Object");
    const std::string text = field_text(data, "Message");
    if (!owner_id.empty() && !is_nil_id_text(owner_id)) out.push_back(Effect::ResolveNames{{owner_id}});
    // Uses what the cache holds at this moment. The lookup requested just above cannot have
    // finished yet, so an owner not seen before goes out with an empty ownerName. The pointer
    // refers to a cached entry and is read at once, not kept.
    const std::string* owner_name = cached_name(state, owner_id);
    // A blank message is replaced in the visible text by a question naming the address, while the
    // details keep the message as sent. The inner `type` tells this prompt from the others that
    // share the kind "interactive-prompt"; the outer one is "script" for all of them.
    out.push_back(Effect::emit(
        "event", script_prompt("interactive-prompt", object_id, object_name, is_blank(text) ? "Open " + url + "?" : text,
                               0, "prompt",
                               {{"type", "load-url"},
                                {"objectName", object_name},
                                {"ownerId", owner_id},
                                {"ownerName", owner_name ? *owner_name : std::string()},
                                {"ownerIsGroup", json_bool(data, "OwnerIsGroup")},
                                {"message", text},
                                {"url", url}})));
}

// No block check takes place here: the arm reads no object or owner id from the message, which is
// also why the prompt's fromId is empty.
void arm_script_teleport_request(CircuitState&, const Json& message, Effects& out) {
    const Json& data = instance_of(message, "Data");
    const std::string object_name = or_default(field_text(data, "ObjectName"), "Object");
    const std::string region = or_default(field_text(data, "SimName"), "Region");
    const auto position = json_as_vector3(field_value(message, "Data", "SimPosition"));
    const auto look_at = json_as_vector3(field_value(message, "Data", "LookAt"));
    const std::int64_t flags = json_as_i64(field_value(message, "Options", "Flags"));
    // Display text only, with the height given to one decimal, so a height of 23.46 reads "23.5".
    // Code that needs the coordinates should use `position` in the details, which does not pass
    // through this formatting.
    const std::string text = region + " (" + rounded_text(position[0]) + ", " + rounded_text(position[1]) + ", " +
                             one_decimal_text(position[2]) + ")";
    out.push_back(Effect::emit("event", script_prompt("interactive-prompt", "", object_name, text, 0, "prompt",
                                                      {{"type", "script-teleport"},
                                                       {"objectName", object_name},
                                                       {"regionName", region},
                                                       {"position", vector_json(position)},
                                                       {"lookAt", vector_json(look_at)},
                                                       {"flags", flags}})));
}

// ---- presence and friendship ----

void buddy_presence(const Json& message, bool online, Effects& out) {
    // Presence is passed on without touching the session state. The one flag picks both the event
    // name and the `online` member, so the two cannot disagree; a message with no ids emits
    // nothing.
    std::vector<std::string> ids = agent_block_ids(block_instances(message, "AgentBlock"));
    if (ids.empty()) return;
    out.push_back(Effect::emit(online ? "buddy-online" : "buddy-offline", Json{{"ids", ids}, {"online", online}}));
}

void arm_online_notification(CircuitState&, const Json& message, Effects& out) { buddy_presence(message, true, out); }
void arm_offline_notification(CircuitState&, const Json& message, Effects& out) { buddy_presence(message, false, out); }

void arm_terminate_friendship(CircuitState&, const Json& message, Effects& out) {
    const std::string other = string_field(instance_of(message, "ExBlock"), "OtherID");
    // A nil id names no friend to remove, so no event goes out.
    if (is_nil_id_text(other)) return;
    out.push_back(Effect::emit("buddy-removed", Json{{"id", other}}));
}

// The message's contents are not read: the answer becomes a fixed chat line that does not say who
// accepted. The decline arm below works the same way.
void arm_accept_calling_card(CircuitState&, const Json&, Effects& out) {
    out.push_back(system_chat_effect("Your friendship offer was accepted."));
}

void arm_decline_calling_card(CircuitState&, const Json&, Effects& out) {
    out.push_back(system_chat_effect("Your friendship offer was declined."));
}

void arm_offer_calling_card(CircuitState& state, const Json& message, Effects& out) {
    const std::string from = string_field(instance_of(message, "AgentData"), "AgentID");
    const Json& block = instance_of(message, "AgentBlock");
    const std::string transaction = string_field(block, "TransactionID");
    // The transaction id is what the prompt passes on to identify this offer, so an offer with a
    // nil one is dropped before the block check and the name lookup.
    if (is_nil_id_text(transaction)) return;
    // Looser than blocked(): an entry whose lowest flag bit is set lets the card through. Flags 0
    // or 2 drop the offer, flags 1 or 3 do not, and neither does an id without an entry.
    if (auto [found, flags] = mute_lookup(state, from); found && (flags & 1u) == 0) return;
    if (!is_nil_id_text(from)) out.push_back(Effect::ResolveNames{{from}});
    // The name is fixed when the event is built. If the cache has none, the text reads "Someone
    // offered a friendship card.", and the lookup started above does not change this event.
    const std::string* cached = cached_name(state, from);
    const std::string name = cached ? *cached : std::string("Someone");
    // Built by hand instead of through script_prompt, so it has to set `resolved` and `response`
    // itself. A change to the common frame there must be repeated here to keep the prompts alike.
    out.push_back(Effect::emit("event", Json{{"kind", "interactive-prompt"},
                                             {"fromId", from},
                                             {"fromName", name},
                                             {"text", name + " offered a friendship card."},
                                             {"type", "script"},
                                             {"source", "script"},
                                             {"channel", 0},
                                             {"prompt",
                                              {{"type", "calling-card"},
                                               {"sourceId", from},
                                               {"destId", string_field(block, "DestID")},
                                               {"transactionId", transaction},
                                               {"fromName", name},
                                               {"resolved", false},
                                               {"response", ""}}}}));
}

// ---- groups ----

void arm_agent_group_data_update(CircuitState& state, const Json& message, Effects& out) {
    // Checked before the state is touched, so that another agent's memberships cannot end up in
    // this session's group list.
    if (for_another_agent(json_member(instance_of(message, "AgentData"), "AgentID"), state.agent_id, "AgentGroupDataUpdate"))
        return;
    std::vector<Json> rows;
    for (Json& row : group_membership_rows(message)) rows.push_back(std::move(row));
    // The update has to run first, because group_list then reads the new rows from the state. When
    // it returns false, no list is built and nothing is emitted.
    if (update_group_powers(state, std::move(rows))) emit_group_list_if_changed(state, group_list(state), out);
}

void arm_agent_drop_group(CircuitState& state, const Json& message, Effects& out) {
    const Json& agent = instance_of(message, "AgentData");
    if (for_another_agent(json_member(agent, "AgentID"), state.agent_id, "AgentDropGroup")) return;
    const std::string group = string_field(agent, "GroupID");
    if (is_nil_id_text(group)) return;
    // Same order as in the update arm: the group leaves the state first, so the list built
    // afterwards no longer contains it.
    if (remove_group(state, group)) emit_group_list_if_changed(state, group_list(state), out);
}

void group_action(CircuitState& state, const Json& message, std::string_view action, Effects& out) {
    // The action also selects the message name given to the check: "join" means JoinGroupReply and
    // any other value LeaveGroupReply, so a third action would need its own case here.
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id,
                          action == "join" ? "JoinGroupReply" : "LeaveGroupReply"))
        return;
    const Json& data = instance_of(message, "GroupData");
    const bool success = json_bool(data, "Success");
    // Failures are reported too, with success false, so that whoever asked to join or leave gets
    // an answer either way.
    out.push_back(Effect::emit("group-action",
                               Json{{"groupId", string_field(data, "GroupID")}, {"action", action}, {"success", success}}));
    // This arm does not change the stored groups itself; after a success it asks the simulator for
    // the agent's data again. The request names the agent, so it is left out while agent_id is
    // empty. Being appended second, it is sent after the event has gone out.
    if (success && !state.agent_id.empty())
        out.push_back(Effect::send("AgentDataUpdateRequest",
                                   Json{{"AgentData", Json::array({{{"AgentID", state.agent_id},
                                                                    {"SessionID", state.session_id}}})}}));
}

void arm_join_group_reply(CircuitState& state, const Json& message, Effects& out) { group_action(state, message, "join", out); }
void arm_leave_group_reply(CircuitState& state, const Json& message, Effects& out) { group_action(state, message, "leave", out); }

void arm_group_profile_reply(CircuitState& state, const Json& message, Effects& out) {
    if (!for_own_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "GroupProfileReply")) return;
    const Json& d = instance_of(message, "GroupData");
    const std::string group = string_field(d, "GroupID");
    if (is_nil_id_text(group)) return;
    // Accepted only against a request noted by note_profile_request, with the id brought into the
    // same form on both sides. Without a match the reply is noted as unasked and the arm ends with
    // no event.
    if (!state.groups.profile_requests.take(id_as_sent(group), state.dispatch_ms))
        return note_unasked_reply("GroupProfileReply");
    auto integer = [&](std::string_view field) { return json_as_i64(field_value(message, "GroupData", field)); };
    // The powers mask is passed on as text, since a 64-bit mask above 2^53 would lose bits in a
    // reader that keeps numbers as doubles. Missing flags read as false.
    out.push_back(Effect::emit("group-profile", Json{{"groupId", group},
                                                     {"name", field_text(d, "Name")},
                                                     {"charter", field_text(d, "Charter")},
                                                     {"showInList", json_bool(d, "ShowInList")},
                                                     {"memberTitle", field_text(d, "MemberTitle")},
                                                     {"powersMask", string_field(d, "PowersMask")},
                                                     {"insigniaId", string_field(d, "InsigniaID")},
                                                     {"founderId", string_field(d, "FounderID")},
                                                     {"membershipFee", integer("MembershipFee")},
                                                     {"openEnrollment", json_bool(d, "OpenEnrollment")},
                                                     {"money", integer("Money")},
                                                     {"memberCount", integer("GroupMembershipCount")},
                                                     {"rolesCount", integer("GroupRolesCount")},
                                                     {"allowPublish", json_bool(d, "AllowPublish")},
                                                     {"maturePublish", json_bool(d, "MaturePublish")}}));
}

void arm_group_titles_reply(CircuitState& state, const Json& message, Effects& out) {
    const Json& agent = instance_of(message, "AgentData");
    if (!for_own_agent(json_member(agent, "AgentID"), state.agent_id, "GroupTitlesReply")) return;
    const std::string group = string_field(agent, "GroupID");
    if (is_nil_id_text(group)) return;
    // The order must be request id, then group id, as note_titles_request stores them. Both have
    // to match, so a reply with the right group but another request's id is refused.
    const std::pair<std::string, std::string> asked{id_as_sent(string_field(agent, "RequestID")), id_as_sent(group)};
    if (!state.groups.title_requests.take(asked, state.dispatch_ms)) return note_unasked_reply("GroupTitlesReply");
    Json titles = group_title_rows(block_instances(message, "GroupData"));
    sort_group_titles(titles);
    // Both ids go out as they were received, not in the form used for the lookup, and the titles
    // are sorted before they are moved into the event.
    out.push_back(Effect::emit("group-titles", Json{{"groupId", group},
                                                    {"requestId", string_field(agent, "RequestID")},
                                                    {"titles", std::move(titles)}}));
}

void arm_group_notices_list_reply(CircuitState& state, const Json& message, Effects& out) {
    const Json& agent = instance_of(message, "AgentData");
    if (!for_own_agent(json_member(agent, "AgentID"), state.agent_id, "GroupNoticesListReply")) return;
    const std::string group = string_field(agent, "GroupID");
    if (is_nil_id_text(group)) return;
    // Uses find where the profile and title arms use take, because the entry must stay for later
    // datagrams of the same list. `asked` points into the groups state, so nothing may add or drop
    // requests while it is in use.
    auto* asked = state.groups.notices_requests.find(id_as_sent(group), state.dispatch_ms);
    if (!asked) return note_unasked_reply("GroupNoticesListReply");
    // A long list comes in several datagrams: each notice is taken once, and a datagram that
    // brings none after the first is no part of the answer.
    Json notices = Json::array();
    // Datagrams holding n1, n2 and then n2, n3 produce events with [n1, n2] and [n3]. An event
    // thus carries just the new notices, and the receiver has to add them up. The id must be a
    // string: get would throw on another type and end the arm.
    for (Json& row : group_notice_rows(message))
        if (asked->take_row(row["id"].get<std::string>())) notices.push_back(std::move(row));
    // Read before the flag is set, as otherwise no datagram would ever count as the first. A first
    // one without notices still emits an empty list, which tells the asker that the group has
    // none; a later one with nothing new is noted as unasked.
    const bool first = !asked->answered;
    asked->answered = true;
    if (notices.empty() && !first) return note_unasked_reply("GroupNoticesListReply");
    // The group id goes out in lower case here, whereas the profile and title events keep it as
    // received, so a receiver matching across these events should ignore case.
    out.push_back(Effect::emit("group-notices", Json{{"groupId", ascii_lower(group)}, {"notices", std::move(notices)}}));
}

// Ties simulator message names to their arms. The arms have one common signature, so those that
// need no state still take it. A new arm has no effect until it has a row here.
constexpr ArmEntry kArms[] = {
    {"ScriptDialog", arm_script_dialog},
    {"ScriptQuestion", arm_script_question},
    {"LoadURL", arm_load_url},
    {"ScriptTeleportRequest", arm_script_teleport_request},
    {"OnlineNotification", arm_online_notification},
    {"OfflineNotification", arm_offline_notification},
    {"TerminateFriendship", arm_terminate_friendship},
    {"AcceptCallingCard", arm_accept_calling_card},
    {"DeclineCallingCard", arm_decline_calling_card},
    {"OfferCallingCard", arm_offer_calling_card},
    {"AgentGroupDataUpdate", arm_agent_group_data_update},
    {"AgentDropGroup", arm_agent_drop_group},
    {"JoinGroupReply", arm_join_group_reply},
    {"LeaveGroupReply", arm_leave_group_reply},
    {"GroupProfileReply", arm_group_profile_reply},
    {"GroupTitlesReply", arm_group_titles_reply},
    {"GroupNoticesListReply", arm_group_notices_list_reply},
};

}  // namespace

// The span owns nothing; it stays valid because kArms has static storage, so the caller may keep
// it.
std::span<const ArmEntry> groups_arms() { return kArms; }

}  // namespace zoph
