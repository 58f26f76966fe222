// The event-queue messages of group and conference sessions: invitations (voice and text),
// start replies, participant updates and forced closes, as one table of cases.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <set>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/eventqueue/eq_dispatch.hpp"
#include "bridge/names/names.hpp"
#include "bridge/util.hpp"

using namespace zoph;

namespace {

// The first four characters of these ids differ, because word() shortens ids to that length.
// Agent, Ann and Bob also sort in this order, and the roster case expects them at positions 0, 1
// and 2.
const std::string kAgent = "1111aaaa-2222-3333-4444-555555555555";
const std::string kAnn = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kBob = "bbbbbbbb-0000-0000-0000-00000000000b";
const std::string kConf = "c0c0c0c0-0000-4000-8000-000000000001";
const std::string kGroup = "abcdef00-1111-2222-3333-444455556666";

std::string upper(std::string id) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

// A state with just an agent id and a clock. The id is needed to recognise the agent's own lines
// and one-to-one sessions; the clock matches the default of Step::at_ms.
CircuitState fresh() {
    CircuitState s;
    s.agent_id = kAgent;
    s.dispatch_ms = 100000;
    return s;
}

// Builds a text invitation in the snake-case spelling, then applies extra to the message params: a
// null value removes a key, another value sets it. So {"id", nullptr} with {"sessionId", kConf}
// leaves only the camel-case session key there. The outer session_id and from_id stay as they
// were.
Json invitation(const std::string& session, const std::string& from, const std::string& text, Json extra = Json::object()) {
    Json params{{"from_id", from}, {"id", session}, {"from_name", "Ann Smith"}, {"message", text}};
    for (auto& [k, v] : extra.items()) {
        if (v.is_null()) params.erase(k);
        else params[k] = v;
    }
    return {{"session_id", session}, {"from_id", from}, {"instantmessage", {{"message_params", params}}}};
}

// Has no instantmessage member, so the voice part alone decides what is emitted. The caller's name
// sits at the top level here, not in message params.
Json voice_only(Json voice) {
    return {{"session_id", kConf}, {"from_id", kAnn}, {"from_name", "Ann Smith"}, {"session_name", "Chat"}, {"voice", std::move(voice)}};
}

// Entries map an agent id either to a plain word such as "ENTER" or to an object with transition
// and info; the cases use both forms.
Json updates(const std::string& session, Json entries) {
    return {{"session_id", session}, {"agent_updates", std::move(entries)}};
}

// One effect as a short word: the event's name, "resolve:<ids>" or "accept:<session>".
std::string word(const Effect& e) {
    if (e.is<Effect::Emit>()) return e.as<Effect::Emit>().name;
    if (e.is<Effect::ResolveNames>()) {
        std::string ids;
        // Ids are cut to four characters and joined with commas, so two of them would read
        // "resolve:aaaa,bbbb". The order is that of the effect.
        for (const auto& id : e.as<Effect::ResolveNames>().ids) ids += (ids.empty() ? "" : ",") + id.substr(0, 4);
        return "resolve:" + ids;
    }
    if (e.is<Effect::AcceptChatInvitation>()) return "accept:" + e.as<Effect::AcceptChatInvitation>().session_id.substr(0, 4);
    // Keeps an effect of another kind in the list, so that it makes a case fail instead of passing
    // unnoticed.
    return "other";
}

struct Step {
    std::string name;
    Json body;
    // The clock is set to this before the step runs. Only cases that depend on time need to give
    // it.
    std::uint64_t at_ms = 100000;
};

// One row of the table. Its steps run in order on one shared state, so an earlier step can prepare
// a roster or a shown line for the last one. An empty setup or check is skipped.
struct Case {
    std::string label;
    std::function<void(CircuitState&)> setup;
    std::vector<Step> steps;
    std::vector<std::string> last;                    // words of the last step's effects
    // Runs only when the words matched, so it may index the effects by their position in last.
    std::function<void(const CircuitState&, const Effects&)> check;
};

TEST(ChatSessionMessages, TableOfCases) {
    // The id is captured by value, because the returned function runs long after the argument is
    // gone.
    const auto mute = [](const std::string& id) { return [id](CircuitState& s) { s.people.mute_list[id] = 0; }; };
    const auto payload = [](const Effects& e, std::size_t i) { return e.at(i).as<Effect::Emit>().payload; };
    Json params{{"fromId", kAnn}, {"sessionId", kConf}, {"message", "x"}};
    Json other_spelling = Json::object();
    // This body has no session_id or from_id at the top level, so both ids can come only from the
    // camel-case params inside.
    other_spelling["instant_message"]["messageParams"] = params;
    // In the cases with a repeated line the limit itself lies outside the window: 104999 - 100000
    // = 4999 hides the second im, 105000 - 100000 = 5000 shows it. Name lookup and acceptance go
    // out either way. A line already shown through the circuit is known by a key of "udp",
    // session, sender and text, joined with NUL characters so that neighbouring fields cannot run
    // together. The match uses the key up, which is why im_echo_keys ends empty.
    const std::vector<Case> cases = {
        {"voice only: one invitation with the voice members", {},
         {{"ChatterBoxInvitation", voice_only({{"channel_uri", "sip:c@v"}, {"channel_credentials", "pw"}, {"invitation_type", 1}})}},
         {"voice-call-invite"},
         [&](const CircuitState&, const Effects& e) {
             // The whole object is compared, so an additional member would fail too.
             // channel_credentials reaches the page as credentials.
             EXPECT_EQ(payload(e, 0), (Json{{"sessionId", kConf}, {"sessionName", "Chat"}, {"fromId", kAnn}, {"fromName", "Ann Smith"},
                                           {"invitationType", 1}, {"channelUri", "sip:c@v"}, {"credentials", "pw"}}));
         }},
        {"voice without channel_uri: nothing", {}, {{"ChatterBoxInvitation", voice_only({{"invitation_type", 1}})}}, {}, {}},
        {"voice invitation_type 2.0 reads as -1", {},
         {{"ChatterBoxInvitation", voice_only({{"channel_uri", "sip:c@v"}, {"invitation_type", 2.0}})}},
         {"voice-call-invite"},
         [&](const CircuitState&, const Effects& e) { EXPECT_EQ(payload(e, 0)["invitationType"], -1); }},
        {"voice from a muted caller: nothing", mute(kAnn),
         {{"ChatterBoxInvitation", voice_only({{"channel_uri", "sip:c@v"}})}}, {}, {}},
        {"conference line: name, acceptance, im with the session", {},
         {{"ChatterBoxInvitation", invitation(kConf, kAnn, "hello all")}},
         {"resolve:aaaa", "accept:c0c0", "im"},
         [&](const CircuitState& s, const Effects& e) {
             // Index 2, since the name lookup and the acceptance come before the im.
             const Json im = payload(e, 2);
             EXPECT_EQ(im["session"], (Json{{"id", kConf}, {"type", "conference"}, {"title", ""}}));
             EXPECT_EQ(im["participant"], (Json{{"id", kAnn}, {"name", "Ann Smith"}, {"online", true}, {"userName", "Ann Smith"}}));
             // The helper puts the session into the params as id, and that id becomes the imId.
             EXPECT_EQ(im["message"]["imId"], kConf);
             EXPECT_FALSE(im["message"]["emote"].get<bool>());
             // The name carried by the line is cached at once, although a lookup for the same id
             // is sent as well.
             ASSERT_NE(cached_name(s, kAnn), nullptr);
         }},
        {"camel-case keys, empty from_id falling through", {},
         {{"ChatterBoxInvitation",
           invitation(kConf, kAnn, "hi", {{"from_id", ""}, {"fromId", kAnn}, {"id", nullptr}, {"sessionId", kConf}})}},
         {"resolve:aaaa", "accept:c0c0", "im"}, {}},
        {"instant_message spelling", {},
         {{"ChatterBoxInvitation", other_spelling}},
         {"resolve:aaaa", "accept:c0c0", "im"}, {}},
        {"group session, muted sender: name and acceptance, no im",
         [](CircuitState& s) { s.groups.group_ids.insert(kGroup); s.people.mute_list[kAnn] = 0; },
         {{"ChatterBoxInvitation", invitation(kGroup, kAnn, "hello group")}}, {"resolve:aaaa", "accept:abcd"}, {}},
        {"group line: type group", [](CircuitState& s) { s.groups.group_ids.insert(kGroup); },
         {{"ChatterBoxInvitation", invitation(upper(kGroup), kAnn, "hi")}}, {"resolve:aaaa", "accept:ABCD", "im"},
         [&](const CircuitState&, const Effects& e) { EXPECT_EQ(payload(e, 2)["session"]["type"], "group"); }},
        {"conference, muted sender, unknown session: nothing", mute(kAnn),
         {{"ChatterBoxInvitation", invitation(kConf, kAnn, "hi")}}, {}, {}},
        {"conference, muted sender after its roster: name and acceptance, no im", mute(kAnn),
         {{"ChatterBoxSessionAgentListUpdates", updates(kConf, {{kBob, "ENTER"}, {kAgent, "ENTER"}})},
          {"ChatterBoxInvitation", invitation(kConf, kAnn, "hi")}},
         {"resolve:aaaa", "accept:c0c0"}, {}},
        {"one-to-one (XOR) session: no acceptance, no session member", {},
         {{"ChatterBoxInvitation", invitation(xor_uuid_text(kAgent, kAnn), kAnn, "psst")}}, {"resolve:aaaa", "im"},
         [&](const CircuitState&, const Effects& e) { EXPECT_FALSE(payload(e, 1).contains("session")); }},
        {"nil session or own sender: nothing", {},
         {{"ChatterBoxInvitation", invitation(std::string(kNilId), kAnn, "x")},
          {"ChatterBoxInvitation", invitation(kConf, kAgent, "x")}},
         {}, {}},
        {"the same line twice within 5000 ms: shown once", {},
         {{"ChatterBoxInvitation", invitation(kConf, kAnn, "again"), 100000},
          {"ChatterBoxInvitation", invitation(kConf, kAnn, "again"), 104999}},
         {"resolve:aaaa", "accept:c0c0"}, {}},
        {"the same line 5000 ms apart: shown twice", {},
         {{"ChatterBoxInvitation", invitation(kConf, kAnn, "again"), 100000},
          {"ChatterBoxInvitation", invitation(kConf, kAnn, "again"), 105000}},
         {"resolve:aaaa", "accept:c0c0", "im"}, {}},
        {"shown through the circuit first: not again",
         [](CircuitState& s) { mark_echo_key(s, std::string("udp") + '\0' + kConf + '\0' + kAnn + '\0' + "both roads"); },
         {{"ChatterBoxInvitation", invitation(kConf, kAnn, "both roads"), 101000}}, {"resolve:aaaa", "accept:c0c0"},
         [](const CircuitState& s, const Effects&) { EXPECT_TRUE(s.im_echo_keys.empty()); }},
        {"emotes: /me with a space, not /meow", {},
         {{"ChatterBoxInvitation", invitation(kConf, kAnn, "/meow")}}, {"resolve:aaaa", "accept:c0c0", "im"},
         [&](const CircuitState&, const Effects& e) { EXPECT_FALSE(payload(e, 2)["message"]["emote"].get<bool>()); }},
        {"start reply with only the temporary id, failed", {},
         {{"ChatterBoxSessionStartReply", {{"temp_session_id", "t1"}, {"success", false}}}},
         {"im-session-remap", "im-session-started"},
         [&](const CircuitState&, const Effects& e) {
             // Without a session id the temporary one stands in for it, so the remap maps t1 to
             // itself and the failure still reaches the page.
             EXPECT_EQ(payload(e, 0), (Json{{"tempId", "t1"}, {"sessionId", "t1"}, {"success", false}}));
             EXPECT_EQ(payload(e, 1), (Json{{"sessionId", "t1"}, {"tempId", "t1"}, {"success", false}}));
         }},
        {"start reply with only the session id", {},
         {{"ChatterBoxSessionStartReply", {{"sessionId", kConf}}}}, {"im-session-started"},
         [&](const CircuitState&, const Effects& e) { EXPECT_EQ(payload(e, 0), (Json{{"sessionId", kConf}, {"tempId", ""}, {"success", true}})); }},
        {"start reply without ids: nothing", {}, {{"ChatterBoxSessionStartReply", {{"success", true}}}}, {}, {}},
        {"roster: entries in id order, unnamed ids asked for, own moderation",
         [](CircuitState& s) { cache_name(s, kBob, "Bob"); },
         {{"ChatterBoxSessionAgentListUpdates",
           updates(kConf, {{kBob, {{"transition", "ENTER"}, {"info", {{"is_moderator", "true"}}}}},
                           {kAnn, {{"info", {{"mutes", {{"text", 1}}}}}}},
                           {kAgent, {{"transition", "ENTER"}, {"info", {{"is_moderator", true}}}}}})}},
         {"im-roster", "resolve:aaaa"},
         [&](const CircuitState& s, const Effects& e) {
             const Json r = payload(e, 0);
             EXPECT_EQ(r["type"], "conference");
             // This is the agent's own right to moderate, taken from its own entry in the same
             // update.
             EXPECT_TRUE(r["moderator"].get<bool>());
             ASSERT_EQ(r["participants"].size(), 3u);
             // The agent has no cached name either, yet the expected lookup holds only Ann: the
             // agent's own id is not asked for.
             EXPECT_EQ(r["participants"][0], (Json{{"id", kAgent}, {"name", ""}, {"online", true}, {"isModerator", true}, {"muted", false}}));
             // Ann's entry has no transition and still counts as present. mutes.text given as the
             // number 1 reads as muted.
             EXPECT_EQ(r["participants"][1], (Json{{"id", kAnn}, {"name", ""}, {"online", true}, {"isModerator", false}, {"muted", true}}));
             // Bob's name was cached by the setup, which is also why he is missing from the
             // lookup.
             EXPECT_EQ(r["participants"][2]["name"], "Bob");
             EXPECT_TRUE(s.chat.im_sessions.at(kConf).own_moderator);
         }},
        {"LEAVE removes, leave counts as an enter", {},
         {{"ChatterBoxSessionAgentListUpdates", updates(kConf, {{kAnn, "ENTER"}, {kBob, "ENTER"}, {kAgent, "ENTER"}})},
          {"ChatterBoxSessionAgentListUpdates", updates(kConf, {{kAnn, "LEAVE"}, {kBob, "leave"}})}},
         {"im-roster", "resolve:bbbb"},
         [](const CircuitState& s, const Effects&) {
             const auto& p = s.chat.im_sessions.at(kConf).participants;
             // Three entered and only the upper-case LEAVE took effect, so the agent and Bob
             // remain.
             EXPECT_EQ(p.size(), 2u);
             EXPECT_EQ(p.count(kAnn), 0u);
         }},
        {"mutes.voice only: not muted; moderator flag kept without is_moderator; the unchanged roster not sent again", {},
         {{"ChatterBoxSessionAgentListUpdates", updates(kConf, {{kAnn, {{"info", {{"is_moderator", 1}}}}}, {kAgent, "ENTER"}})},
          {"ChatterBoxSessionAgentListUpdates", updates(kConf, {{kAnn, {{"info", {{"mutes", {{"voice", true}}}}}}}})}},
         {},
         [](const CircuitState& s, const Effects&) {
             const auto& ann = s.chat.im_sessions.at(kConf).participants.at(kAnn);
             // The second update says nothing about is_moderator, so the 1 from the first one has
             // to survive. As the page sees neither a changed flag nor a changed mute, no effect
             // is expected.
             EXPECT_TRUE(ann.is_moderator);
             EXPECT_FALSE(ann.muted);
         }},
        {"a roster that proves one-to-one: session dropped, nothing emitted", {},
         {{"ChatterBoxSessionAgentListUpdates", updates(xor_uuid_text(kAgent, kAnn), {{kAnn, "ENTER"}, {kAgent, "ENTER"}})}}, {},
         [](const CircuitState& s, const Effects&) { EXPECT_TRUE(s.chat.im_sessions.empty()); }},
        {"a group roster is never one-to-one",
         [](CircuitState& s) { s.groups.group_ids.insert(xor_uuid_text(kAgent, kAnn)); },
         {{"ChatterBoxSessionAgentListUpdates", updates(xor_uuid_text(kAgent, kAnn), {{kAnn, "ENTER"}})}},
         {"im-roster", "resolve:aaaa"}, {}},
        {"force close without reason, unknown session", {},
         {{"ForceCloseChatterBoxSession", {{"session_id", kConf}}}}, {"im-session-force-close"},
         [&](const CircuitState&, const Effects& e) {
             // The close is passed on even though no such session is held, with a default text in
             // place of the missing reason.
             EXPECT_EQ(payload(e, 0), (Json{{"sessionId", kConf}, {"reason", "The chat session was closed"}}));
         }},
        {"force close removes the session", {},
         {{"ChatterBoxSessionAgentListUpdates", updates(kConf, {{kAnn, "ENTER"}, {kAgent, "ENTER"}})},
          {"ForceCloseChatterBoxSession", {{"sessionId", kConf}, {"reason", "Moderator ended it"}}}},
         {"im-session-force-close"},
         [&](const CircuitState& s, const Effects& e) {
             // This message uses the camel-case sessionId and the case before it session_id; both
             // are accepted.
             EXPECT_EQ(payload(e, 0)["reason"], "Moderator ended it");
             EXPECT_TRUE(s.chat.im_sessions.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own state, so mutes, echo keys and rosters do not leak into the next
        // one.
        CircuitState s = fresh();
        if (c.setup) c.setup(s);
        Effects last;
        for (const Step& step : c.steps) {
            s.dispatch_ms = step.at_ms;
            // Only the last step's effects are compared; what earlier steps did shows through the
            // state they leave behind.
            last.clear();
            dispatch_event_queue_message(last, s, step.name, step.body);
        }
        std::vector<std::string> words;
        for (const Effect& e : last) words.push_back(word(e));
        EXPECT_EQ(words, c.last);
        // Without the match, a check could read an effect that is not there or is of another kind.
        if (c.check && words == c.last) c.check(s, last);
    }
}

TEST(ChatSessionMessages, ParticipantTableIsBounded) {
    CircuitState s = fresh();
    // 300 different sessions, numbered 0 to 299, go past the bound of 256 checked below.
    for (int i = 0; i < 300; ++i) {
        Effects e;
        char id[40];
        // The id is 24 fixed characters plus 12 digits, so 36 and the terminator fit into the 40
        // bytes.
        std::snprintf(id, sizeof id, "c0c0c0c0-0000-4000-8000-%012d", i);
        dispatch_event_queue_message(e, s, "ChatterBoxSessionAgentListUpdates", updates(id, {{kAnn, "ENTER"}}));
    }
    // Checks the upper limit only and does not settle which sessions are kept.
    EXPECT_LE(s.chat.im_sessions.size(), 256u);
}

// Participants are capped over all sessions; each update tells the page only what changed in
// the roster it shows (at most 500 members, moderators first), and names are asked for those.
TEST(ChatSessionMessages, ParticipantFloodStaysAtTheBound) {
    CircuitState s = fresh();
    // Makes an id from an eight-character prefix and a number, padded with zeros so that text
    // order follows number order.
    auto id_of = [](const char* prefix, int n) {
        char id[40];
        std::snprintf(id, sizeof id, "%s-0000-4000-8000-%012d", prefix, n);
        return std::string(id);
    };
    std::size_t emits = 0;
    std::set<std::string> asked;
    // Offers 7 * 30 * 100 = 21000 participants, 1000 more than may be held over all sessions.
    for (int session = 0; session < 7; ++session) {
        const std::string sid = id_of("c1c1c1c1", session);
        for (int batch = 0; batch < 30; ++batch) {
            Json agents = Json::object();
            // Numbers within a session stay below 3000, so the step of 10000 keeps the sessions'
            // agents apart: session 2, batch 3, n 4 gives 20304.
            for (int n = 0; n < 100; ++n) agents[id_of("d0d0d0d0", session * 10000 + batch * 100 + n)] = "ENTER";
            Effects e;
            dispatch_event_queue_message(e, s, "ChatterBoxSessionAgentListUpdates",
                                         Json{{"session_id", sid}, {"agent_updates", std::move(agents)}});
            for (const Effect& effect : e) {
                if (effect.is<Effect::Emit>()) {
                    ++emits;
                    EXPECT_LE(effect.as<Effect::Emit>().payload["participants"].size(), 500u);
                }
                if (effect.is<Effect::ResolveNames>())
                    for (const auto& id : effect.as<Effect::ResolveNames>().ids) asked.insert(id);
            }
        }
    }
    std::size_t held = 0;
    for (const auto& [_, session] : s.chat.im_sessions) held += session.participants.size();
    EXPECT_EQ(held, 20000u);
    // The first six sessions hold all their 3000 agents, 18000 together, which leaves 2000 places
    // for the last one. Newcomers are turned away at the bound; nobody already held is pushed out.
    EXPECT_EQ(s.chat.im_sessions.at(id_of("c1c1c1c1", 6)).participants.size(), 2000u);
    // asked is a set, so an id looked up again in a later batch counts once.
    EXPECT_EQ(asked.size(), 7u * 500u);  // the shown members of each session only
    // Batches 0 to 4 fill the 500 shown places with 5 * 100 agents. Later agents have higher ids
    // and sort behind them, so the shown roster stays the same.
    EXPECT_EQ(emits, 7u * 5u);    // each session's roster changed in its first five batches only
    // The same update again changes nothing; a moderator joining a full session is shown at once.
    const std::string first = id_of("c1c1c1c1", 0);
    Effects again;
    // Agent 0 of the first session is already held as entered, so neither a roster nor a lookup is
    // due.
    dispatch_event_queue_message(again, s, "ChatterBoxSessionAgentListUpdates",
                                 Json{{"session_id", first}, {"agent_updates", {{id_of("d0d0d0d0", 0), "ENTER"}}}});
    EXPECT_TRUE(again.empty());
    Effects mod;
    // Agent 2999 (batch 29, n 99) is already held in the first session, so the full table does not
    // stand in the way. It was outside the 500 shown until the moderator flag moved it to the
    // front.
    dispatch_event_queue_message(mod, s, "ChatterBoxSessionAgentListUpdates",
                                 Json{{"session_id", first},
                                      {"agent_updates", {{id_of("d0d0d0d0", 2999), {{"info", {{"is_moderator", true}}}}}}}});
    // Stops the test here when nothing was sent, because mod[0] is read next.
    ASSERT_FALSE(mod.empty());
    const Json& roster = mod[0].as<Effect::Emit>().payload;
    EXPECT_EQ(roster["participants"][0]["id"], id_of("d0d0d0d0", 2999));
    // The size stays at the limit, so the new first entry has displaced one of the members shown
    // before.
    EXPECT_EQ(roster["participants"].size(), 500u);
}

}  // namespace
