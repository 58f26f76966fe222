/*
 * Checks that the session journal keeps a record of the running session from named events, so that
 * a snapshot can give the whole state back. Events go in through record, or through emit_event for
 * the shared journal, while the page's own additions go in through the note calls, which return an
 * empty string when accepted and the reason when not. A "connected" event has to come first,
 * because nothing is kept before it. The later tests attach a keeper, which is handed each chat
 * line for writing, and check the order, the file name and the account of those lines.
 */
#include <gtest/gtest.h>

#include <string>

#include <algorithm>

#include "bridge/session/session_journal.hpp"
#include "bridge/util.hpp"
#include "core/events.hpp"

using namespace zoph;

namespace {

// Ann is the logged-in agent, Bob is a buddy from the start, and Cat is not one until a test adds
// her. The Cat id also serves as an object id and as a group session id below.
const char* kAnn = "11111111-1111-1111-1111-111111111111";
const char* kBob = "22222222-2222-2222-2222-222222222222";
const char* kCat = "33333333-3333-3333-3333-333333333333";

// The display name stays "Ann" whichever id is passed, so a test that connects as Bob changes only
// the id. Bob starts offline, which makes a later "buddy-online" visible.
Json connected(const char* agent) {
    return Json{{"agent", {{"id", agent}, {"displayName", "Ann"}}},
                {"region", {{"name", "Zoph Test"}, {"handle", "1"}}},
                {"position", {{"x", 128}, {"y", 128}, {"z", 25}}},
                {"buddies", Json::array({{{"id", kBob}, {"name", "Bob"}, {"online", false}}})}};
}

Json chat(int n) { return Json{{"id", "c" + std::to_string(n)}, {"text", "line " + std::to_string(n)}}; }

// A buddy missing from the list is reported as a failure of its own. Otherwise the false returned
// for it would pass as "offline" in an EXPECT_FALSE.
bool online(const Json& snap, const char* id) {
    for (const Json& b : snap["connected"]["buddies"])
        if (b["id"] == id) return b.value("online", false);
    ADD_FAILURE() << "no buddy " << id;
    return false;
}

}  // namespace

TEST(SessionJournal, NoSessionNoSnapshot) {
    SessionJournal j;
    EXPECT_EQ(j.snapshot(), Json({{"live", false}}));
    j.record("chat", chat(1));  // nothing is kept before a session
    j.record("connected", connected(kAnn));
    EXPECT_TRUE(j.snapshot()["chat"].empty());
}

