// The test grid's group and conference chat sessions: the ChatSessionRequest capability, session
// lines between the members, and control lines that close a session or ring a resident. What the
// members see goes to each one's own event queue (the session header names the poller), later
// lines over the simulator's circuit.
#include "parts/conferences.hpp"

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "codec/mod.hpp"
#include "parts/fields.hpp"
#include "parts/groups_dialogs.hpp"
#include "parts/voice.hpp"

namespace zoph::grid {

namespace {

// One chat session as the simulator remembers it. A resident moves from invited to joined by
// accepting, or by opening the group's session, and decline takes them out of both sets. The
// introduced and text_muted sets are untouched by leaving, so someone who declines and is asked
// again is still counted as introduced, and a muted member who rejoins is still muted.
struct GridSession {
    bool group = false;
    std::string moderator;             // the resident who opened it
    std::set<std::string> joined;      // in the session
    std::set<std::string> invited;     // asked, not yet answered
    std::set<std::string> introduced;  // had the session's invitation on their queue
    std::set<std::string> text_muted;
};

// Kept as part state of the simulator and reached through part_state, so capability requests,
// circuit lines and control commands all work on the same sessions. Keys are lower-case ids, and a
// lookup must lower its id first or it misses. Only "chatsession close" removes an entry; a
// session whose last member has left stays.
struct SessionTable {
    std::map<std::string, GridSession> sessions;
    std::uint32_t counter = 0;
};

std::string lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for a negative value, which a
    // byte above 127 would be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}


// Queues an event-queue message for the logged-in resident's client.
void push_to(SimTurn& turn, const std::string& agent_id, const std::string& message, const Json& body) {
    asio::ip::udp::endpoint where;
    SimAgent* agent = turn.find_agent(agent_id, &where);
    // A resident who is not found or has no session id is skipped silently, so callers can loop
    // over a whole member set without first checking who is still there.
    if (agent && !agent->session_id.empty()) turn.queue_event(*agent, message, body);
}

// The full entry used for ENTER. Mute and moderator state are read from the session at the moment
// of the call, so any change to them must be made before the entry is built.
Json update_entry(const GridSession& s, const std::string& id, const char* transition) {
    return {{"transition", transition},
            {"info", {{"can_voice_chat", true}, {"is_moderator", s.moderator == id}, {"mutes", {{"text", s.text_muted.count(id) != 0}}}}}};
}

Json list_update(const std::string& session_id, Json updates) {
    return {{"session_id", session_id}, {"agent_updates", std::move(updates)}};
}

// The whole roster to one member, and that member's entry to everyone else in the session.
void announce_entry(SimTurn& turn, const std::string& session_id, const GridSession& s, const std::string& who) {
    // The newcomer must already be in joined, or the roster they receive would lack their own
    // entry. With A and B in the session and C entering, C gets entries for A, B and C, while A
    // and B each get C's entry alone.
    Json all = Json::object();
    for (const auto& id : s.joined) all[id] = update_entry(s, id, "ENTER");
    push_to(turn, who, "ChatterBoxSessionAgentListUpdates", list_update(session_id, all));
    Json one{{who, update_entry(s, who, "ENTER")}};
    for (const auto& id : s.joined)
        if (id != who) push_to(turn, id, "ChatterBoxSessionAgentListUpdates", list_update(session_id, one));
}

// Serves both ways of being asked in: the "invite" method passes an empty text, and
// relay_session_line passes the first line spoken, so that the invitation itself carries it. The
// type is 17, the same dialog the session's lines have on the circuit.
Json invitation(SimTurn& turn, const std::string& session_id, const std::string& from, const std::string& text) {
    const std::string name = turn.name_of(from);
    return {{"session_id", session_id},
            {"from_id", from},
            {"from_name", name},
            {"session_name", ""},
            {"instantmessage",
             {{"message_params",
               {{"from_id", from},
                {"from_name", name},
                {"to_id", kNil},
                {"id", session_id},
                {"message", text},
                {"type", 17},
                {"offline", 0},
                {"timestamp", 0},
                {"parent_estate_id", 1},
                {"region_id", kNil},
                {"position", Json::array({0.0, 0.0, 0.0})},
                {"data", {{"binary_bucket", ""}}}}},
              {"agent_params", {{"agent_id", from}}}}}};
}

std::string new_session_id(SessionTable& table) {
    // The fixed prefix is 24 characters and the counter adds 12 hex digits, so 36 characters and
    // the terminator fit in 40. The counter is raised before use: the first conference ends in
    // 000000000001.
    char id[40];
    std::snprintf(id, sizeof id, "c0f5e550-0000-4000-8000-%012x", ++table.counter);
    return id;
}

// The resident whose session header the request carries.
std::string caller_of(SimTurn& turn, const std::string& session_header) {
    // Without this check an empty header would match an agent whose session id is still empty.
    if (session_header.empty()) return {};
    for (auto& [ep, agent] : turn.agents())
        if (!agent->logged_out && lower(agent->session_id) == lower(session_header)) return agent->agent_id;
    return {};
}

// A text member, empty when missing or of another kind.
std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
    return obj[key].get<std::string>();
}

std::string header(const CapRequest& req, const std::string& name) {
    // HTTP header names are case-insensitive, so both sides are lowered. The first match wins, and
    // a missing header gives the same empty string as a blank one.
    for (const auto& [k, v] : req.headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

std::vector<std::string> params_ids(const Json& body) {
    // Used by the methods whose "params" is an array of ids; the person-to-person call sends a
    // single string there and "mute update" an object. Entries that are not strings are skipped,
    // and a missing or differently shaped "params" gives an empty list, not an error.
    std::vector<std::string> ids;
    if (body.contains("params") && body["params"].is_array())
        for (const Json& v : body["params"])
            if (v.is_string()) ids.push_back(lower(v.get<std::string>()));
    return ids;
}

std::string refuse(int status, const std::string& why) {
    return http_response(status, json_to_llsd_xml(Json{{"error", why}}));
}

// One request of a resident; under the simulator's lock.
std::string session_request(SimTurn& turn, const std::string& caller, const Json& body) {
    SessionTable& table = turn.part_state<SessionTable>();
    const std::string method = text_of(body, "method");
    const std::string session_id = lower(text_of(body, "session-id"));
    // The two start methods come before the table lookup because they create the session. Every
    // method after them needs one that exists. Here session_id is only the client's temporary id;
    // the conference gets a new one.
    if (method == "start conference") {
        const std::string id = new_session_id(table);
        GridSession& s = table.sessions[id];
        s.moderator = caller;
        s.joined.insert(caller);
        // The invited residents are told nothing yet and are not marked introduced. Their
        // invitation goes out with the first line spoken, in relay_session_line.
        for (const auto& who : params_ids(body))
            if (who != caller) s.invited.insert(who);
        // Queued ahead of the roster, because this reply ties the client's temporary id to the
        // real id that the roster update uses.
        push_to(turn, caller, "ChatterBoxSessionStartReply",
                {{"temp_session_id", session_id}, {"session_id", id}, {"success", true},
                 {"session_info", {{"type", 0}, {"moderated_mode", {{"voice", false}}}}}});
        announce_entry(turn, id, s, caller);
        return http_response(200, json_to_llsd_xml(Json{{"session_id", id}}));
    }
    if (method == "start p2p voice") {
        // A person-to-person call: the caller's session starts and the callee is rung with the
        // call's voice channel.
        const std::string peer = lower(text_of(body, "params"));
        if (session_id.empty() || peer.empty() || peer == caller) return refuse(400, "Bad call parameters");
        // A person-to-person session is the pair's own: its id is the two residents' ids combined.
        if (session_id != lower(xor_ids(caller, peer))) return refuse(403, "Not this pair's session");
        // If the pair's session already exists, operator[] returns it, so a repeated call keeps
        // those who have joined; only the moderator changes, to the latest caller.
        GridSession& s = table.sessions[session_id];
        s.moderator = caller;
        s.joined.insert(caller);
        // A peer who is already in the session is not put back among the unanswered, though the
        // call below still rings them.
        if (!s.joined.count(peer)) s.invited.insert(peer);
        push_to(turn, caller, "ChatterBoxSessionStartReply",
                {{"temp_session_id", session_id}, {"session_id", session_id}, {"success", true},
                 {"session_info", {{"type", 0}, {"moderated_mode", {{"voice", false}}}}}});
        // The channel is asked for by session id alone, just as the "call" method does, so caller
        // and callee name the same session when they get their voice details.
        Json voice = voice_call_channel(session_id);
        voice["invitation_type"] = 2;
        const std::string name = turn.name_of(caller);
        push_to(turn, peer, "ChatterBoxInvitation",
                {{"session_id", session_id}, {"from_id", caller}, {"from_name", name}, {"session_name", name}, {"voice", voice}});
        return http_response(200, json_to_llsd_xml(Json::object()));
    }
    auto it = table.sessions.find(session_id);
    if (it == table.sessions.end()) return refuse(404, "No such session");
    GridSession& s = it->second;
    // Being invited is enough to pass, since accepting and declining come from residents who have
    // not joined yet.
    const bool member = s.joined.count(caller) || s.invited.count(caller) || s.group;
    if (!member) return refuse(403, "Not a member of this session");
    if (method == "call") return http_response(200, json_to_llsd_xml(Json{{"voice_credentials", voice_call_channel(session_id)}}));
    if (method == "accept invitation") {
        s.invited.erase(caller);
        // Accepting twice is harmless: insert reports that the caller was already there, and the
        // request succeeds without a second ENTER going to the others.
        if (!s.joined.insert(caller).second) return http_response(200, "");
        announce_entry(turn, session_id, s, caller);
        return http_response(200, "");
    }
    if (method == "decline invitation") {
        s.invited.erase(caller);
        // Only someone who had joined is announced as leaving; turning down an unanswered
        // invitation is silent. The caller is erased before the loop, so the LEAVE goes to the
        // remaining members and not to the one who left.
        if (s.joined.erase(caller)) {
            Json leave{{caller, {{"transition", "LEAVE"}, {"info", Json::object()}}}};
            for (const auto& id : s.joined) push_to(turn, id, "ChatterBoxSessionAgentListUpdates", list_update(session_id, leave));
        }
        return http_response(200, "");
    }
    if (method == "invite") {
        for (const auto& who : params_ids(body)) {
            // The joined test comes first so that a member is never added to invited. A failed
            // insert means the resident was already asked, including those named when the
            // conference started, and they are not asked again here.
            if (s.joined.count(who) || !s.invited.insert(who).second) continue;
            // Marked now so that the first line spoken later does not bring a second invitation.
            s.introduced.insert(who);
            push_to(turn, who, "ChatterBoxInvitation", invitation(turn, session_id, caller, ""));
        }
        return http_response(200, "");
    }
    if (method == "mute update") {
        if (s.moderator != caller) return refuse(403, "You are not a moderator of this session");
        const Json params = body.contains("params") ? body["params"] : Json();
        const std::string who = lower(text_of(params, "agent_id"));
        const Json info = params.is_object() && params.contains("mute_info") ? params["mute_info"] : Json();
        if (who.empty() || !s.joined.count(who)) return refuse(404, "No such participant");
        // Only a boolean true mutes. False, a missing "text" or a value of another type lifts the
        // mute.
        if (info.is_object() && info.contains("text") && info["text"].is_boolean() && info["text"].get<bool>()) s.text_muted.insert(who);
        else s.text_muted.erase(who);
        Json one{{who, {{"transition", "UPDATE"}, {"info", {{"mutes", {{"text", s.text_muted.count(who) != 0}}}}}}}};
        // Everyone joined is told, the muted member and the moderator included. The entry carries
        // just the mute state, not the full info that an ENTER has.
        for (const auto& id : s.joined) push_to(turn, id, "ChatterBoxSessionAgentListUpdates", list_update(session_id, one));
        return http_response(200, "");
    }
    return refuse(400, "Unknown method");
}

}  // namespace

// Also used for scripted offers, so the id is whatever the dialog calls for: a session id for
// session lines, an offer's own id there. The bucket is raw bytes encoded by length, so zero bytes
// inside it survive; an offer's bucket is 17 bytes, one for the type and 16 for the item.
Json instant_message(SimTurn& turn, const std::string& from, const std::string& to, std::int64_t dialog,
                     const std::string& id, const std::string& text, const std::string& bucket, bool from_group) {
    return {{"AgentData", {{"AgentID", from}, {"SessionID", kNil}}},
            {"MessageBlock",
             {{"FromGroup", from_group},
              {"ToAgentID", to},
              {"ParentEstateID", 1},
              {"RegionID", kNil},
              {"Position", Json::array({0.0, 0.0, 0.0})},
              {"Offline", 0},
              {"Dialog", dialog},
              {"ID", id},
              {"Timestamp", 0},
              {"FromAgentName", variable_text_field(turn.name_of(from), 1)},
              {"Message", variable_text_field(text, 2)},
              {"BinaryBucket", codec_text::base64(reinterpret_cast<const std::uint8_t*>(bucket.data()), bucket.size())}}}};
}

// The result says whether the message was a session's, not whether it was delivered. A dropped
// session line still returns true, which stops improved_instant_message from treating it further;
// other dialogs return false and go on there.
bool relay_session_line(SimTurn& turn, const Json& msg) {
    const Json* block = first_instance(msg, "MessageBlock");
    const std::int64_t dialog = static_cast<std::int64_t>(number_field(block, "Dialog"));
    if (dialog != 15 && dialog != 16 && dialog != 17) return false;
    const std::string from = turn.agent.agent_id;
    const std::string session_id = lower(text_field(block, "ID"));
    const std::string text = kept_message_text(block, "Message");
    SessionTable& table = turn.part_state<SessionTable>();
    auto it = table.sessions.find(session_id);
    // For a group the session id is the group's id, which is why it can be used to look up the
    // members.
    if (dialog == 15) {
        // Opening a group's session: the group's members may join.
        const auto members = group_member_ids(turn, session_id);
        if (!members.count(from)) return true;
        // The first member to open the session becomes its moderator and all members are put down
        // as invited; the opener's own entry is removed just below. Later openers find the session
        // and simply join it.
        if (it == table.sessions.end()) {
            it = table.sessions.emplace(session_id, GridSession{}).first;
            it->second.group = true;
            it->second.moderator = from;
            for (const auto& m : members) it->second.invited.insert(m);
        }
        GridSession& s = it->second;
        s.invited.erase(from);
        if (s.joined.insert(from).second) announce_entry(turn, session_id, s, from);
        return true;
    }
    // The end test must stay first, as the next one dereferences the iterator. Being invited is
    // not enough to speak: the sender has to have joined. Dialog 16 ends here too, consumed
    // without effect.
    if (it == table.sessions.end() || !it->second.joined.count(from) || text.empty() || dialog != 17) return true;
    GridSession& s = it->second;
    if (s.text_muted.count(from)) return true;  // a moderator silenced this member
    // A copy, so that adding the invited does not make them members. With A and B joined and C
    // invited, a line from A goes to B and C.
    std::set<std::string> audience = s.joined;
    audience.insert(s.invited.begin(), s.invited.end());
    for (const auto& to : audience) {
        if (to == from) continue;
        asio::ip::udp::endpoint where;
        SimAgent* target = turn.find_agent(to, &where);
        // Skipped before introduced is touched, so a resident who is away now still gets the
        // invitation with the first line that finds them.
        if (!target) continue;
        // The first line a resident hears of the session comes as its invitation on the event
        // queue, and over the circuit as well; the client shows it once.
        if (s.introduced.insert(to).second) push_to(turn, to, "ChatterBoxInvitation", invitation(turn, session_id, from, text));
        turn.send_to(*target, where, "ImprovedInstantMessage", instant_message(turn, from, to, 17, session_id, text, "", s.group),
                     true);
    }
    return true;
}

// "chatsession close <session-id> [reason...]": the grid ends a session for everyone in it.
// "chatsession voice <agent-id> <session-id> <from-id>": a voice call rings that resident.
bool chat_session_control(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    // The first word is the command's own name and is read only to get past it.
    std::string word, verb;
    in >> word >> verb;
    if (verb == "close") {
        std::string session_id, reason;
        in >> session_id;
        std::getline(in, reason);
        // The rest of the line still starts with the blank after the id. Leading blanks are cut,
        // and a reason of blanks alone counts as none, in which case the field is left out of the
        // event.
        if (const auto start = reason.find_first_not_of(' '); start != std::string::npos) reason = reason.substr(start);
        else reason.clear();
        session_id = lower(session_id);
        if (session_id.empty()) return false;
        sim.with_agent("", [&](SimTurn& turn) {
            SessionTable& table = turn.part_state<SessionTable>();
            auto it = table.sessions.find(session_id);
            // An unknown session is not an error to the command, which still returns true; only a
            // missing id gives false.
            if (it == table.sessions.end()) return;
            Json body{{"session_id", session_id}};
            if (!reason.empty()) body["reason"] = reason;
            // Only joined members are told, not those still invited. This must come before the
            // erase, which invalidates the iterator.
            for (const auto& id : it->second.joined) push_to(turn, id, "ForceCloseChatterBoxSession", body);
            table.sessions.erase(it);
        });
        return true;
    }
    if (verb == "voice") {
        std::string to, session_id, from;
        in >> to >> session_id >> from;
        if (to.empty() || session_id.empty() || from.empty()) return false;
        // The session table is not consulted, so a resident can be rung for a session that was
        // never opened here.
        sim.with_agent("", [&](SimTurn& turn) {
            push_to(turn, lower(to), "ChatterBoxInvitation",
                    {{"session_id", session_id},
                     {"from_id", from},
                     {"from_name", turn.name_of(from)},
                     {"session_name", turn.name_of(from)},
                     {"voice", [&] {
                          Json voice = voice_call_channel(session_id);
                          voice["invitation_type"] = 1;
                          return voice;
                      }()}});
        });
        return true;
    }
    return false;
}

std::string on_chat_session_request(CapsService& caps, const CapRequest& req) {
    if (req.method != "POST") return refuse(405, "POST only");
    auto decoded = decode_response_body(req.body, "application/llsd+xml");
    if (!decoded.ok || !decoded.value.is_object()) return refuse(400, "Malformed request");
    Simulator* sim = caps.simulator();
    // The answer that stands unless a caller is identified: with no simulator, or with no resident
    // matching the header, the request ends as 401.
    std::string out = refuse(401, "Unknown session");
    const std::string session_header = header(req, "X-SecondLife-Session-ID");
    if (sim) {
        sim->with_agent("", [&](SimTurn& turn) {
            // An agent id already on the request takes precedence; the session header is searched
            // only when there is none.
            const std::string caller = req.agent_id.empty() ? caller_of(turn, session_header) : lower(req.agent_id);
            if (!caller.empty()) out = session_request(turn, caller, decoded.value);
        });
    }
    return out;
}

}  // namespace zoph::grid
