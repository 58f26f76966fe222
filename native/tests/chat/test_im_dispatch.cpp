// The instant-message handler, dialog by dialog, and the bucket layouts and text helpers of
// offers, teleport offers and group notices.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/circuit/circuit.hpp"
#include "bridge/chat/im_bucket.hpp"
#include "bridge/names/names.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/util.hpp"
#include "core/events.hpp"
#include "support/arm_rows.hpp"

using namespace zoph;
using zoph::testing::effects_json;
using zoph::testing::emit;

namespace {

// Sender, receiver, group and object get distinct ids, so an expectation that passes cannot have
// picked up the wrong id field. kThird stands in wherever a test needs one more unrelated id:
// another recipient, a role, a transaction or a notice.
const std::string kAgent = "1111aaaa-2222-3333-4444-555555555555";
const std::string kSession = "cccccccc-0000-0000-0000-000000000001";
const std::string kAnn = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kGroup = "abcdef00-1111-2222-3333-444455556666";
const std::string kObject = "0b0b0b0b-0000-0000-0000-00000000000b";
const std::string kThird = "33333333-3333-3333-3333-333333333333";
const std::string kNil(kNilId);

Json b64(std::string_view s) { return base64_encode(s); }

// Gives the 16 raw bytes of an id, the form in which binary buckets carry it. The message fields
// outside the bucket use the text form instead, so the two must not be swapped.
std::string id_bytes(const std::string& id) {
    auto b = parse_uuid_bytes(id);
    return std::string(b.begin(), b.end());
}

// An ImprovedInstantMessage from Ann to the agent; `fields` override MessageBlock fields (null
// removes one), "AgentID" overrides the sender.
Json im(std::int64_t dialog, std::string_view text, Json fields = Json::object()) {
    // The defaults describe a one-to-one line: FromGroup is false, the recipient is the agent, and
    // ID is the XOR of both ids, which the handler recognises as the one-to-one session. A row
    // that wants a group or conference line has to replace ID.
    Json block{{"FromGroup", false},     {"ToAgentID", kAgent},        {"ParentEstateID", 0},
               {"RegionID", kNil},       {"Position", {0.0, 0.0, 0.0}}, {"Offline", 0},
               {"Dialog", dialog},       {"ID", xor_uuid_text(kAgent, kAnn)}, {"Timestamp", 0},
               {"FromAgentName", b64("Ann Smith")}, {"Message", b64(text)}, {"BinaryBucket", b64("")}};
    std::string sender = kAnn;
    for (auto& [k, v] : fields.items()) {
        // AgentID lives in another block, so it is taken out before the null test. It must
        // therefore be a string: null would throw here instead of removing the sender. The way to
        // ask for no sender is an empty string.
        if (k == "AgentID") sender = v.get<std::string>();
        else if (v.is_null()) block.erase(k);
        else block[k] = v;
    }
    // An empty sender still yields an AgentData block, but one without an AgentID field. That is a
    // different case from a message with no blocks at all, and the intake test covers both.
    Json agent = sender.empty() ? Json::object() : Json{{"AgentID", sender}, {"SessionID", kNil}};
    return Json{{"name", "ImprovedInstantMessage"},
                {"blocks", {{"AgentData", Json::array({agent})}, {"MessageBlock", Json::array({block})}}}};
}


// The effect that asks for an id's name to be looked up. It is not wrapped by emit, because it is
// an effect of its own beside the events.
Json resolve(const std::string& id) { return {{"resolve", Json::array({id})}}; }
Json system_line(std::string_view text) {
    return emit("chat", {{"fromId", kNil}, {"fromName", "System"}, {"text", text}, {"type", "normal"},
                         {"source", "system"}, {"ownerId", ""}, {"channel", 0}});
}

// Only the display name follows the name argument; userName stays "Ann Smith" until a caller
// changes it. In participant_extra a null removes a key, which is how the offline row drops
// "online" instead of expecting false.
Json p2p_line(std::string_view text, std::string name = "Ann Smith", Json participant_extra = {{"online", true}}) {
    Json participant{{"id", kAnn}, {"name", name}, {"userName", "Ann Smith"}};
    for (auto& [k, v] : participant_extra.items()) {
        if (v.is_null()) participant.erase(k);
        else participant[k] = v;
    }
    // imId and sessionId are both the XOR of the two ids, matching the default ID set by im(). The
    // emote flag needs the four characters "/me " with the space; substr(0, 4) is fine on shorter
    // text, since it simply returns what is there.
    return emit("im", {{"participant", participant},
                       {"message", {{"imId", xor_uuid_text(kAgent, kAnn)}, {"fromId", kAnn}, {"fromName", name},
                                    {"text", text}, {"outgoing", false}, {"emote", text.substr(0, 4) == "/me "}}},
                       {"sessionId", xor_uuid_text(kAgent, kAnn)}});
}

// Expected event for a line in a group or conference. The session id appears three times, as imId,
// as session.id and as sessionId, and unlike a one-to-one line there is a "session" object with
// type and title.
Json session_line(const std::string& session, std::string_view type, std::string_view title, std::string_view text) {
    return emit("im", {{"participant", {{"id", kAnn}, {"name", "Ann Smith"}, {"userName", "Ann Smith"}, {"online", true}}},
                       {"message", {{"imId", session}, {"fromId", kAnn}, {"fromName", "Ann Smith"}, {"text", text},
                                    {"outgoing", false}, {"emote", false}}},
                       {"session", {{"id", session}, {"type", type}, {"title", title}}},
                       {"sessionId", session}});
}

// Builds only the payload, so callers can add fields such as "prompt" or "groupId" before wrapping
// it with emit("event", ...).
Json frame(std::string_view kind, std::string_view text, std::string_view type, std::string name = "Ann Smith") {
    return {{"kind", kind}, {"fromId", kAnn}, {"fromName", name}, {"text", text}, {"type", type},
            {"source", "system"}, {"channel", 0}};
}


// The clock is fixed at 100000 ms, so rows can plant markers of an exact age: 96000 is 4000 ms old
// and still counts, while 95000 is 5000 ms old and has expired.
CircuitState fresh() {
    CircuitState s;
    s.agent_id = kAgent;
    s.session_id = kSession;
    s.dispatch_ms = 100000;
    return s;
}

void run(const std::vector<zoph::testing::ArmRow>& rows) { zoph::testing::run_arm_rows(rows, fresh); }

// Rebuilds the tail of an echo marker: session, sender and text, parted by NUL characters. Callers
// put "eq" or "udp" and another NUL in front. The NULs are appended as characters, because
// appending the literal "\0" would add nothing.
std::string session_key(const std::string& session, std::string_view text) {
    std::string k = session;
    k += '\0';
    k += kAnn;
    k += '\0';
    k += text;
    return k;
}

// Layout: byte 0 is the attachment flag, byte 1 is a filler that no expectation here looks at,
// bytes 2 to 17 are the group id, and the item name starts at byte 18. A bucket with an empty name
// is thus 18 bytes long.
std::string notice_bucket(std::uint8_t flag, const std::string& group, std::string_view name) {
    std::string b;
    b += static_cast<char>(flag);
    b += '\x07';
    b += id_bytes(group);
    b += name;
    return b;
}

}  // namespace