TEST(SessionJournal, KeepsTheRecordInStepWithTheSession) {
    SessionJournal j;
    j.record("connected", connected(kAnn));
    j.record("buddy-online", Json{{"ids", {"22222222-2222-2222-2222-222222222222"}}});
    j.record("buddy-added", Json{{"id", kCat}, {"name", "Cat"}});
    // A second add with a known id must not make a second buddy; the count of 2 below is Bob and
    // Cat.
    j.record("buddy-added", Json{{"id", kCat}, {"name", "Cat again"}});
    // Region events are merged into what is known: the flags are added here and are still there
    // after the teleport below.
    j.record("region", Json{{"name", "Zoph Test"}, {"flags", 4}});
    j.record("teleport-finish", Json{{"position", {{"x", 10}, {"y", 20}, {"z", 30}}}, {"region", {{"name", "home"}, {"handle", "2"}}}});
    // The entry whose id is the number 7 is skipped without harm to Bob's, so one name is left.
    j.record("names-updated", Json{{"names", Json::array({{{"id", kBob}, {"displayName", "Bobby"}}, {{"id", 7}}})}});
    // The snapshot is a value taken at this moment. Later records do not show in it, so it is
    // taken again after each group of changes.
    Json snap = j.snapshot();
    ASSERT_TRUE(snap["live"].get<bool>());
    EXPECT_TRUE(online(snap, kBob));
    EXPECT_FALSE(online(snap, kCat));
    EXPECT_EQ(snap["connected"]["buddies"].size(), 2u);
    // A teleport to "home" names no region; the handle it brings is kept.
    EXPECT_EQ(snap["connected"]["region"], Json({{"name", "Zoph Test"}, {"handle", "2"}, {"flags", 4}}));
    EXPECT_EQ(snap["connected"]["position"]["x"], 10);
    ASSERT_EQ(snap["names"].size(), 1u);
    EXPECT_EQ(snap["names"][0]["displayName"], "Bobby");

    // One notice naming several friends, as the grid sends them (ids in any case, some not friends).
    j.record("buddy-offline", Json{{"ids", {"44444444-4444-4444-4444-444444444444", kBob, 5}}});
    EXPECT_FALSE(online(j.snapshot(), kBob));
    // Each of these ids differs from a buddy's in a single character, so an id has to match as a
    // whole to change anyone's state.
    j.record("buddy-online", Json{{"ids", {"33333333-3333-3333-3333-33333333333A", "2222222A-2222-2222-2222-222222222222"}}});
    EXPECT_FALSE(online(j.snapshot(), kBob));
    j.record("buddy-online", Json{{"ids", {kCat, "22222222-2222-2222-2222-222222222222"}}});
    EXPECT_TRUE(online(j.snapshot(), kBob));
    EXPECT_TRUE(online(j.snapshot(), kCat));

    j.record("buddy-offline", Json{{"ids", {kBob}}});
    j.record("buddy-removed", Json{{"id", kCat}});
    snap = j.snapshot();
    EXPECT_FALSE(online(snap, kBob));
    EXPECT_EQ(snap["connected"]["buddies"].size(), 1u);

    // The groups and the active group, told once per change, are kept as last told.
    const Json builders{{"id", "9a000000-0000-4000-8000-000000000001"}, {"name", "Builders"}};
    j.record("group-membership", Json{{"groups", Json::array({builders})}});
    j.record("active-group", Json{{"id", builders["id"]}, {"name", "Builders"}, {"title", "Founder"}});
    // An empty list replaces the groups told before, yet leaves the active group alone, since the
    // two are kept apart.
    j.record("group-membership", Json{{"groups", Json::array()}});
    snap = j.snapshot();
    EXPECT_EQ(snap["connected"]["groups"], Json({{"groups", Json::array()}}));
    EXPECT_EQ(snap["connected"]["activeGroup"]["title"], "Founder");
}

TEST(SessionJournal, LinesAreBoundedAndSayWhenOlderOnesWent) {
    SessionJournal j;
    j.record("connected", connected(kAnn));
    // Fills the list exactly to its bound with c0, c1 and so on. Reaching the bound loses nothing,
    // so "trimmed" is still false.
    for (std::size_t i = 0; i < SessionJournal::kMaxChat; ++i) j.record("chat", chat(static_cast<int>(i)));
    EXPECT_FALSE(j.snapshot()["trimmed"].get<bool>());
    // One line over the bound pushes out c0 alone, which leaves c1 at the front and c9999 at the
    // back.
    j.record("chat", chat(9999));
    Json snap = j.snapshot();
    EXPECT_TRUE(snap["trimmed"].get<bool>());
    ASSERT_EQ(snap["chat"].size(), SessionJournal::kMaxChat);
    EXPECT_EQ(snap["chat"][0]["id"], "c1");
    EXPECT_EQ(snap["chat"].back()["id"], "c9999");
}

TEST(SessionJournal, InstantMessagesFromTheCoreAndThePage) {
    SessionJournal j;
    const Json line{{"sessionId", "s1"}, {"message", {{"id", "m1"}, {"text", "hi"}, {"outgoing", true}}}};
    // The refusal comes back as text for the caller, and the line is not kept for later: after
    // connecting, the same line has to be noted again.
    EXPECT_EQ(j.note_im(line), "no live session");
    j.record("connected", connected(kAnn));
    j.record("im", Json{{"sessionId", "s1"}, {"message", {{"id", "m0"}, {"text", "hello"}}}, {"participant", {{"id", kBob}}}});
    j.record("im", Json{{"sessionId", "s1"}});  // no message: not a line
    EXPECT_EQ(j.note_im(line), "");
    struct Row {
        Json entry;
        const char* error;
    } bad[] = {
        {Json{{"message", {{"text", "x"}}}}, "a line needs a sessionId and a message"},
        {Json{{"sessionId", "s1"}, {"message", "text"}}, "a line needs a sessionId and a message"},
        {Json{{"sessionId", "s1"}, {"message", {{"text", std::string(SessionJournal::kMaxNoteBytes, 'x')}}}},
         "the line is too long"},
        {Json::array(), "a line needs a sessionId and a message"},
    };
    // The dump is cut to 80 characters because one row carries a text of kMaxNoteBytes characters,
    // which would flood the failure message.
    for (const auto& row : bad) EXPECT_EQ(j.note_im(row.entry), row.error) << row.entry.dump().substr(0, 80);
    Json snap = j.snapshot();
    // Only m0 from the core and m1 from the page are there, in order of arrival. The record
    // without a message and the refused notes added nothing.
    ASSERT_EQ(snap["im"].size(), 2u);
    EXPECT_EQ(snap["im"][1]["message"]["id"], "m1");
    // A session the grid closed is not brought back.
    j.record("im-session-force-close", Json{{"sessionId", "S1"}});
    // The session was recorded as "s1" and closed as "S1", so session ids are compared without
    // regard to letter case.
    EXPECT_TRUE(j.snapshot()["im"].empty());
}

