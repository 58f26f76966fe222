/*
 * Turns one incoming instant message into effects appended to a list: chat lines, events for the
 * interface, name lookups and, after an accepted friendship, an outgoing request. The message is
 * first copied into an Intake and filtered, then its display name is settled, and the Dialog
 * number picks the handler last, since handlers use that name without settling it themselves.
 * Handlers share the circuit state, which holds the mute list, the name cache, group membership
 * and the echo keys that hold back repeated lines and prompts.
 */
#include "bridge/chat/im_dispatch.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "bridge/circuit/circuit.hpp"
#include "bridge/chat/chat_arms.hpp"
#include "bridge/chat/im_bucket.hpp"
#include "bridge/names/names.hpp"
#include "bridge/dispatch/notices.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/util.hpp"
#include "core/events.hpp"

namespace zoph {

namespace {

// What every dialog reads of the message.
struct Intake {
    std::string sender;
    std::string recipient;
    // Set when FromGroup is non-zero. The message then counts as session traffic whatever its
    // dialog, and the recipient check is skipped.
    bool from_group = false;
    std::int64_t dialog = 0;
    // The ID field, whose meaning depends on the dialog: a session for chat, a transaction for
    // offers, the lure for teleports, the object for object messages and the notice for group
    // notices.
    std::string id_text;
    // Zero lets conversation_line mark the sender as online.
    std::int64_t offline = 0;
    // The name as the message spells it. For invitations and object messages it names the group or
    // the object, while sender holds the id of the group or of the object's owner.
    std::string sender_name;
    std::string text;
    // BinaryBucket read as text, used for session titles and teleport locations. The binary
    // layouts are read from the raw bytes in dispatch_instant_message instead.
    std::string bucket_text;
    std::string display_name;  // settled before routing
};

bool one_of(std::int64_t v, std::initializer_list<std::int64_t> values) {
    for (auto x : values)
        if (v == x) return true;
    return false;
}

// Takes the first instance of each block and leaves display_name empty, because settling it needs
// the circuit state.
Intake read_intake(const MessageView& message) {
    Intake in;
    const InstanceView a = message.block("AgentData").first();
    const InstanceView b = message.block("MessageBlock").first();
    in.sender = string_field(a, "AgentID");
    in.recipient = string_field(b, "ToAgentID");
    in.from_group = b.integer("FromGroup").value_or(0) != 0;
    in.dialog = int_field(b, "Dialog");
    in.id_text = string_field(b, "ID");
    in.offline = int_field(b, "Offline");
    in.sender_name = field_text(b, "FromAgentName");
    in.text = field_text(b, "Message");
    in.bucket_text = field_text(b, "BinaryBucket");
    return in;
}

// Blocked with chat hidden: an entry whose flags have bit 0 clear.
bool muted_chat(const CircuitState& state, std::string_view id) {
    // An entry with flags 0 hides chat; one with flags 1 is found too, but its set bit 0 lets chat
    // through.
    auto [found, flags] = mute_lookup(state, id);
    return found && (flags & 1u) == 0;
}

// The order of the tests matters: an answer to an offer skips the mute tests but must still pass
// the sender and recipient tests above them.
bool dropped(const CircuitState& state, const Intake& in) {
    if (in.sender.empty()) return true;
    // The agent's own messages coming back are dropped, except the notice dialogs 32 and 37, so a
    // notice the agent sent itself is still shown.
    if (!one_of(in.dialog, {32, 37}) && same_id(in.sender, state.agent_id)) return true;
    // Session dialogs and group messages are exempt, so they pass whatever recipient they name.
    if (!one_of(in.dialog, {15, 16, 17}) && !in.from_group &&
        for_another_agent_id(in.recipient, state.agent_id, "ImprovedInstantMessage"))
        return true;
    if (one_of(in.dialog, {5, 6, 23, 24, 39, 40})) return false;  // answers are never muted
    if (muted_chat(state, in.sender)) return true;
    // Here id_text is the object. Unlike muted_chat, being on the list is enough, whatever the
    // flags of the entry say.
    if (one_of(in.dialog, {19, 31}) && mute_lookup(state, in.id_text).first) return true;
    // In session traffic a muted session or group silences its lines even when the person speaking
    // is not muted.
    if ((one_of(in.dialog, {15, 16, 17}) || in.from_group) && muted_chat(state, in.id_text)) return true;
    return false;
}

// Whether a notice's sender is a resident: not when its bucket names no group or the sender.
bool notice_sender_is_resident(const Intake& in, const std::optional<GroupNoticeBucket>& bucket) {
    // A missing bucket counts as a resident sender, so a notice too short to read still takes its
    // name from the name cache.
    return !(bucket && (is_nil_id_text(bucket->group_id) || same_id(bucket->group_id, in.sender)));
}

// A nil id becomes an empty string, so callers need to test for emptiness only.
std::string session_id_of(const Intake& in) {
    return !in.id_text.empty() && !same_id(in.id_text, kNilId) ? in.id_text : std::string();
}

std::string with_name(std::string_view pattern_before, std::string_view name, std::string_view pattern_after) {
    std::string s(pattern_before);
    s += name;
    s += pattern_after;
    return s;
}

// The fields shared by prompts and group notices. Each caller adds its own "prompt" object or
// group fields before emitting.
Json prompt_frame(const Intake& in, std::string_view kind, std::string_view text, std::string_view type) {
    return Json{{"kind", kind},      {"fromId", in.sender}, {"fromName", in.display_name}, {"text", text},
                {"type", type},      {"source", "system"}, {"channel", 0}};
}

// ---- conversation traffic ----

void conversation_line(Effects& out, CircuitState& state, const Intake& in) {
    // Unrecognised dialogs end up here as well, so one that carries no text leaves no trace.
    if (is_blank(in.text)) return;
    const std::string session_id = session_id_of(in);
    // FromGroup settles it alone. Dialogs 15, 16 and 17 count as session lines unless the state
    // knows the session as one-to-one with this sender, in which case the line joins the private
    // conversation.
    const bool session_line =
        in.from_group || (one_of(in.dialog, {15, 16, 17}) && !is_one_to_one_session(state, session_id, in.sender));
    // Without a session id there is nothing to key on, so the line skips the echo check and is
    // filed under the one-to-one id.
    const bool keyed = session_line && !session_id.empty();
    if (keyed) {
        // Session, sender and text are joined by NUL characters so that neighbouring parts cannot
        // run together: "ab" with "c" and "a" with "bc" give different keys.
        std::string key = session_id;
        key += '\0';
        key += in.sender;
        key += '\0';
        key += in.text;
        // The same line can also arrive over the event queue. The NUL is added as a separate
        // character because inside a plain literal it would end the string.
        const bool seen_on_queue = take_echo_key(state, std::string("eq") + '\0' + key);
        // Marked before the early return, so the key is left for the queue side even when this
        // copy is dropped.
        mark_echo_key(state, std::string("udp") + '\0' + key);
        if (seen_on_queue) return;
    }
    Json participant{{"id", in.sender}, {"name", in.display_name}};
    if (!is_blank(in.sender_name)) participant["userName"] = in.sender_name;
    // The field is left out rather than set to false for a stored message, which says nothing
    // about whether the sender is online now.
    if (in.offline == 0) participant["online"] = true;
    Json payload{{"participant", std::move(participant)},
                 {"message",
                  {{"imId", in.id_text},
                   {"fromId", in.sender},
                   {"fromName", in.display_name},
                   {"text", in.text},
                   {"outgoing", false},
                   {"emote", is_emote_text(in.text)}}}};
    if (keyed) {
        // Group ids are stored in lower case, hence the conversion before the lookup. A session
        // known as a group is labelled so even when FromGroup is not set.
        const bool group = in.from_group || state.groups.group_ids.count(ascii_lower(session_id)) != 0;
        std::string title = in.bucket_text;
        // A bucket that is blank or reads as a token is no title for people, so a generic one
        // replaces it.
        if (is_blank(title) || looks_like_token(title)) title = group ? "Group chat" : "Conference";
        payload["session"] = {{"id", session_id}, {"type", group ? "group" : "conference"}, {"title", title}};
        payload["sessionId"] = session_id;
    } else {
        // A one-to-one session id is derived from the two agent ids, with the same call as in
        // typing_notice, so that lines and typing signs land in the same conversation.
        payload["sessionId"] = xor_uuid_text(state.agent_id, in.sender);
    }
    out.push_back(Effect::emit("im", std::move(payload)));
}

void typing_notice(Effects& out, const CircuitState& state, const Intake& in) {
    // Only 41 and 42 are routed here, so anything but 41 means that typing has stopped.
    out.push_back(Effect::emit("im-typing", Json{{"sessionId", xor_uuid_text(state.agent_id, in.sender)},
                                                 {"fromId", in.sender},
                                                 {"fromName", in.display_name},
                                                 {"typing", in.dialog == 41}}));
}

void estate_message(Effects& out, const Intake& in) {
    // The trimmed text is what gets shown, whereas conversation_line passes the text on with its
    // outer spaces.
    const std::string_view text = trim_ws(in.text);
    if (text.empty()) return;
    out.push_back(region_message_effect("estate", in.sender, in.display_name, text));
}

void object_message(Effects& out, const CircuitState& state, const Intake& in) {
    if (is_blank(in.text)) return;
    // The object's own id when the message has one. Otherwise an id is derived from the owner and
    // the circuit's session id, so lines from one owner without an object id share the same source
    // within a session.
    const std::string from_id = !in.id_text.empty() && !same_id(in.id_text, kNilId)
                                    ? in.id_text
                                    : xor_uuid_text(in.sender, state.session_id);
    // The message's sender is the owner of the object, so it goes into ownerId, while fromName is
    // the object's name.
    out.push_back(Effect::emit("chat", Json{{"fromId", from_id},
                                            {"fromName", in.sender_name},
                                            {"text", in.text},
                                            {"type", "normal"},
                                            {"source", "object"},
                                            {"ownerId", in.sender},
                                            {"ownerIsGroup", in.from_group},
                                            {"channel", 0},
                                            {"outgoing", false},
                                            {"emote", is_emote_text(in.text)},
                                            {"alert", in.dialog == 31}}));
}

// ---- offers, prompts and notices ----

void group_invitation(Effects& out, CircuitState& state, const Intake& in, const std::string& bytes) {
    // Needs the raw bytes, since the fee is a binary number. A bucket of the wrong length ends the
    // handling before any state is touched.
    auto bucket = read_group_invitation_bucket(bytes);
    if (!bucket) return;
    if (state.groups.group_ids.count(ascii_lower(in.sender)) != 0) return;  // already a member
    // Comes after the two returns above, so an invitation refused there leaves no key behind. From
    // here on a repeat with the same id is ignored.
    if (check_and_mark_echo_key(state, std::string("group-invite") + '\0' + in.id_text)) return;
    const std::string line = is_blank(in.text) ? with_name("", in.sender_name, " has invited you to join a group.")
                                               : std::string(trim_ws(in.text));
    const std::string group_name = stored_name_member(state, in.sender);
    Json payload = prompt_frame(in, "interactive-prompt", line, "group-invitation");
    payload["groupId"] = in.sender;
    payload["groupName"] = group_name;
    // The sender of an invitation is the group itself, hence its id as groupId. The prompt starts
    // unresolved with an empty response.
    payload["prompt"] = {{"type", "group-invitation"},
                         {"groupId", in.sender},
                         {"groupName", group_name},
                         {"fromName", in.display_name},
                         {"transactionId", ascii_lower(in.id_text)},
                         {"fee", bucket->fee},
                         {"roleId", bucket->role_id},
                         {"message", line},
                         {"resolved", false},
                         {"response", ""}};
    out.push_back(Effect::emit("event", std::move(payload)));
}

void inventory_offer(Effects& out, const Intake& in, const std::string& bytes) {
    const bool from_task = in.dialog == 9;
    const std::string item_name = offered_item_name(in.text);
    // Stays empty for an object's offer (dialog 9), whose prompt then has an empty itemId and no
    // assetType.
    std::optional<InventoryOfferBucket> bucket;
    if (!from_task) bucket = read_inventory_offer_bucket(bytes);
    // With the item name Hat and the sender Ann the line reads: Ann has offered you 'Hat'. Without
    // a name it reads: Ann has offered you an item.
    const std::string label = item_name.empty() ? std::string("an item") : "'" + item_name + "'";
    const std::string line = from_task ? "The object '" + in.display_name + "' has offered you " + label + "."
                                       : in.display_name + " has offered you " + label + ".";
    // An object's offer shows the object's name, so looking up the sender would not help there.
    if (!from_task) out.push_back(Effect::ResolveNames{{in.sender}});
    Json payload = prompt_frame(in, "interactive-prompt", line, "inventory-offer");
    payload["prompt"] = {{"type", "inventory-offer"},
                         {"fromId", in.sender},
                         {"fromName", in.display_name},
                         {"fromTask", from_task},
                         {"itemName", item_name},
                         {"itemId", bucket ? bucket->item_id : std::string()},
                         {"transactionId", in.id_text},
                         {"resolved", false},
                         {"response", ""}};
    // The offered asset's type, so that an answer can tell a folder from an item.
    if (bucket) payload["prompt"]["assetType"] = bucket->asset_type;
    out.push_back(Effect::emit("event", std::move(payload)));
}

void friendship_offer(Effects& out, const Intake& in) {
    out.push_back(Effect::ResolveNames{{in.sender}});
    // The offer's own words are kept as written, and the standard sentence is used only when they
    // are blank.
    const std::string line = is_blank(in.text) ? in.display_name + " has offered you friendship." : in.text;
    Json payload = prompt_frame(in, "interactive-prompt", line, "friendship");
    payload["prompt"] = {{"type", "friendship-offer"},
                         {"fromId", in.sender},
                         {"fromName", in.display_name},
                         {"transactionId", in.id_text},
                         {"resolved", false},
                         {"response", ""}};
    out.push_back(Effect::emit("event", std::move(payload)));
}

// Announces the new friend, asks the simulator for that friend's online status and adds a chat
// line, in that order.
void friendship_accepted(Effects& out, const CircuitState& state, const Intake& in) {
    out.push_back(Effect::ResolveNames{{in.sender}});
    out.push_back(Effect::emit("buddy-added", Json{{"id", in.sender}, {"name", in.display_name}}));
    // The request must carry the agent id, so it is skipped while none is known; the event and the
    // chat line go out regardless.
    if (!state.agent_id.empty()) {
        // Method and Parameter are binary fields, so they are passed as base64 of the text with
        // its closing NUL.
        out.push_back(Effect::send(
            "GenericMessage",
            Json{{"AgentData",
                  Json::array({{{"AgentID", state.agent_id}, {"SessionID", state.session_id}, {"TransactionID", kNilId}}})},
                 {"MethodData",
                  Json::array({{{"Method", nul_terminated_base64("requestonlinenotification")}, {"Invoice", kNilId}}})},
                 {"ParamList", Json::array({{{"Parameter", nul_terminated_base64(in.sender)}}})}}));
    }
    out.push_back(system_chat_effect(in.display_name + " is now your friend."));
}

void teleport_dialog(Effects& out, const Intake& in) {
    switch (in.dialog) {
        case 22: {
            // The bucket holds the location as text. When it cannot be parsed, the offer still
            // goes out with a null location.
            auto location = parse_lure_location(in.bucket_text);
            out.push_back(Effect::emit("teleport-offer", Json{{"fromId", in.sender},
                                                              {"fromName", in.display_name},
                                                              {"message", lure_message_text(in.text)},
                                                              {"lureId", in.id_text},
                                                              {"location", location ? *location : Json(nullptr)},
                                                              {"rawMessage", in.text}}));
            break;
        }
        case 23:
        case 24:
            // Both answers carry just the sender, so the event name alone tells them apart.
            out.push_back(Effect::emit(in.dialog == 23 ? "teleport-accepted" : "teleport-declined",
                                       Json{{"fromId", in.sender}, {"fromName", in.display_name}}));
            break;
        case 26:
            out.push_back(Effect::emit("teleport-request", Json{{"fromId", in.sender},
                                                                {"fromName", in.display_name},
                                                                {"message", trim_ws(in.text)},
                                                                {"lureId", in.id_text}}));
            break;
        default:
            break;
    }
}

// Handles a new notice (32) and the requested details of one (37). Both share the parsing, but
// only the first passes the duplicate check.
void group_notice(Effects& out, CircuitState& state, const Intake& in, const std::optional<GroupNoticeBucket>& bucket) {
    const bool has_attachment = bucket && bucket->has_attachment;
    const std::string item_name = bucket ? bucket->item_name : std::string();
    // Without a usable group id in the bucket, the sender is taken as the group.
    const std::string group =
        bucket && !is_nil_id_text(bucket->group_id) ? bucket->group_id : in.sender;
    // The earlier filter looked at the sender and at the message's ID field; the group named
    // inside the bucket is known only here, so its mute entry is tested now.
    if (muted_chat(state, group)) return;
    auto [subject, body] = split_notice_message(in.text);
    const bool resident = notice_sender_is_resident(in, bucket);
    const std::string group_name = stored_name_member(state, group);
    // Details are emitted before the duplicate check, so opening the same notice again gives an
    // event each time.
    if (in.dialog == 37) {
        if (resident) out.push_back(Effect::ResolveNames{{in.sender}});
        Json payload{{"noticeId", ascii_lower(in.id_text)},
                     {"groupId", group},
                     {"groupName", group_name},
                     {"fromId", in.sender},
                     {"fromName", in.display_name},
                     {"subject", subject},
                     {"text", body},
                     {"hasAttachment", has_attachment}};
        if (has_attachment)
            payload["attachment"] = {{"itemName", item_name}, {"fromId", group}, {"transactionId", in.id_text}};
        out.push_back(Effect::emit("group-notice-detail", std::move(payload)));
        return;
    }
    // The text is part of the key, so two notices with the same id but different words are both
    // shown.
    std::string key = "group-notice";
    key += '\0';
    key += in.id_text;
    key += '\0';
    key += in.text;
    if (check_and_mark_echo_key(state, key)) return;
    if (resident) out.push_back(Effect::ResolveNames{{in.sender}});
    Json payload = prompt_frame(in, "group-notice", body, "group-notice");
    payload["groupId"] = group;
    payload["groupName"] = group_name;
    payload["subject"] = subject;
    // The prompt is added only for an attachment, so a plain notice has nothing to answer.
    if (has_attachment)
        payload["prompt"] = {{"type", "group-notice-attachment"},
                             {"fromId", group},
                             {"fromName", in.display_name},
                             {"itemName", item_name},
                             {"transactionId", in.id_text},
                             {"resolved", false},
                             {"response", ""}};
    out.push_back(Effect::emit("event", std::move(payload)));
}

}  // namespace

// The length is tested first, so shorter texts fail at once. "/me waves" and "/me's hat" match,
// while "/me" alone and "/mean" do not. Case matters.
bool is_emote_text(std::string_view text) {
    return text.size() >= 4 && (text.substr(0, 4) == "/me " || text.substr(0, 4) == "/me'");
}

void dispatch_instant_message(Effects& out, CircuitState& state, const MessageView& message) {
    Intake in = read_intake(message);
    if (dropped(state, in)) return;

    // The notice layout is read once: it decides whose name the message carries.
    std::optional<GroupNoticeBucket> notice_bucket;
    std::string bytes;
    // Only these dialogs have a bucket whose raw bytes are read. A missing bucket gives an empty
    // string, which the readers reject as too short.
    if (one_of(in.dialog, {3, 4, 32, 37}))
        bytes = data_field(message.block("MessageBlock").first(), "BinaryBucket").value_or(std::string_view());
    if (one_of(in.dialog, {32, 37})) notice_bucket = read_group_notice_bucket(bytes);

    // These names do not belong to the sender's id, so they bypass the cache; otherwise an
    // object's name would be stored as the name of its owner.
    if (one_of(in.dialog, {3, 9, 19, 31}) ||
        (one_of(in.dialog, {32, 37}) && !notice_sender_is_resident(in, notice_bucket))) {
        in.display_name = in.sender_name;  // an object's or a group's name, not the sender's
    } else if (in.dialog == 0 && is_nil_id_text(in.sender)) {
        // A nil sender is no person, so the text becomes a system line. Returning here also keeps
        // a name from being cached under the nil id.
        const std::string_view text = trim_ws(in.text);
        if (!text.empty()) out.push_back(system_chat_effect(text));
        return;
    } else {
        // A name already cached wins over the one in the message, which is stored only if none was
        // there.
        cache_name_if_absent(state, in.sender, in.sender_name);
        const std::string* cached = cached_name(state, in.sender);
        in.display_name = cached ? *cached : in.sender_name;
    }

    switch (in.dialog) {
        case 0:
            // A private message addressed to the nil id is an estate message. An empty recipient
            // is a missing field and does not count as one.
            if (!in.recipient.empty() && is_nil_id_text(in.recipient) && !in.from_group)
                estate_message(out, in);
            else
                conversation_line(out, state, in);
            return;
        case 3:
            group_invitation(out, state, in, bytes);
            return;
        case 4:
        case 9:
            inventory_offer(out, in, bytes);
            return;
        case 5:
            out.push_back(system_chat_effect(in.display_name + " accepted your inventory offer."));
            return;
        case 6:
            out.push_back(system_chat_effect(in.display_name + " declined your inventory offer."));
            return;
        case 19:
        case 31:
            object_message(out, state, in);
            return;
        case 22:
        case 23:
        case 24:
        case 26:
            teleport_dialog(out, in);
            return;
        case 32:
        case 37:
            group_notice(out, state, in, notice_bucket);
            return;
        case 38:
            friendship_offer(out, in);
            return;
        case 39:
            friendship_accepted(out, state, in);
            return;
        case 40:
            out.push_back(system_chat_effect(in.display_name + " declined your friendship offer."));
            return;
        case 41:
        case 42:
            // In a group these dialogs are treated as lines, and conversation_line ignores them
            // when they have no text.
            if (in.from_group)
                conversation_line(out, state, in);
            else
                typing_notice(out, state, in);
            return;
        default:
            // Session dialogs 15, 16 and 17 take this path, as does any dialog without its own
            // case, so its text is still shown.
            conversation_line(out, state, in);
            return;
    }
}

void arm_improved_instant_message(CircuitState& state, const MessageView& message, Effects& out) {
    dispatch_instant_message(out, state, message);
}

}  // namespace zoph