// Covers who may get a line through. A mute value of 0 stops a resident's chat while 1 lets it
// pass, yet an object is stopped even with 1. Muting also leaves answers alone: dialog 40 still
// gives its system line. The recipient check applies to dialog 0 but not to session dialog 17.
TEST(InstantMessages, IntakeAndDropRules) {
    const Json none = Json::array();
    // Each row holds a name, the message, the expected effects in order, then optionally a step
    // that prepares the state and a check on the state afterwards. An empty array means the
    // message must be dropped without any effect, not even a name lookup.
    run({
        {"a plain line", im(0, "hi"), Json::array({p2p_line("hi")})},
        {"no sender", im(0, "hi", {{"AgentID", ""}}), none},
        {"no sender block at all", Json{{"name", "ImprovedInstantMessage"}, {"blocks", Json::object()}}, none},
        {"own echo", im(0, "hi", {{"AgentID", kAgent}}), none},
        {"own typing", im(41, "", {{"AgentID", kAgent}}), none},
        {"addressed to another agent", im(0, "hi", {{"ToAgentID", kThird}}), none},
        {"nil and missing recipients are accepted", im(0, "hi", {{"ToAgentID", nullptr}}), Json::array({p2p_line("hi")})},
        {"a session line to another agent passes", im(17, "yo", {{"ToAgentID", kThird}, {"ID", kGroup}}),
         Json::array({session_line(kGroup, "conference", "Conference", "yo")})},
        {"blocked sender", im(0, "hi"), none, [](CircuitState& s) { s.people.mute_list[kAnn] = 0; }},
        {"blocked sender with chat allowed", im(0, "hi"), Json::array({p2p_line("hi")}),
         [](CircuitState& s) { s.people.mute_list[kAnn] = 1; }},
        {"answers are never muted", im(40, ""), Json::array({system_line("Ann Smith declined your friendship offer.")}),
         [](CircuitState& s) { s.people.mute_list[kAnn] = 0; }},
        {"a blocked object, whatever its flags", im(19, "beep", {{"ID", kObject}}), none,
         [](CircuitState& s) { s.people.mute_list[kObject] = 1; }},
        {"a blocked session", im(17, "yo", {{"ID", kGroup}}), none, [](CircuitState& s) { s.people.mute_list[kGroup] = 0; }},
        {"blank text", im(0, "   "), none},
        {"nil sender notice, trimmed", im(0, "  Server restarting  ", {{"AgentID", kNil}}),
         Json::array({system_line("Server restarting")})},
        {"nil sender, blank", im(0, "  ", {{"AgentID", kNil}}), none},
        {"a dialog that is not a number reads as 0", im(0, "hi", {{"Dialog", "x"}}), Json::array({p2p_line("hi")})},
        {"dialog 43", im(43, "hi"), Json::array({p2p_line("hi")})},
        {"dialog -1", im(-1, "hi"), Json::array({p2p_line("hi")})},
        {"offline message", im(0, "later", {{"Offline", 1}}), Json::array({p2p_line("later", "Ann Smith", {{"online", nullptr}})})},
        {"emote", im(0, "/me waves"), Json::array({p2p_line("/me waves")})},
        {"inventory answers", im(5, ""), Json::array({system_line("Ann Smith accepted your inventory offer.")})},
        {"inventory declined", im(6, ""), Json::array({system_line("Ann Smith declined your inventory offer.")})},
    });
}