TEST(SessionJournal, LossReconnectionAndLogout) {
    SessionJournal j;
    j.record("connected", connected(kAnn));
    j.record("chat", chat(1));
    // The watchdog's delay keeps the session.
    j.record("session-lost", Json{{"reason", "Simulator: no response for 30 s"}});
    // A loss that names no kind leaves the session live; the one below with the kind "kicked" ends
    // it.
    EXPECT_TRUE(j.snapshot()["live"].get<bool>());
    j.record("session-lost", Json{{"reason", "Kicked."}, {"kind", "kicked"}});
    // After a loss the agent and the chat can still be read beside the reason, although "live" is
    // false.
    Json lost = j.snapshot();
    EXPECT_EQ(lost["live"], false);
    EXPECT_EQ(lost["lost"], "Kicked.");
    EXPECT_EQ(lost["lostKind"], "kicked");
    EXPECT_EQ(lost["connected"]["agent"]["id"], kAnn);
    EXPECT_EQ(lost["chat"].size(), 1u);
    // The same resident back: the lines stay; another resident starts anew.
    j.record("connected", connected(kAnn));
    EXPECT_EQ(j.snapshot()["chat"].size(), 1u);
    j.record("connected", connected(kBob));
    EXPECT_TRUE(j.snapshot()["chat"].empty());
    // A logout, unlike a loss, wipes the record: the snapshot equals that of a journal that never
    // had a session.
    j.record("disconnected", Json::object());
    EXPECT_EQ(j.snapshot(), Json({{"live", false}}));
}

TEST(SessionJournal, FollowsTheCoreEvents) {
    install_session_journal();
    install_session_journal();  // once only
    // This journal is shared by the whole process, so lines left by another test have to go before
    // anything is counted.
    session_journal().clear();
    emit_event(std::string(kEventPrefix) + "connected", connected(kAnn));
    emit_event(std::string(kEventPrefix) + "chat", chat(5));
    Json snap = session_journal().snapshot();
    // Were the second install to add a second listener, the one chat event would be recorded twice
    // and the size would be 2.
    ASSERT_EQ(snap["chat"].size(), 1u);
    emit_event(std::string(kEventPrefix) + "disconnected", Json::object());
    EXPECT_FALSE(session_journal().snapshot()["live"].get<bool>());
}

namespace {

// Builds a prompt with the id "e" and the number. The resolved mark decides whether the journal
// treats it as still open, which matters when the list is full.
Json dialog(int n, bool resolved = false) {
    return Json{{"id", "e" + std::to_string(n)},
                {"kind", "script-dialog"},
                {"dialog", {{"objectId", kCat}, {"buttons", {"Red", "Green"}}, {"resolved", resolved}}}};
}

// A notice has no dialog to answer, so it may be dropped to make room, unlike an open prompt.
Json notice(int n) { return Json{{"id", "n" + std::to_string(n)}, {"kind", "group-notice"}, {"text", "notice"}}; }

}  // namespace

