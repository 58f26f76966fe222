// The chat room's event-queue handlers: group and conference sessions. Invitations (a voice call,
// the session's first line, or both), the answer to a session we started, participant updates
// and the grid closing a session. They run under the session lock and only append effects.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bridge/arm.hpp"
#include "bridge/chat/im_dispatch.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/names/names.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "codec/xmlrpc.hpp"

namespace zoph {

namespace {

// Bounds of the participant table: sessions the grid may open for us, members per session and
// members over all sessions; and the members a roster event shows (moderators first).
constexpr std::size_t kMaxSessions = 256;
constexpr std::size_t kMaxParticipants = 10000;
constexpr std::size_t kMaxParticipantsTotal = 20000;
constexpr std::size_t kRosterShown = 500;

// Counts afresh over all sessions, so there is no stored total to keep in step when sessions or
// members go.
std::size_t participants_held(const CircuitState& state) {
    std::size_t n = 0;
    for (const auto& [_, session] : state.chat.im_sessions) n += session.participants.size();
    return n;
}

const Json* member(const Json& obj, const char* key) { return json_member(obj, key); }

// A text member (the empty text when missing or of another kind).
std::string text_member(const Json& obj, const char* key) { return first_nonempty_text(obj, {key}); }

// The first of two members that is present (the grid writes either spelling).
const Json* either_member(const Json& obj, const char* first, const char* second) {
    const Json* v = member(obj, first);
    return v ? v : member(obj, second);
}

// Muted for text: a mute-list entry whose flags have bit 0 clear.
bool muted_text(const CircuitState& state, std::string_view id) {
    auto [found, flags] = mute_lookup(state, id);
    return found && (flags & 1u) == 0;
}

// The lookup is by lower-cased id, so group_ids has to hold its ids in lower case. A session is a
// group's when its id is in that set, and a conference otherwise.
bool group_session(const CircuitState& state, const std::string& session_id) {
    return state.groups.group_ids.count(ascii_lower(session_id)) != 0;
}

std::string_view session_type(const CircuitState& state, const std::string& session_id) {
    return group_session(state, session_id) ? "group" : "conference";
}

std::int64_t invitation_type(const Json* voice) {
    const Json* v = voice ? member(*voice, "invitation_type") : nullptr;
    if (!v) return -1;
    // Unsigned is tested first because nlohmann's is_number_integer is true for unsigned values
    // too. One above the signed maximum, such as 2^63, gives -1 instead of wrapping; so do missing
    // and non-integer values.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : -1;
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return -1;
}

void voice_invitation(CircuitState& state, const Json& body, Effects& out) {
    const Json* voice = member(body, "voice");
    if (!voice) return;
    const std::string session = text_member(body, "session_id");
    const std::string from = text_member(body, "from_id");
    // A voice member that is not an object leaves the address empty, which ends the handler at the
    // next check.
    const std::string uri = voice->is_object() ? text_member(*voice, "channel_uri") : std::string();
    if (session.empty() || uri.empty() || muted_text(state, from) || muted_text(state, session) ||
        same_id(from, state.agent_id))
        return;
    // The credentials go to the page only; nothing here writes them to the log.
    out.push_back(Effect::emit("voice-call-invite",
                               {{"sessionId", session},
                                {"sessionName", text_member(body, "session_name")},
                                {"fromId", from},
                                {"fromName", text_member(body, "from_name")},
                                {"invitationType", invitation_type(voice)},
                                {"channelUri", uri},
                                {"credentials", voice->is_object() ? text_member(*voice, "channel_credentials") : ""}}));
}

// A line already shown (the circuit's own instant-message road within the window) or shown twice
// through the queue within the window.
bool echoed(CircuitState& state, const std::string& session, const std::string& from, const std::string& text) {
    // The NUL separators keep the parts apart: without them session "ab" with sender "c" and
    // session "a" with sender "bc" would share a key.
    std::string key = session;
    key += '\0';
    key += from;
    key += '\0';
    key += text;
    // The two roads use separate prefixes. A match with the circuit's road returns before the
    // queue's own key is marked.
    if (take_echo_key(state, std::string("udp") + '\0' + key)) return true;
    return check_and_mark_echo_key(state, std::string("eq") + '\0' + key);
}

// Runs in three stages: check whom the invitation concerns, join the session, then show its first
// line. A line that is muted, empty or echoed stops only the last stage, so the session is still
// joined.
void message_invitation(CircuitState& state, const Json& body, Effects& out) {
    const Json* im = either_member(body, "instantmessage", "instant_message");
    if (!im || !im->is_object()) return;
    const Json* params = either_member(*im, "message_params", "messageParams");
    if (!params || for_another_agent(either_member(*params, "to_id", "toId"), state.agent_id, "ChatterBoxInvitation")) return;
    const std::string from = first_nonempty_text(*params, {"from_id", "fromId"});
    const std::string session = first_nonempty_text(*params, {"id", "session_id", "sessionId"});
    if (from.empty() || session.empty() || same_id(session, kNilId) || same_id(from, state.agent_id)) return;

    const bool session_muted = muted_text(state, session);
    const bool muted = session_muted || muted_text(state, from);
    // In a group a muted sender does not keep us out, only a muted session does; in a conference
    // either one does. A session already known passes in both cases.
    const bool admitted = group_session(state, session) ? !session_muted : !muted;
    if (!admitted && !im_session_known(state.chat.im_sessions, session)) return;

    const std::string name = first_nonempty_text(*params, {"from_name", "fromName"});
    if (!is_blank(name)) cache_name_if_absent(state, from, name);
    const std::string* cached = cached_name(state, from);
    const std::string display = cached ? *cached : name;

    out.push_back(Effect::ResolveNames{{from}});
    const bool one_to_one = is_one_to_one_session(state, session, from);
    // A one-to-one session gets no acceptance, and its payload below has no session entry.
    if (!one_to_one) out.push_back(Effect::AcceptChatInvitation{session});

    const std::string text = text_member(*params, "message");
    // The echo test comes last because it marks the line as seen; muted and empty lines must not
    // leave a mark.
    if (muted || text.empty() || echoed(state, session, from, text)) return;

    Json participant{{"id", from}, {"name", display}, {"online", true}};
    // userName holds the name as the invitation gave it, while name prefers the cached one, so the
    // two can differ.
    if (!is_blank(name)) participant["userName"] = name;
    Json payload{{"sessionId", session},
                 {"participant", std::move(participant)},
                 {"message",
                  {{"imId", session},
                   {"fromId", from},
                   {"fromName", display},
                   {"text", text},
                   {"outgoing", false},
                   {"emote", is_emote_text(text)}}}};
    if (!one_to_one) payload["session"] = {{"id", session}, {"type", session_type(state, session)}, {"title", ""}};
    out.push_back(Effect::emit("im", std::move(payload)));
}

// The two halves check the body independently, so an invitation may yield a call, a line, both or
// neither.
void chatterbox_invitation(CircuitState& state, const Json& body, Effects& out) {
    voice_invitation(state, body, out);
    message_invitation(state, body, out);
}

void session_start_reply(CircuitState&, const Json& body, Effects& out) {
    const std::string temp = first_nonempty_text(body, {"temp_session_id", "tempSessionId"});
    const std::string session = first_nonempty_text(body, {"session_id", "sessionId"});
    const Json* flag = member(body, "success");
    // Without a boolean flag, the presence of a session id decides success.
    const bool success = flag && flag->is_boolean() ? flag->get<bool>() : !session.empty();
    const std::string reported = session.empty() ? temp : session;
    // The remap goes out before the start event, so the page can move from the temporary id first.
    // With temporary id T, session S and no flag, it hears T to S, then S started, both
    // successful. With T alone, S is replaced by T and success is false.
    if (!temp.empty())
        out.push_back(Effect::emit("im-session-remap", {{"tempId", temp}, {"sessionId", reported}, {"success", success}}));
    if (!reported.empty())
        out.push_back(Effect::emit("im-session-started", {{"sessionId", reported}, {"tempId", temp}, {"success", success}}));
}

// Merges an update into the stored participants, drops the session if it turns out to be
// one-to-one, and otherwise sends a roster when its visible content changed.
void agent_list_updates(CircuitState& state, const Json& body, Effects& out) {
    const std::string session_id = first_nonempty_text(body, {"session_id", "sessionId"});
    if (session_id.empty()) return;
    // The bound stops only new sessions; those already in the table go on taking updates. It must
    // come before the lookup below, which creates a missing entry.
    if (!im_session_known(state.chat.im_sessions, session_id) && state.chat.im_sessions.size() >= kMaxSessions) return;
    std::size_t held = participants_held(state);
    ImSession& session = state.chat.im_sessions[session_id];
    const Json* updates = either_member(body, "agent_updates", "updates");
    std::vector<std::string> update_keys;
    if (updates && updates->is_object()) {
        // nlohmann's object keeps its keys in ascending byte order.
        for (auto it = updates->begin(); it != updates->end(); ++it) {
            const std::string& id = it.key();
            // Ids that leave, or that the bounds turn away, are kept here too, so the one-to-one
            // test below sees everyone the update names.
            update_keys.push_back(id);
            const Json& value = *it;
            // An entry is either the transition itself as text or an object with transition and
            // info. Whatever is not "LEAVE", including a missing transition, counts as present.
            std::string transition = "ENTER";
            const Json* info = nullptr;
            if (value.is_string()) {
                transition = value.get<std::string>();
            } else {
                if (const Json* t = member(value, "transition"); t && t->is_string()) transition = t->get<std::string>();
                info = member(value, "info");
            }
            if (transition == "LEAVE") {
                // erase returns 0 or 1, so a LEAVE for an unknown id does not lower the running
                // total.
                held -= session.participants.erase(id);
                continue;
            }
            ImSession::Participant p;
            // Starting from the stored record keeps flags the update does not mention. The bounds
            // apply to newcomers only: with 10000 members in the session, a change to one of them
            // is still taken.
            if (auto found = session.participants.find(id); found != session.participants.end()) p = found->second;
            else if (session.participants.size() >= kMaxParticipants || held >= kMaxParticipantsTotal) continue;
            else ++held;
            const Json* moderator = info ? member(*info, "is_moderator") : nullptr;
            if (moderator) p.is_moderator = json_truthy(moderator);
            if (const Json* mutes = info ? member(*info, "mutes") : nullptr) p.muted = json_truthy(member(*mutes, "text"));
            session.participants[id] = p;
            if (moderator && same_id(id, state.agent_id)) session.own_moderator = p.is_moderator;
        }
    }
    const std::string_view type = session_type(state, session_id);
    if (type == "conference") {
        std::vector<std::string> ids;
        for (const auto& [id, _] : session.participants) ids.push_back(id);
        ids.insert(ids.end(), update_keys.begin(), update_keys.end());
        if (is_one_to_one_session_list(state, session_id, std::move(ids))) {
            // The removal ends the life of the entry that session refers to, so nothing may touch
            // it afterwards and the handler returns at once.
            im_session_remove(state.chat.im_sessions, session_id);
            return;
        }
    }
    // The members shown: all in id order, or when there are more than kRosterShown, moderators
    // first and then the rest up to that many. Names are asked for those only, and the page
    // hears of the roster only when what it shows changed.
    Json participants = Json::array();
    std::vector<std::string> unnamed;
    const bool all_shown = session.participants.size() <= kRosterShown;
    // With 600 members, 20 of them moderators, the first pass adds the 20 and the second the first
    // 480 others in id order. With 500 or fewer, the first pass takes everyone and the second is
    // skipped.
    for (const bool moderators : {true, false}) {
        for (const auto& [id, p] : session.participants) {
            if (!all_shown && p.is_moderator != moderators) continue;
            if (participants.size() >= kRosterShown) break;
            const std::string* cached = cached_name(state, id);
            const bool named = cached && !cached->empty();
            // Our own id is not queued for a name lookup, even when no name is cached for it.
            if (!named && !same_id(id, state.agent_id)) unnamed.push_back(id);
            participants.push_back({{"id", id},
                                    {"name", named ? *cached : std::string()},
                                    {"online", true},
                                    {"isModerator", p.is_moderator},
                                    {"muted", p.muted}});
        }
        if (all_shown) break;
    }
    Json roster{{"sessionId", session_id},
                {"type", type},
                {"title", ""},
                {"moderator", session.own_moderator},
                {"participants", std::move(participants)}};
    // Setting the lowest bit keeps the hash from being 0, the initial roster_hash, so a session's
    // first roster is sent. The replace handler keeps dump from throwing on invalid UTF-8. Names
    // are part of the hash, so a name learned since then makes the next update send again.
    const std::uint64_t hash = std::hash<std::string>{}(roster.dump(-1, ' ', false, Json::error_handler_t::replace)) | 1u;
    if (hash == session.roster_hash) return;
    session.roster_hash = hash;
    out.push_back(Effect::emit("im-roster", std::move(roster)));
    if (!unnamed.empty()) out.push_back(Effect::ResolveNames{std::move(unnamed)});
}

// The page is told even when the session was not in the table, since only an empty id stops the
// handler.
void force_close(CircuitState& state, const Json& body, Effects& out) {
    const std::string session = first_nonempty_text(body, {"session_id", "sessionId"});
    if (session.empty()) return;
    im_session_remove(state.chat.im_sessions, session);
    std::string reason = text_member(body, "reason");
    if (reason.empty()) reason = "The chat session was closed";
    out.push_back(Effect::emit("im-session-force-close", {{"sessionId", session}, {"reason", reason}}));
}

// Pairs each event name with its handler; a new event needs an entry here to be reachable through
// chat_eq.
constexpr EqEntry kEq[] = {
    {"ChatterBoxInvitation", chatterbox_invitation},
    {"ChatterBoxSessionStartReply", session_start_reply},
    {"ChatterBoxSessionAgentListUpdates", agent_list_updates},
    {"ForceCloseChatterBoxSession", force_close},
};

}  // namespace

std::span<const EqEntry> chat_eq() { return kEq; }

}  // namespace zoph