TEST(InstantMessages, NamesComeFromTheCacheOnceKnown) {
    // Both messages must go through the same state, because the first one fills the name cache
    // that the second one reads.
    CircuitState s = fresh();
    Effects first = dispatch_udp_message(s, im(0, "one"));
    Effects second = dispatch_udp_message(s, im(0, "two", {{"FromAgentName", b64("Ann Other")}}));
    EXPECT_EQ(effects_json(first), Json::array({p2p_line("one")}));
    // The second message claims "Ann Other", but the display name and fromName stay "Ann Smith"
    // from the cache. Only userName follows the name in the message, so it is the one field to
    // change in the expectation.
    Json expected = p2p_line("two");
    expected["payload"]["participant"]["userName"] = "Ann Other";
    EXPECT_EQ(effects_json(second), Json::array({expected}));
    // Asserts that the name is there before the next line dereferences it, and then that the
    // differing second name did not overwrite the entry.
    ASSERT_TRUE(cached_name(s, kAnn));
    EXPECT_EQ(*cached_name(s, kAnn), "Ann Smith");
}

// A nil recipient turns dialog 0 into an estate message, unless FromGroup is set, in which case
// the same text becomes a group session line. Typing is decided by the dialog alone, so blank text
// does not drop it, but a typing message in a group's name with blank text gives nothing.
TEST(InstantMessages, EstateObjectAndTypingTraffic) {
    const Json none = Json::array();
    const Json estate = emit("chat", {{"kind", "region-message"}, {"scope", "estate"}, {"fromId", kAnn},
                                      {"fromName", "Ann Smith"}, {"text", "Closing soon"}, {"type", "normal"},
                                      {"source", "region"}, {"ownerId", ""}, {"channel", 0}, {"outgoing", false},
                                      {"emote", false}});
    // The object is the speaker and the sender is its owner, so kAnn goes to ownerId and the name
    // "Door" comes from the message. The alert row caches a name for kAnn to prove that the
    // owner's cached name does not replace it. With a nil object id, fromId becomes the XOR of
    // owner and circuit session id.
    auto object_line = [](std::string from, std::string text, bool alert) {
        return emit("chat", {{"fromId", from}, {"fromName", "Door"}, {"text", text}, {"type", "normal"},
                             {"source", "object"}, {"ownerId", kAnn}, {"ownerIsGroup", false}, {"channel", 0},
                             {"outgoing", false}, {"emote", false}, {"alert", alert}});
    };
    // Both typing dialogs give the same event, with 41 as true and 42 as false. The text "typing"
    // carried by the second row has no influence.
    auto typing = [](bool on) {
        return emit("im-typing", {{"sessionId", xor_uuid_text(kAgent, kAnn)}, {"fromId", kAnn}, {"fromName", "Ann Smith"},
                                  {"typing", on}});
    };
    run({
        {"estate message", im(0, " Closing soon ", {{"ToAgentID", kNil}}), Json::array({estate})},
        {"estate message, blank", im(0, " ", {{"ToAgentID", kNil}}), none},
        {"estate text in a group's name is a session line",
         im(0, "Closing soon", {{"ToAgentID", kNil}, {"FromGroup", true}, {"ID", kGroup}}),
         Json::array({session_line(kGroup, "group", "Group chat", "Closing soon")})},
        {"object message", im(19, "Open", {{"ID", kObject}, {"FromAgentName", b64("Door")}}),
         Json::array({object_line(kObject, "Open", false)})},
        {"object message, blank", im(19, " ", {{"ID", kObject}}), none},
        {"object alert without an object id", im(31, "Alarm", {{"ID", kNil}, {"FromAgentName", b64("Door")}}),
         Json::array({object_line(xor_uuid_text(kAnn, kSession), "Alarm", true)}),
         [](CircuitState& s) { cache_name(s, kAnn, "Ann Cached"); }},
        {"typing started, blank text", im(41, ""), Json::array({typing(true)})},
        {"typing stopped", im(42, "typing"), Json::array({typing(false)})},
        {"typing in a group's name, blank", im(41, "", {{"FromGroup", true}}), none},
    });
}