TEST(SessionJournal, TheEventsListWithItsOpenPromptsAndTheirAnswers) {
    SessionJournal j;
    j.record("connected", connected(kAnn));
    j.record("event", dialog(1));
    j.record("event", Json{{"kind", "script-dialog"}});  // no id: nothing to answer by
    // A balance with an empty description changes only the figure and makes no entry in the events
    // list.
    j.record("money-balance", Json{{"balance", 250}, {"description", ""}});
    EXPECT_EQ(j.snapshot()["connected"]["balance"], 250);
    // A described payment also becomes an entry. Its id is "pay:" and the transaction id in lower
    // case, and its text is the description without the spaces around it.
    j.record("money-balance", Json{{"balance", 240},
                                   {"description", " You paid Bob L$10. "},
                                   {"transactionId", "ABCDEF00-0000-4000-8000-000000000001"},
                                   {"transactionType", 5001}});
    j.record("money-balance", Json{{"balance", "lots"}});  // not a number: the balance stays
    Json snap = j.snapshot();
    EXPECT_EQ(snap["connected"]["balance"], 240);
    // The two entries are the dialog e1 and the payment of 10. The event without an id and the
    // balance without a description are not among them.
    ASSERT_EQ(snap["events"].size(), 2u);
    EXPECT_EQ(snap["events"][1]["id"], "pay:abcdef00-0000-4000-8000-000000000001");
    EXPECT_EQ(snap["events"][1]["text"], "You paid Bob L$10.");
    EXPECT_EQ(snap["events"][1]["payment"]["balance"], 240);

    // The page's answer: only whether, with what words and whether seen; other fields stay.
    EXPECT_EQ(j.note_event(Json{{"eventId", "e1"},
                                {"changes", {{"dialog", {{"resolved", true}, {"response", "Green"}, {"buttons", Json::array()}}}}}}),
              "");
    struct Row {
        Json entry;
        const char* error;
    } bad[] = {
        {Json{{"eventId", "e9"}, {"changes", {{"dialog", {{"resolved", true}}}}}}, "no such entry"},
        {Json{{"eventId", "e1"}}, "an answer needs an eventId and its changes"},
        {Json{{"eventId", 1}, {"changes", Json::object()}}, "an answer needs an eventId and its changes"},
    };
    for (const auto& row : bad) EXPECT_EQ(j.note_event(row.entry), row.error) << row.entry.dump();
    const Json answered = j.snapshot()["events"][0]["dialog"];
    EXPECT_EQ(answered["resolved"], true);
    EXPECT_EQ(answered["response"], "Green");
    // The page sent an empty button list with its answer, yet both buttons are still there: an
    // answer cannot rewrite the prompt itself.
    EXPECT_EQ(answered["buttons"].size(), 2u);
}

TEST(SessionJournal, AFloodOfNoticesNeverTakesAnOpenPrompt) {
    SessionJournal j;
    j.record("connected", connected(kAnn));
    j.record("event", dialog(1));
    j.record("event", dialog(2, true));
    // The notices run from n0 to n(kMaxEvents + 49). With e1 holding one place, the last
    // kMaxEvents - 1 notices fit, so the first one left is number 50 + 1 = 51.
    for (int i = 0; i < static_cast<int>(SessionJournal::kMaxEvents) + 50; ++i) j.record("event", notice(i));
    Json events = j.snapshot()["events"];
    ASSERT_EQ(events.size(), SessionJournal::kMaxEvents);
    EXPECT_EQ(events[0]["id"], "e1");  // still open: kept
    EXPECT_EQ(events[1]["id"], "n51");  // the answered dialog and the oldest notices went
    EXPECT_TRUE(j.snapshot()["trimmed"].get<bool>());
    // A list of open prompts alone loses its oldest.
    for (int i = 0; i < static_cast<int>(SessionJournal::kMaxEvents); ++i) j.record("event", dialog(100 + i));
    // The open e1 and kMaxEvents new open prompts are one too many. With no notice or answered
    // prompt left to drop, e1 goes and e100 comes first.
    events = j.snapshot()["events"];
    ASSERT_EQ(events.size(), SessionJournal::kMaxEvents);
    EXPECT_EQ(events[0]["id"], "e100");
}

// The keeper's records as "kind/name: line", in the order they were handed over.
struct KeptLines {
    // The two lists run in step: accounts[i] is the account that lines[i] was handed over for.
    std::vector<std::string> lines;
    std::vector<std::string> accounts;
    // The callback holds a pointer to this object, so the object must stay in place for as long as
    // the journal may call it.
    void attach(SessionJournal& j) {
        j.set_keeper([this](const std::string& account, const std::vector<ChatLogRecord>& records) {
            for (const ChatLogRecord& r : records) {
                // Drops everything up to the first "] ", the stamp at the front of a line, so that
                // expectations do not hang on the clock. A line without one is kept whole.
                const std::size_t stamp = r.line.find("] ");
                lines.push_back(r.kind + "/" + r.name + ": " + (stamp == std::string::npos ? r.line : r.line.substr(stamp + 2)));
                accounts.push_back(account);
            }
        });
    }
};

