// Commands of groups, group invitations and notices, friendship and teleport offers, and the
// answers to script prompts. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/groups.hpp"

#include <limits>
#include <string>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/groups/groups.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "commands/chat.hpp"
#include "core/events.hpp"
#include "diaglog.hpp"

namespace zoph::commands {

namespace {

// Builds the AgentData block that the JSON messages here start with: the two session ids plus any
// fields in `more`, wrapped in a one-element array. A key in `more` that repeats AgentID or
// SessionID replaces it, so callers pass other names, such as GroupID.
Json agent_data(const SessionIdentity& s, Json more = Json::object()) {
    Json block{{"AgentID", s.agent_id}, {"SessionID", s.session_id}};
    for (auto& [key, value] : more.items()) block[key] = std::move(value);
    return Json::array({std::move(block)});
}

// Wraps a single block instance in an array, since a message's blocks are handed over as lists of
// instances even when there is just one.
Json one(Json instance) { return Json::array({std::move(instance)}); }

// The session is taken by reference and used inside a coroutine, so the caller has to keep it
// alive until the send is done. The bodies here do so by awaiting at once while their own `s` is
// in scope.
boost::asio::awaitable<void> send(const SessionIdentity& s, std::string name, Json blocks) {
    co_await s.circuit->send_message(std::move(name), std::move(blocks), true);
}

// True for the two ways the page can name nothing: an empty text and the nil id. Other texts pass,
// including ones that are not ids at all.
bool empty_or_nil_text(const std::string& id) { return id.empty() || id == kNilId; }

// The grid's integer fields are signed 32-bit: a channel outside that range would reach the
// grid as another channel (4294967296 as 0, public chat), so it is refused.
std::int64_t s32_arg(const Args& args, std::string_view key) {
    // Reads the full 64 bits first so that the range can be checked before anything is narrowed:
    // 2147483647 passes, 2147483648 throws.
    const std::int64_t v = args.integer(key);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw ArgError("invalid args `" + std::string(key) + "` for command `" + args.command() +
                       "`: invalid value: integer `" + std::to_string(v) + "`, expected i32");
    return v;
}

// The low 32 bits, as the signed field carries them.
std::int64_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// One group id argument sent in a block of its own message: join and leave.
boost::asio::awaitable<CommandResult> group_data_request(Args args, const char* message) {
    // Arguments are read before the session lookup, so a malformed call is answered with the
    // invalid-arguments text even when nobody is logged in.
    const std::string group_id = args.text("groupId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    Json blocks = Json{{"AgentData", agent_data(*s.session)}, {"GroupData", one({{"GroupID", group_id}})}};
    co_await send(*s.session, message, std::move(blocks));
    co_return Json{{"ok", true}};
}

// A notice list or one notice: refused for the empty and the nil id.
// `note`, when given, remembers the request so that its reply is taken.
boost::asio::awaitable<CommandResult> notice_request(Args args, const char* key, const char* message,
                                                     const char* field, const char* refusal,
                                                     void (*note)(GroupsState&, std::string_view, std::uint64_t) = nullptr) {
    // The caller supplies both names of the id: `key` in the page's arguments and `field` in the
    // message's Data block.
    const std::string id = args.text(key);
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Checked after the session, so a call with neither a session nor an id is answered with the
    // session error.
    if (empty_or_nil_text(id)) co_return CommandResult::fail(refusal);
    // The request is noted before it is sent. In the other order a quick reply could arrive while
    // nothing is remembered for it.
    if (note) s.session->circuit->with_state([&](CircuitState& state) { note(state.groups, id, unix_clock_ms()); });
    Json blocks = Json{{"AgentData", agent_data(*s.session)}, {"Data", one({{field, id}})}};
    co_await send(*s.session, message, std::move(blocks));
    co_return Json{{"ok", true}};
}

}  // namespace

// ---- friendship and teleport offers ----

boost::asio::awaitable<CommandResult> sl_offer_friendship(Args args) {
    const std::string to = args.text("toId");
    std::string message = args.text("message");
    // Just an empty message gets the default wording; a text of spaces goes out as the page gave
    // it.
    if (message.empty()) message = "Will you be my friend?";
    // No session check is made in this body: the app state goes straight to send_instant_message,
    // and its result is the answer. The nullopt stands where the decline of a teleport offer
    // passes its lure id.
    co_return co_await send_instant_message(args.app(), 38, to, std::move(message), std::nullopt, false);
}

boost::asio::awaitable<CommandResult> sl_send_teleport_request(Args args) {
    const std::string to = args.text("toId");
    const std::string message = args.text("message");
    co_return co_await send_instant_message(args.app(), 26, to, message, std::nullopt, false);
}

// Declining goes out as an instant message to the one who made the offer, with an empty text; the
// lure id says which offer is meant.
boost::asio::awaitable<CommandResult> sl_decline_teleport_offer(Args args) {
    const std::string to = args.text("toId");
    // An empty lure id becomes the nil id, so the id field is always filled.
    std::string lure = args.text("lureId");
    if (lure.empty()) lure = std::string(kNilId);
    co_return co_await send_instant_message(args.app(), 24, to, "", std::move(lure), false);
}

// Unlike its neighbours this offer is no instant message: it builds a StartLure message itself and
// so has to look up the session itself.
boost::asio::awaitable<CommandResult> sl_send_teleport_offer(Args args) {
    std::string to = args.text("toId");
    const std::string message = args.text("message");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // An empty target is sent as the nil id rather than refused.
    if (to.empty()) to = std::string(kNilId);
    // Info.Message holds 255 bytes: the text is cut to 254 on a character boundary so that its
    // terminating zero byte always fits.
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
                       {"Info", one({{"LureType", 0}, {"Message", variable_text_field(message, 1)}})},
                       {"TargetData", one({{"TargetID", std::move(to)}})}};
    co_await send(*s.session, "StartLure", std::move(blocks));
    co_return Json{{"ok", true}};
}

// ---- script prompts ----

boost::asio::awaitable<CommandResult> sl_reply_script_dialog(Args args) {
    const std::string object_id = args.text("objectId");
    // The channel is refused when out of range, while the button index below is narrowed instead.
    // A bad channel throws here, before the session is looked up or anything is built.
    const std::int64_t channel = s32_arg(args, "chatChannel");
    const std::int64_t index = args.integer("buttonIndex");
    const std::string label = args.text("buttonLabel");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // low32 keeps the index within the signed field: 3 stays 3, and 4294967295 goes out as -1. The
    // label is cut to its field in the same way as the text of a teleport offer.
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
                       {"Data", one({{"ObjectID", object_id},
                                     {"ChatChannel", channel},
                                     {"ButtonIndex", low32(index)},
                                     {"ButtonLabel", variable_text_field(label, 1)}})}};
    co_await send(*s.session, "ScriptDialogReply", std::move(blocks));
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_reply_script_permission(Args args) {
    const std::string task_id = args.text("taskId");
    const std::string item_id = args.text("itemId");
    // Read as a 64-bit integer because the page may write the value unsigned, above the signed
    // 32-bit maximum.
    const std::int64_t questions = args.integer("questions");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // low32 keeps the bit pattern and changes just the sign reading: 2147483648 goes out as
    // -2147483648, which has the same 32 bits.
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
                       {"Data", one({{"TaskID", task_id}, {"ItemID", item_id}, {"Questions", low32(questions)}})}};
    co_await send(*s.session, "ScriptAnswerYes", std::move(blocks));
    co_return Json{{"ok", true}};
}