// The bucket of a session line is used as its title when it reads like one. A longer token-like
// bucket is not shown; the title then falls back to "Group chat" if the session id is among the
// agent's groups, and to "Conference" otherwise.
TEST(InstantMessages, SessionTitlesAndEchoes) {
    // Has 24 characters and counts as a token. The 15-character row below uses the same kind of
    // characters and is still shown as a title, so length matters as well as alphabet.
    const std::string token24 = "QUJDREVGR0hJSktMTU5PUFFS";
    run({
        {"a short title", im(17, "yo", {{"ID", kGroup}, {"BinaryBucket", b64("Party Room")}}),
         Json::array({session_line(kGroup, "conference", "Party Room", "yo")})},
        {"a token title in one of the agent's groups",
         im(17, "yo", {{"ID", kGroup}, {"BinaryBucket", b64(token24)}}),
         Json::array({session_line(kGroup, "group", "Group chat", "yo")}),
         [](CircuitState& s) { s.groups.group_ids.insert(kGroup); }},
        {"a token title elsewhere", im(17, "yo", {{"ID", kGroup}, {"BinaryBucket", b64(token24)}}),
         Json::array({session_line(kGroup, "conference", "Conference", "yo")})},
        {"15 token characters are a title", im(17, "yo", {{"ID", kGroup}, {"BinaryBucket", b64("QUJDREVGR0hJSkt")}}),
         Json::array({session_line(kGroup, "conference", "QUJDREVGR0hJSkt", "yo")})},
        {"a one-to-one session id makes a one-to-one line", im(16, "hey"), Json::array({[] {
             // Dialog 16 is a session dialog, but the default ID is the one-to-one XOR, so the
             // line carries no "session" object. The id decides the kind of line here, not the
             // dialog.
             Json l = p2p_line("hey");
             return l;
         }()})},
        {"a line already shown from the event queue", im(17, "yo", {{"ID", kGroup}}), Json::array(),
         [](CircuitState& s) { s.im_echo_keys[std::string("eq") + '\0' + session_key(kGroup, "yo")] = 96000; },
         [](const CircuitState& s) {
             // The match uses up the "eq" marker, so it can hide one line only. A "udp" marker
             // stamped with the current dispatch time is still written, although nothing was
             // shown.
             EXPECT_FALSE(s.im_echo_keys.count(std::string("eq") + '\0' + session_key(kGroup, "yo")));
             EXPECT_EQ(s.im_echo_keys.at(std::string("udp") + '\0' + session_key(kGroup, "yo")), 100000u);
         }},
        {"an event-queue marker 5000 ms old no longer counts", im(17, "yo", {{"ID", kGroup}}),
         Json::array({session_line(kGroup, "conference", "Conference", "yo")}),
         [](CircuitState& s) { s.im_echo_keys[std::string("eq") + '\0' + session_key(kGroup, "yo")] = 95000; }},
        {"one-to-one lines never touch the markers", im(0, "hi"), Json::array({p2p_line("hi")}), nullptr,
         [](const CircuitState& s) { EXPECT_TRUE(s.im_echo_keys.empty()); }},
    });
}