// A line from a person whose user name is known from the start, so it is filed at once:
// "bob.resident" becomes the file name "bob".
Json im_line(const std::string& id, std::uint64_t at, const std::string& text) {
    return Json{{"sessionId", "s-bob"},
                {"participant", {{"id", kBob}, {"name", "Bob"}, {"userName", "bob.resident"}}},
                {"message", {{"id", id}, {"timestamp", at}, {"fromName", "Bob"}, {"text", text}}}};
}

Json chat_at(int n, std::uint64_t at) { return Json{{"id", "c" + std::to_string(n)}, {"timestamp", at}, {"fromName", "Ann"}, {"text", "line " + std::to_string(n)}}; }

// The participant carries only an id here. The sender's name "Someone" is shown in the line but is
// not enough to name a file by.
Json unnamed_line(const char* person, const std::string& id, const std::string& text) {
    return Json{{"sessionId", std::string("s-") + person},
                {"participant", {{"id", person}}},
                {"message", {{"id", id}, {"fromName", "Someone"}, {"text", text}}}};
}

// Every line goes to the keeper as it comes, once, whether a page is open or not, however many
// lines the journal keeps; a group's title goes first, once a session.
TEST(SessionJournal, EveryLineIsWrittenOnceAsItComes) {
    SessionJournal j;
    KeptLines kept;
    kept.attach(j);
    j.record("chat", chat_at(0, 1000));  // no session: not a line of one
    j.record("connected", connected(kAnn));
    j.record("im", im_line("m1", 1000, "first"));
    EXPECT_EQ(kept.lines, std::vector<std::string>{"avatars/bob: Bob: first"});
    const int busy = 5000;
    for (int i = 0; i < busy; ++i) j.record("chat", chat_at(i, 2000 + i));
    // One instant message and 5000 chat lines make 5001 records, so index 1 is c0 and the last is
    // c4999. A line dropped or written twice would change the count.
    ASSERT_EQ(kept.lines.size(), std::size_t(busy) + 1);
    EXPECT_EQ(kept.lines[1], "local/Nearby Chat: Ann: line 0");
    EXPECT_EQ(kept.lines.back(), "local/Nearby Chat: Ann: line 4999");
    j.record("chat", Json{{"id", "sys"}, {"type", "system"}, {"text", "Teleport complete"}});
    Json own = im_line("own", 9000, "mine");
    // An outgoing line is written as "Me" when it has no sender name, and goes to the file of the
    // person written to, not of the agent.
    own["message"]["outgoing"] = true;
    own["message"]["fromName"] = "";
    EXPECT_EQ(j.note_im(own), "");
    // Two messages in one group session. The lines are filed under the session's id, not under Bob
    // who sent them, and "# Builders" is written before the first only.
    for (int i = 0; i < 2; ++i)
        j.record("im", Json{{"sessionId", kCat}, {"participant", {{"id", kBob}}},
                            {"session", {{"id", kCat}, {"type", "group"}, {"title", "Builders"}}},
                            {"message", {{"id", "g" + std::to_string(i)}, {"fromName", "Bob"}, {"text", "hi"}}}});
    EXPECT_EQ(std::vector<std::string>(kept.lines.end() - 4, kept.lines.end()),
              (std::vector<std::string>{"avatars/bob: Me: mine", std::string("groups/") + kCat + ": # Builders",
                                        std::string("groups/") + kCat + ": Bob: hi", std::string("groups/") + kCat + ": Bob: hi"}));
    // The session's end and the process's end write nothing again.
    const std::size_t before = kept.lines.size();
    j.flush_chat_logs();
    j.record("disconnected", Json::object());
    EXPECT_EQ(kept.lines.size(), before);
    // The account is the agent's own id, the same for local chat, persons and groups.
    EXPECT_TRUE(std::all_of(kept.accounts.begin(), kept.accounts.end(), [](const std::string& a) { return a == kAnn; }));
}