// ---- groups ----

boost::asio::awaitable<CommandResult> sl_group_invite(Args args) {
    const std::string group_id = args.text("groupId");
    const std::vector<std::string> invitees = args.text_list("inviteeIds");
    // The role is optional; one that is absent or blank is replaced by the nil id below, and the
    // same role applies to every invitee of the call.
    const std::optional<std::string> role_arg = args.opt_text("roleId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    if (empty_or_nil_text(group_id)) co_return CommandResult::fail("No group");
    const std::string role = role_arg && !is_blank(*role_arg) ? *role_arg : std::string(kNilId);
    Json rows = Json::array();
    // Empty and nil ids are skipped without an error. Duplicates are kept, so an id listed twice
    // is sent and counted twice.
    for (const std::string& id : invitees)
        if (!empty_or_nil_text(id)) rows.push_back({{"InviteeID", id}, {"RoleID", role}});
    // Checked after the filtering, so a list holding nothing but empty or nil ids is refused just
    // like an empty list.
    if (rows.empty()) co_return CommandResult::fail("No invitees");
    // One message carries at most 255 invitees; the rest follow in further messages, so that
    // every invitee counted in the answer was sent.
    for (std::size_t start = 0; start < rows.size(); start += kInviteesPerMessage) {
        // With 600 rows the loop starts at 0, 255 and 510 and sends chunks of 255, 255 and 90.
        // Rows are copied, not moved, so `rows` keeps its size for the loop condition and for the
        // answer.
        Json chunk = Json::array();
        for (std::size_t i = start; i < rows.size() && i < start + kInviteesPerMessage; ++i) chunk.push_back(rows[i]);
        // Each message has to stand alone, so the agent and group blocks are built again for every
        // chunk.
        Json blocks = Json{{"AgentData", agent_data(*s.session)},
                           {"GroupData", one({{"GroupID", group_id}})},
                           {"InviteData", std::move(chunk)}};
        co_await send(*s.session, "InviteGroupRequest", std::move(blocks));
    }
    // The count is of the rows sent, after filtering: five ids with one of them empty give 4. It
    // does not tell how many invitations the grid accepted.
    co_return Json{{"ok", true}, {"invited", rows.size()}};
}

boost::asio::awaitable<CommandResult> sl_group_invitation_respond(Args args) {
    const std::string group_arg = args.text("groupId");
    const std::string transaction_arg = args.text("transactionId");
    const bool accept = args.flag("accept");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Both ids are parsed because this message carries them as bytes, not as text. The group is
    // checked first, so its error wins when both are bad.
    auto group = parse_required_id(group_arg, "group");
    if (!group) co_return CommandResult::fail(group.error);
    auto transaction = parse_required_id(transaction_arg, "invitation");
    if (!transaction) co_return CommandResult::fail(transaction.error);
    // When the circuit knows no position yet, the zero position is sent instead of holding the
    // answer back.
    const Vec3d at = s.session->circuit->known_agent_position().value_or(Vec3d{0.0, 0.0, 0.0});
    // This answer is built as a typed outgoing message rather than as JSON blocks, and it is
    // addressed to the group, not to the person who invited.
    outgoing::ImprovedInstantMessage answer;
    answer.agent = outgoing::AgentData::of(s.session->agent_id, s.session->session_id);
    answer.to_agent_id = uuid_bytes(*group);
    answer.position = {at.x, at.y, at.z};
    // The dialog number alone carries the choice: 35 accepts, 36 declines. The name and message
    // below are fixed texts, the same either way.
    answer.dialog = accept ? 35 : 36;
    // The transaction id from the invitation goes back in the id field, tying this answer to that
    // invitation.
    answer.id = uuid_bytes(*transaction);
    answer.from_agent_name = "name";
    answer.message = "message";
    const outgoing::Message message = std::move(answer);
    // Handed to the circuit without a co_await, unlike the other sends here; "sent" in the answer
    // means this hand-over and not the grid's consent.
    s.session->circuit->send_message_now(message, true);
    co_return Json{{"ok", true}, {"sent", true}};
}

boost::asio::awaitable<CommandResult> sl_group_join(Args args) {
    co_return co_await group_data_request(std::move(args), "JoinGroupRequest");
}

boost::asio::awaitable<CommandResult> sl_group_leave(Args args) {
    co_return co_await group_data_request(std::move(args), "LeaveGroupRequest");
}

boost::asio::awaitable<CommandResult> sl_group_activate(Args args) {
    std::string group_id = args.text("groupId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // An empty id becomes the nil id, which names no group, so the page can ask for no active
    // group with an empty text.
    if (group_id.empty()) group_id = std::string(kNilId);
    diaglog_write(kCoreLogTag, "ActivateGroup -> " + group_id);
    // The group id belongs inside AgentData for this message, not in a GroupData block as for
    // joining and leaving.
    Json blocks = Json{{"AgentData", agent_data(*s.session, {{"GroupID", group_id}})}};
    co_await send(*s.session, "ActivateGroup", std::move(blocks));
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_group_save_title(Args args) {
    const std::string group_id = args.text("groupId");
    const std::string role_id = args.text("roleId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    if (empty_or_nil_text(group_id)) co_return CommandResult::fail("No group for title");
    // The role id is passed on as the page gave it; just the group is checked for being empty or
    // nil.
    Json blocks = Json{{"AgentData", agent_data(*s.session, {{"GroupID", group_id}, {"TitleRoleID", role_id}})}};
    co_await send(*s.session, "GroupTitleUpdate", std::move(blocks));
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_group_request_titles(Args args) {
    const std::string group_id = args.text("groupId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // One fresh id serves both the note in the circuit's state and the message, so the two must
    // stay the same value. The note comes before the send, so that the reply finds it.
    const std::string request_id = new_unique_id();
    s.session->circuit->with_state(
        [&](CircuitState& state) { note_titles_request(state.groups, request_id, group_id, unix_clock_ms()); });
    Json blocks = Json{{"AgentData", agent_data(*s.session, {{"GroupID", group_id}, {"RequestID", request_id}})}};
    co_await send(*s.session, "GroupTitlesRequest", std::move(blocks));
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_group_notices_request(Args args) {
    co_return co_await notice_request(std::move(args), "groupId", "GroupNoticesListRequest", "GroupID", "No group",
                                      note_notices_request);
}

// Passes no `note`, so asking for one notice leaves no record in the groups state, unlike asking
// for the list.
boost::asio::awaitable<CommandResult> sl_group_notice_request(Args args) {
    co_return co_await notice_request(std::move(args), "noticeId", "GroupNoticeRequest", "GroupNoticeID", "No notice");
}

std::span<const CommandEntry> groups_commands() {
    // The returned span points into this array, so it has to be static: a plain local array would
    // be gone once the function returns. A new command needs a row here to be reachable by its
    // name.
    static constexpr CommandEntry kRows[] = {
        async_command("sl_offer_friendship", sl_offer_friendship),
        async_command("sl_send_teleport_request", sl_send_teleport_request),
        async_command("sl_send_teleport_offer", sl_send_teleport_offer),
        async_command("sl_decline_teleport_offer", sl_decline_teleport_offer),
        async_command("sl_reply_script_dialog", sl_reply_script_dialog),
        async_command("sl_reply_script_permission", sl_reply_script_permission),
        async_command("sl_group_invite", sl_group_invite),
        async_command("sl_group_invitation_respond", sl_group_invitation_respond),
        async_command("sl_group_join", sl_group_join),
        async_command("sl_group_leave", sl_group_leave),
        async_command("sl_group_activate", sl_group_activate),
        async_command("sl_group_save_title", sl_group_save_title),
        async_command("sl_group_request_titles", sl_group_request_titles),
        async_command("sl_group_notices_request", sl_group_notices_request),
        async_command("sl_group_notice_request", sl_group_notice_request),
    };
    return kRows;
}

}  // namespace zoph::commands