// Prompts whose sender is Ann are preceded by a name lookup; those from a group or an object are
// not. Effects are compared in order, so an accepted friendship must give lookup, buddy, online
// request and system line in just that sequence.
TEST(InstantMessages, OffersAndPrompts) {
    const Json none = Json::array();
    // The explicit length 4 is needed because the bytes begin with NUL, which would otherwise end
    // the string at once. The fee is read with the high byte first: 00 00 01 00 is 256. The role
    // id brings the bucket to 20 bytes, and both 19 and 21 are refused.
    std::string invite_bucket("\x00\x00\x01\x00", 4);
    invite_bucket += id_bytes(kThird);
    Json invitation = frame("interactive-prompt", "Join us!", "group-invitation", "Club");
    // An invitation is sent by the group itself, so fromId and groupId are the same. The two names
    // have different sources: fromName "Club" is from the message, groupName "The Club" from the
    // stored group info.
    invitation["fromId"] = kGroup;
    invitation["groupId"] = kGroup;
    invitation["groupName"] = "The Club";
    invitation["prompt"] = {{"type", "group-invitation"}, {"groupId", kGroup}, {"groupName", "The Club"},
                            {"fromName", "Club"}, {"transactionId", "abcdef00-0000-0000-0000-00000000000a"},
                            {"fee", 256}, {"roleId", kThird}, {"message", "Join us!"}, {"resolved", false},
                            {"response", ""}};
    // The id is sent in upper case while the expected transactionId is in lower case, so these
    // rows also pin the normalising of the id. The marker for a repeated invitation is keyed on
    // that lower-case form.
    auto invite = [&](std::string text, std::string bucket) {
        return im(3, text, {{"AgentID", kGroup}, {"FromAgentName", b64("Club")}, {"ID", "ABCDEF00-0000-0000-0000-00000000000A"},
                            {"BinaryBucket", b64(bucket)}});
    };
    // Blank text is replaced in both places, the line and the prompt's message, and the
    // replacement uses the sender name from the message rather than the stored group name.
    Json invitation_blank = invitation;
    invitation_blank["text"] = "Club has invited you to join a group.";
    invitation_blank["prompt"]["message"] = "Club has invited you to join a group.";

    // One byte of asset type followed by the 16 bytes of the item id, 17 in all.
    std::string offer_bucket("\x06", 1);
    offer_bucket += id_bytes(kObject);
    Json offer = frame("interactive-prompt", "Ann Smith has offered you 'Hat'.", "inventory-offer");
    offer["prompt"] = {{"type", "inventory-offer"}, {"fromId", kAnn}, {"fromName", "Ann Smith"}, {"fromTask", false},
                       {"itemName", "Hat"}, {"itemId", kObject}, {"transactionId", kThird}, {"resolved", false},
                       {"response", ""}, {"assetType", 6}};
    // Dialog 9 is sent with the very same bucket, yet the item id stays empty and there is no
    // assetType: for an offer from an object the bucket is not read this way. With no text either,
    // the sentence falls back to "an item".
    Json task_offer = frame("interactive-prompt", "The object 'Vendor' has offered you an item.", "inventory-offer", "Vendor");
    task_offer["prompt"] = {{"type", "inventory-offer"}, {"fromId", kAnn}, {"fromName", "Vendor"}, {"fromTask", true},
                            {"itemName", ""}, {"itemId", ""}, {"transactionId", kThird}, {"resolved", false},
                            {"response", ""}};
    // The frame's type is "friendship" but the prompt's is "friendship-offer". The text is passed
    // on untrimmed, so the two leading spaces in the row must survive; only blank text gets the
    // default sentence.
    auto friendship = [](std::string text) {
        Json f = frame("interactive-prompt", text, "friendship");
        f["prompt"] = {{"type", "friendship-offer"}, {"fromId", kAnn}, {"fromName", "Ann Smith"},
                       {"transactionId", kThird}, {"resolved", false}, {"response", ""}};
        return emit("event", f);
    };
    // Sent once a friendship is accepted, to ask for the new friend's online state. Method and
    // parameter are NUL-terminated before encoding. It needs the agent's own id in AgentData, so
    // the row with a cleared agent_id expects the buddy and the system line but no such message.
    const Json generic = {{"send", "GenericMessage"},
                          {"blocks", {{"AgentData", Json::array({{{"AgentID", kAgent}, {"SessionID", kSession}, {"TransactionID", kNil}}})},
                                      {"MethodData", Json::array({{{"Method", nul_terminated_base64("requestonlinenotification")}, {"Invoice", kNil}}})},
                                      {"ParamList", Json::array({{{"Parameter", nul_terminated_base64(kAnn)}}})}}},
                          {"reliable", true}};
    const Json buddy = emit("buddy-added", {{"id", kAnn}, {"name", "Ann Smith"}});
    run({
        {"group invitation", invite("Join us!", invite_bucket), Json::array({emit("event", invitation)}),
         [](CircuitState& s) { s.groups.group_info[kGroup] = {{"name", "The Club"}}; }},
        {"group invitation with blank text", invite(" ", invite_bucket), Json::array({emit("event", invitation_blank)}),
         [](CircuitState& s) { s.groups.group_info[kGroup] = {{"name", "The Club"}}; }},
        {"a 19-byte bucket", invite("Join us!", invite_bucket.substr(0, 19)), none},
        {"a 21-byte bucket", invite("Join us!", invite_bucket + "x"), none},
        {"already a member", invite("Join us!", invite_bucket), none,
         [](CircuitState& s) { s.groups.group_ids.insert(kGroup); }},
        {"the same invitation again within 5 s", invite("Join us!", invite_bucket), none,
         // The arm reads the id as received: as UUID text, lower case.
         [](CircuitState& s) { s.im_echo_keys[std::string("group-invite") + '\0' + "abcdef00-0000-0000-0000-00000000000a"] = 99000; }},
        {"inventory offer with a link", im(4, "'Hat' ( http://example.com/x )", {{"ID", kThird}, {"BinaryBucket", b64(offer_bucket)}}),
         Json::array({resolve(kAnn), emit("event", offer)})},
        {"inventory offer from an object", im(9, "", {{"ID", kThird}, {"FromAgentName", b64("Vendor")}, {"BinaryBucket", b64(offer_bucket)}}),
         Json::array({emit("event", task_offer)})},
        {"friendship offer keeps its text", im(38, "  be friends?", {{"ID", kThird}}),
         Json::array({resolve(kAnn), friendship("  be friends?")})},
        {"friendship offer, blank", im(38, "", {{"ID", kThird}}),
         Json::array({resolve(kAnn), friendship("Ann Smith has offered you friendship.")})},
        {"friendship accepted", im(39, ""),
         Json::array({resolve(kAnn), buddy, generic, system_line("Ann Smith is now your friend.")})},
        {"friendship accepted before the agent id is known", im(39, "", {{"ToAgentID", kNil}}),
         Json::array({resolve(kAnn), buddy, system_line("Ann Smith is now your friend.")}),
         [](CircuitState& s) { s.agent_id.clear(); }},
    });
}