// A person's line whose user name is not known yet waits for it at most a second (then goes
// under the agent's id), the person's later lines behind it; the session's end writes what waits.
TEST(SessionJournal, APersonsLineWaitsASecondForItsName) {
    SessionJournal j;
    KeptLines kept;
    kept.attach(j);
    j.record("connected", connected(kAnn));
    // Taken before any line is recorded, so it can later stand for a moment at which no wait has
    // run out.
    const std::uint64_t now = unix_time_ms();
    j.record("im", unnamed_line(kCat, "c1", "one"));
    j.record("im", unnamed_line(kCat, "c2", "two"));
    EXPECT_TRUE(kept.lines.empty());
    // The name event releases both lines in their order, with no call to settle. "Cat Resident"
    // becomes "cat": lower case, without the last name Resident.
    j.record("names-updated", Json{{"names", Json::array({{{"id", kCat}, {"userName", "Cat Resident"}}})}});
    EXPECT_EQ(kept.lines, (std::vector<std::string>{"avatars/cat: Someone: one", "avatars/cat: Someone: two"}));

    // No name within the second: under the id, as it runs out, with the lines behind it.
    const char* kDan = "44444444-4444-4444-4444-444444444444";
    j.record("im", unnamed_line(kDan, "d1", "one"));
    // This time lies before the line's second is over, so nothing is written and the two lines of
    // Cat remain the only ones.
    j.settle_chat_logs(now);
    EXPECT_EQ(kept.lines.size(), 2u);
    j.record("im", unnamed_line(kDan, "d2", "two"));
    // The time is handed in, so the test can step past the wait without sleeping. The second line
    // goes out with the first and stays behind it.
    j.settle_chat_logs(unix_time_ms() + SessionJournal::kNameWaitMs);
    EXPECT_EQ(std::vector<std::string>(kept.lines.begin() + 2, kept.lines.end()),
              (std::vector<std::string>{std::string("avatars/") + kDan + ": Someone: one", std::string("avatars/") + kDan + ": Someone: two"}));

    // A later line that brings the name lets the waiting one go first, under that name.
    const char* kEve = "55555555-5555-5555-5555-555555555555";
    j.record("im", unnamed_line(kEve, "e1", "one"));
    Json named = unnamed_line(kEve, "e2", "two");
    // A last name other than Resident is kept and joined with a dot, so "Eve Smith" becomes
    // "eve.smith".
    named["participant"]["userName"] = "Eve Smith";
    j.record("im", named);
    EXPECT_EQ(std::vector<std::string>(kept.lines.end() - 2, kept.lines.end()),
              (std::vector<std::string>{"avatars/eve.smith: Someone: one", "avatars/eve.smith: Someone: two"}));

    // The session ends (or the process): what waits is written under the id, in its account.
    j.record("im", unnamed_line(kDan, "d3", "last"));
    j.record("disconnected", Json::object());
    EXPECT_EQ(kept.lines.back(), std::string("avatars/") + kDan + ": Someone: last");
    EXPECT_EQ(kept.accounts.back(), kAnn);
    j.record("connected", connected(kAnn));
    j.record("im", unnamed_line(kDan, "d4", "at the end"));
    j.flush_chat_logs();
    j.flush_chat_logs();
    EXPECT_EQ(kept.lines.back(), std::string("avatars/") + kDan + ": Someone: at the end");
    // Flushing twice must not write the line twice; the count covers the whole list, not just its
    // end.
    EXPECT_EQ(std::count(kept.lines.begin(), kept.lines.end(), kept.lines.back()), 1);
}

TEST(SessionJournal, SessionRostersAsksAndTheVoiceCall) {
    SessionJournal j;
    j.record("connected", connected(kAnn));
    // The connected event carries no such time; the journal adds it.
    EXPECT_TRUE(j.snapshot()["connected"]["connectedAt"].is_number());
    j.record("im-roster", Json{{"sessionId", "TEMP"}, {"type", "conference"}, {"participants", Json::array({{{"id", kBob}}})}});
    // The temporary id matches in any letter case, and the roster recorded under it moves to the
    // final id with its participant.
    j.record("im-session-remap", Json{{"tempId", "temp"}, {"sessionId", "S1"}});
    j.record("im-roster", Json{{"sessionId", "g1"}, {"type", "group"}, {"participants", Json::array()}});
    Json sessions = j.snapshot()["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    // S1 was recorded before g1 yet stands after it, so the list must not be read as being in
    // order of arrival.
    EXPECT_EQ(sessions[1]["sessionId"], "S1");
    EXPECT_EQ(sessions[1]["participants"].size(), 1u);
    j.record("im-session-force-close", Json{{"sessionId", "s1"}});
    EXPECT_EQ(j.snapshot()["sessions"].size(), 1u);

    // Even numbers are call invites and odd ones teleport offers. The last i is kMaxAsks + 4, and
    // "Bob 24" below fits a bound of 20, so a new bound needs a new name there.
    for (std::size_t i = 0; i < SessionJournal::kMaxAsks + 5; ++i)
        j.record(i % 2 ? "teleport-offer" : "voice-call-invite", Json{{"fromName", "Bob " + std::to_string(i)}});
    const Json asks = j.snapshot()["asks"];
    ASSERT_EQ(asks.size(), SessionJournal::kMaxAsks);
    EXPECT_EQ(asks.back()["kind"], "voice-call-invite");
    EXPECT_EQ(asks.back()["fromName"], "Bob 24");

    EXPECT_EQ(j.note_voice(Json{{"voice", {{"call", "Builders"}}}}), "");
    EXPECT_EQ(j.snapshot()["connected"]["voice"]["call"], "Builders");
    EXPECT_EQ(j.note_voice(Json{{"voice", {{"call", std::string(300, 'x')}}}}), "the title is too long");
    EXPECT_EQ(j.note_voice(Json{{"voice", true}}), "a voice note needs the call's title");
    // An empty title means the call is over: it is accepted and takes the whole voice member away.
    EXPECT_EQ(j.note_voice(Json{{"voice", {{"call", ""}}}}), "");
    EXPECT_FALSE(j.snapshot()["connected"].contains("voice"));

    // What the page read and shows: a mark only goes forward, bad notes change nothing, and the
    // marks are bounded, the oldest going first.
    auto read = [&](const char* sid, double at) { return j.note_reading(Json{{"reading", {{"read", {{"sessionId", sid}, {"at", at}}}}}}); };
    EXPECT_EQ(read("s1", 3000), "");
    // An older time is accepted without complaint but changes nothing; the mark is still 3000 when
    // the snapshot is compared below.
    EXPECT_EQ(read("s1", 2000), "");
    EXPECT_EQ(j.note_reading(Json{{"reading", {{"shown", "s1"}}}}), "");
    const struct {
        Json note;
        const char* error;
    } bad[] = {
        {Json{{"reading", true}}, "a reading note needs what was read or shown"},
        {Json{{"reading", {{"shown", 5}}}}, "the conversation shown must be a session id"},
        {Json{{"reading", {{"shown", std::string(65, 'x')}}}}, "the conversation shown must be a session id"},
        {Json{{"reading", {{"read", {{"sessionId", "s2"}}}}}}, "what was read needs a session id and a time"},
        {Json{{"reading", {{"read", {{"sessionId", ""}, {"at", 1}}}}}}, "what was read needs a session id and a time"},
        {Json{{"reading", {{"read", {{"sessionId", "s2"}, {"at", -1}}}}}}, "what was read needs a session id and a time"},
    };
    for (const auto& row : bad) EXPECT_EQ(j.note_reading(row.note), row.error) << row.note.dump();
    Json reading = j.snapshot()["connected"]["reading"];
    EXPECT_EQ(reading, (Json{{"shown", "s1"}, {"read", {{"s1", 3000}}}}));
    // With s1 already marked, kMaxSessions more ids are one too many. The mark of s1 is both the
    // first made and the one with the lowest time, so it is the one to go.
    for (std::size_t i = 0; i < SessionJournal::kMaxSessions; ++i) read(("x" + std::to_string(i)).c_str(), 4000.0 + i);
    reading = j.snapshot()["connected"]["reading"];
    EXPECT_EQ(reading["read"].size(), SessionJournal::kMaxSessions);
    EXPECT_FALSE(reading["read"].contains("s1"));
    j.record("disconnected", Json::object());
    // The note itself is well formed, so the refusal comes from the missing session alone.
    EXPECT_EQ(j.note_reading(Json{{"reading", {{"shown", ""}}}}), "no live session");
}