TEST(InstantMessages, TeleportDialogsAndNotices) {
    const Json none = Json::array();
    // The expected location comes from the parser itself, so this test only proves that the result
    // is passed on. The numbers are checked in LureLocations.
    Json location = *parse_lure_location("1000|1000|10|20|30|1|0|0|M");
    // The message is cut before the line with the link, while rawMessage keeps the whole text.
    Json offer = emit("teleport-offer", {{"fromId", kAnn}, {"fromName", "Ann Smith"}, {"message", "Come over"},
                                         {"lureId", kThird}, {"location", location},
                                         {"rawMessage", "Come over\nhttp://maps.example/x"}});
    // A bucket with four fields cannot be parsed. The offer must still be shown, with a null
    // location, rather than be dropped.
    Json bad_offer = offer;
    bad_offer["payload"]["location"] = nullptr;
    // The notice text "Hello|Body | more" is split at the first bar only, so the second bar stays
    // in the body.
    Json notice = frame("group-notice", "Body | more", "group-notice");
    notice["groupId"] = kGroup;
    notice["groupName"] = "The Club";
    notice["subject"] = "Hello";
    Json notice_from_group = notice;
    notice_from_group["fromName"] = "Club";
    // An attachment adds a prompt whose fromId is the group, not the resident who wrote the
    // notice, while fromName is still that resident. The transaction id is the ID of the message.
    Json with_attachment = notice;
    with_attachment["prompt"] = {{"type", "group-notice-attachment"}, {"fromId", kGroup}, {"fromName", "Ann Smith"},
                                 {"itemName", "Flyer"}, {"transactionId", kThird}, {"resolved", false}, {"response", ""}};
    // Builds a notice as it arrives unasked, dialog 32. The extra fields are laid over the
    // defaults, so a row can swap the sender without repeating ID and bucket.
    auto pushed = [](std::string bucket, Json extra = Json::object()) {
        Json f{{"ID", kThird}, {"BinaryBucket", b64(bucket)}};
        for (auto& [k, v] : extra.items()) f[k] = v;
        return im(32, "Hello|Body | more", f);
    };
    // A notice that was asked for, dialog 37, gives its own event with the attachment as a nested
    // object, not an "event" frame with a prompt.
    Json detail = emit("group-notice-detail", {{"noticeId", kThird}, {"groupId", kGroup}, {"groupName", "The Club"},
                                               {"fromId", kAnn}, {"fromName", "Ann Smith"}, {"subject", "Hello"},
                                               {"text", "Body | more"}, {"hasAttachment", true},
                                               {"attachment", {{"itemName", "Flyer"}, {"fromId", kGroup}, {"transactionId", kThird}}}});
    auto club = [](CircuitState& s) { s.groups.group_info[kGroup] = {{"name", "The Club"}}; };
    run({
        {"teleport offer", im(22, "Come over\nhttp://maps.example/x", {{"ID", kThird}, {"BinaryBucket", b64("1000|1000|10|20|30|1|0|0|M")}}),
         Json::array({offer})},
        {"teleport offer without a location", im(22, "Come over\nhttp://maps.example/x", {{"ID", kThird}, {"BinaryBucket", b64("1|2|3|4")}}),
         Json::array({bad_offer})},
        {"teleport accepted", im(23, ""), Json::array({emit("teleport-accepted", {{"fromId", kAnn}, {"fromName", "Ann Smith"}})})},
        {"teleport declined", im(24, ""), Json::array({emit("teleport-declined", {{"fromId", kAnn}, {"fromName", "Ann Smith"}})})},
        {"teleport request is trimmed", im(26, "  take me  ", {{"ID", kThird}}),
         Json::array({emit("teleport-request", {{"fromId", kAnn}, {"fromName", "Ann Smith"}, {"message", "take me"}, {"lureId", kThird}})})},
        {"notice from a resident", pushed(notice_bucket(0, kGroup, "")), Json::array({resolve(kAnn), emit("event", notice)}), club},
        {"notice whose bucket names the sender", pushed(notice_bucket(0, kGroup, ""), {{"AgentID", kGroup}, {"FromAgentName", b64("Club")}}),
         Json::array({emit("event", [&] {
             // When the sender equals the group id in the bucket, the name is taken from the
             // message: the row caches "Not this" for the group and still expects "Club". No name
             // lookup is expected either, since the id is not a resident's.
             Json n = notice_from_group;
             n["fromId"] = kGroup;
             return n;
         }())}),
         [](CircuitState& s) { s.groups.group_info[kGroup] = {{"name", "The Club"}}; cache_name(s, kGroup, "Not this"); }},
        {"notice with an attachment", pushed(notice_bucket(2, kGroup, "Flyer\0junk")), Json::array({resolve(kAnn), emit("event", with_attachment)}), club},
        {"notice from a muted group", pushed(notice_bucket(0, kGroup, "")), none,
         [](CircuitState& s) { s.people.mute_list[kGroup] = 0; }},
        {"the same notice again within 5 s", pushed(notice_bucket(0, kGroup, "")), none,
         [](CircuitState& s) { s.im_echo_keys[std::string("group-notice") + '\0' + kThird + '\0' + "Hello|Body | more"] = 97000; }},
        {"requested notice", im(37, "Hello|Body | more", {{"ID", kThird}, {"BinaryBucket", b64(notice_bucket(1, kGroup, "Flyer"))}}),
         Json::array({resolve(kAnn), detail}), club},
    });
}

TEST(InstantMessageBuckets, Layouts) {
    // Four FF bytes must read as -1, which shows that the fee is signed.
    std::string invite("\xFF\xFF\xFF\xFF", 4);
    invite += id_bytes(kThird);
    ASSERT_TRUE(read_group_invitation_bucket(invite));
    EXPECT_EQ(read_group_invitation_bucket(invite)->fee, -1);
    EXPECT_EQ(read_group_invitation_bucket(invite)->role_id, kThird);
    EXPECT_FALSE(read_group_invitation_bucket(invite.substr(0, 19)));

    std::string offer("\x06", 1);
    offer += id_bytes(kObject);
    // Sixteen bytes lack one byte of the item id and must be refused instead of giving a partial
    // id.
    EXPECT_FALSE(read_inventory_offer_bucket(offer.substr(0, 16)));
    ASSERT_TRUE(read_inventory_offer_bucket(offer));
    EXPECT_EQ(read_inventory_offer_bucket(offer)->item_id, kObject);

    // Seventeen bytes cut off the last byte of the group id. The next bucket has 18 bytes and an
    // empty name, the shortest one accepted, and its flag of 2 counts as an attachment.
    EXPECT_FALSE(read_group_notice_bucket(notice_bucket(1, kGroup, "").substr(0, 17)));
    auto bare = read_group_notice_bucket(notice_bucket(2, kGroup, ""));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->has_attachment);
    EXPECT_EQ(bare->item_name, "");
    EXPECT_EQ(bare->group_id, kGroup);
    // The length 12 keeps the NUL inside the string. The name ends at that NUL and is then
    // trimmed, so " Flyer " becomes "Flyer" and "more" is ignored.
    EXPECT_EQ(read_group_notice_bucket(notice_bucket(1, kGroup, std::string(" Flyer \0more", 12)))->item_name, "Flyer");
    // The byte FF is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so the name
    // can be put into JSON.
    EXPECT_EQ(read_group_notice_bucket(notice_bucket(1, kGroup, "\xFFx"))->item_name, "\xEF\xBF\xBDx");
}

TEST(InstantMessageBuckets, TextHelpers) {
    // Each text goes through both helpers to show where they differ. The item name loses its
    // quotes and a link in brackets at the end; the lure text keeps both and drops only a link on
    // a line of its own. A link within a sentence stays in either result.
    struct Case {
        std::string text, item, lure;
    } cases[] = {
        {"Hat ( http://example.com/x )", "Hat", "Hat ( http://example.com/x )"},
        {"'Hat'", "Hat", "'Hat'"},
        {"(http://example.com)", "", "(http://example.com)"},
        {"Hat\nhttp://example.com", "Hat", "Hat"},
        {"  see http://x here  ", "see http://x here", "see http://x here"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(offered_item_name(c.text), c.item) << c.text;
        EXPECT_EQ(lure_message_text(c.text), c.lure) << c.text;
    }
    // The split is at the first bar, with both halves trimmed. Without a bar the whole text is the
    // body and the subject is empty, and a lone bar gives two empty halves.
    EXPECT_EQ(split_notice_message("Sub | body | more"), std::make_pair(std::string("Sub"), std::string("body | more")));
    EXPECT_EQ(split_notice_message(" only body "), std::make_pair(std::string(), std::string("only body")));
    EXPECT_EQ(split_notice_message("|"), std::make_pair(std::string(), std::string()));
}

TEST(InstantMessageBuckets, LureLocations) {
    // A grid value of 4096 or more is divided by 256, so 256000 becomes 1000 while 1000 stays as
    // it is. Eight fields are enough; without a ninth, regionAccess is null.
    EXPECT_EQ(*parse_lure_location("1000|256000|10|20|30|1|0|0"),
              (Json{{"gridX", 1000.0}, {"gridY", 1000.0}, {"position", {{"x", 10.0}, {"y", 20.0}, {"z", 30.0}}},
                    {"lookAt", {{"x", 1.0}, {"y", 0.0}, {"z", 0.0}}}, {"regionAccess", nullptr}}));
    // Seven fields, a field that is not a number and an empty string each refuse the whole
    // location.
    for (const char* bad : {"1|2|3|4|5|6|7", "1|2|abc|4|5|6|7|8", ""}) EXPECT_FALSE(parse_lure_location(bad)) << bad;
    // Pins both sides of the limit: 4095 is kept, 4096 becomes 4096 / 256 = 16.
    auto grid = parse_lure_location("4095|4096|1|2|3|0|0|0");
    ASSERT_TRUE(grid);
    EXPECT_EQ((*grid)["gridX"], 4095.0);
    EXPECT_EQ((*grid)["gridY"], 16.0);
    struct Access {
        std::string ninth;
        // The ninth field is trimmed and compared as a whole, so "A " is Adult but the word
        // "Adult" is not recognised and gives "PG". An empty ninth field also gives "PG", unlike a
        // missing one, which gives null.
        Json expected;
    } access[] = {{"M", "Mature"}, {"A ", "Adult"}, {"Adult", "PG"}, {"", "PG"}, {"x", "PG"}};
    for (const auto& a : access)
        EXPECT_EQ((*parse_lure_location("1|2|3|4|5|6|7|8|" + a.ninth))["regionAccess"], a.expected) << a.ninth;
    // The fifth field is z. An infinite value parses as a number, so the location is kept, but
    // JSON has no infinity and the coordinate becomes null.
    EXPECT_TRUE((*parse_lure_location("1|2|3|4|inf|6|7|8"))["position"]["z"].is_null());
}

// A message as long as a datagram carries, the way a grid sends it (zero-coded, far beyond 8 KB
// once decoded), is read whole on both roads from the wire.
TEST(InstantMessages, LongMessageFromTheWireIsReadWhole) {
    // The phrase has 20 characters, so the loop stops at exactly 20000. The text ends in a space,
    // and the expected lines below keep it: a one-to-one line is not trimmed.
    std::string text;
    while (text.size() < 20000) text += "a long line of talk ";
    auto datagram = encode_message(*embedded_message_template(), "ImprovedInstantMessage", im(0, text)["blocks"], 1, 0);
    ASSERT_TRUE(datagram);
    // Without this flag the datagram would not be zero-coded and the test would pass without
    // touching the decoder's size limit.
    ASSERT_TRUE((*datagram)[0] & PACKET_FLAG_ZEROCODED);
    auto json = decode_message(*embedded_message_template(), *datagram);
    ASSERT_TRUE(json);
    CircuitState s = fresh();
    EXPECT_EQ(effects_json(dispatch_udp_message(s, *json)), Json::array({p2p_line(text)}));
    // The second road reads the fields from a view over the decoded bytes instead of from JSON. It
    // gets a state of its own, so nothing cached by the first dispatch can help it.
    auto view = decode_view(*embedded_message_template(), *datagram);
    ASSERT_TRUE(view);
    CircuitState t = fresh();
    EXPECT_EQ(effects_json(dispatch_udp_message(t, *view)), Json::array({p2p_line(text)}));
    // A datagram that claims more than the bound once decoded is told apart from one that fits.
    EXPECT_EQ(zero_decoded_size(*datagram), view->bytes().size());
    // Keeps 7 bytes as they are and adds 300 pairs of 00 FF, each standing for 255 zero bytes: 7 +
    // 300 * 255 = 76507. Decoding stops at the limit, while zero_decoded_size still reports the
    // full figure, and that difference is how a caller can tell that output was cut.
    Bytes bomb(*datagram);
    bomb.resize(7);
    for (int i = 0; i < 300; ++i) bomb.insert(bomb.end(), {0x00, 0xFF});
    EXPECT_EQ(zero_decode(bomb).size(), ZEROCODE_MAX_OUTPUT);
    EXPECT_EQ(zero_decoded_size(bomb), 7u + 300u * 255u);
}
