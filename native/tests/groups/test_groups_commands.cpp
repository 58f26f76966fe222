// The groups area's commands against the in-process test grid simulator: what reaches the
// simulator, field by field, and what each command refuses before anything is sent.
#include <gtest/gtest.h>

#include "support/grid_session_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "diaglog.hpp"

namespace zoph {
namespace {

// The fixture's arrival helper expects kAgent and kSession in the AgentData of every message it
// returns, so a test has to start its session with this kAgent.
constexpr const char* kAgent = "11111111-2222-4333-8444-555555555555";
constexpr const char* kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kAnn = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kGroup = "9a000000-0000-4000-8000-000000000001";
const std::string kNil(kNilId);

// The bytes of a received Variable field, terminating NUL included.
std::string raw_text(const Json& value) {
    // The string is built from the byte range, so zero bytes inside or at the end are kept.
    // Expected values therefore need their terminator too, given with an explicit length such as
    // std::string("Blue\0", 5).
    auto bytes = json_to_bytes(&value);
    return std::string(bytes.begin(), bytes.end());
}

// A test issues a command through ok or call and then reads what the simulator received through
// arrival. Arrivals are counted per message name over the whole test, so the index must take
// earlier commands into account.
class GroupsCommands : public GridSessionTest {
protected:
    // The n-th (from 0) arrival of a message, checked for its reliable flag and AgentData.
    Json arrival(const std::string& name, std::size_t n = 0) {
        // This method hides the one in the base class, so the qualified name is needed; without it
        // the call would recurse.
        const grid::Arrival a = GridSessionTest::arrival(name, n);
        // If no such message came, there is no object to look into, and the block lookups below
        // would index a value without those keys. The caller gets an empty object instead.
        if (!a.message.is_object()) return Json::object();
        EXPECT_TRUE(a.message["reliable"].get<bool>()) << name;
        EXPECT_EQ(a.message["blocks"]["AgentData"][0]["AgentID"], kAgent) << name;
        EXPECT_EQ(a.message["blocks"]["AgentData"][0]["SessionID"], kSession) << name;
        return a.message["blocks"];
    }

    // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a failure the test goes on with whatever value
    // the call gave.
    Json ok(const std::string& name, Json args) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r.ok) << name << ": " << r.error;
        return r.value;
    }
};

// The arguments have the right types, yet several, such as an empty groupId, would be refused once
// a session exists. The expected error shows that the session is checked before the values are.
TEST_F(GroupsCommands, WithoutASessionNothingIsSent) {
    const std::pair<const char*, Json> calls[] = {
        {"sl_send_teleport_offer", {{"toId", kAnn}, {"message", ""}}},
        {"sl_send_teleport_request", {{"toId", kAnn}, {"message", ""}}},
        {"sl_decline_teleport_offer", {{"toId", kAnn}, {"lureId", ""}}},
        {"sl_offer_friendship", {{"toId", kAnn}, {"message", ""}}},
        {"sl_reply_script_dialog", {{"objectId", kAnn}, {"chatChannel", 0}, {"buttonIndex", 0}, {"buttonLabel", "x"}}},
        {"sl_reply_script_permission", {{"taskId", kAnn}, {"itemId", kAnn}, {"questions", 0}}},
        {"sl_group_invite", {{"groupId", ""}, {"inviteeIds", Json::array()}}},
        {"sl_group_invitation_respond", {{"groupId", ""}, {"transactionId", ""}, {"accept", true}}},
        {"sl_group_join", {{"groupId", kGroup}}},
        {"sl_group_leave", {{"groupId", kGroup}}},
        {"sl_group_activate", {{"groupId", ""}}},
        {"sl_group_save_title", {{"groupId", ""}, {"roleId", ""}}},
        {"sl_group_request_titles", {{"groupId", kGroup}}},
        {"sl_group_notices_request", {{"groupId", ""}}},
        {"sl_group_notice_request", {{"noticeId", ""}}},
    };
    for (const auto& [name, args] : calls) EXPECT_EQ(call(name, args).error, "No active session") << name;
    EXPECT_TRUE(sim->arrivals().empty());
}

// There are two kinds of refusal: arguments of the wrong type or range fail with a message that
// begins "invalid args `", and well-formed arguments that name nothing usable fail with their own
// text. A session is started first, or every case would stop at the session check.
TEST_F(GroupsCommands, RefusalsSendNothing) {
    start_plain_session(kAgent);
    // The channel 4294967296 is 2^32, whose low 32 bits are 0, and 2147483648 is one more than a
    // signed 32-bit field can hold. A button index must be a whole number, not 1.5 or "1". An
    // invitee that is not a string is an argument error, while blank and nil invitees are filtered
    // out and leave "No invitees". An invitation answer does not take a group id in braces.
    struct Case {
        const char* name;
        Json args;
        std::string error;  // "" for the argument error
    } cases[] = {
        {"sl_send_teleport_offer", {{"toId", kAnn}}, ""},
        {"sl_offer_friendship", {{"message", "hi"}}, ""},
        {"sl_reply_script_dialog", {{"objectId", kAnn}, {"chatChannel", 0}, {"buttonIndex", 1.5}, {"buttonLabel", "x"}}, ""},
        {"sl_reply_script_dialog", {{"objectId", kAnn}, {"chatChannel", 0}, {"buttonIndex", "1"}, {"buttonLabel", "x"}}, ""},
        // A channel beyond the signed 32-bit field would wrap onto another channel (here 0, public chat).
        {"sl_reply_script_dialog",
         {{"objectId", kAnn}, {"chatChannel", 4294967296LL}, {"buttonIndex", 0}, {"buttonLabel", "x"}}, ""},
        {"sl_reply_script_dialog",
         {{"objectId", kAnn}, {"chatChannel", 2147483648LL}, {"buttonIndex", 0}, {"buttonLabel", "x"}}, ""},
        {"sl_reply_script_permission", {{"taskId", kAnn}, {"itemId", kAnn}}, ""},
        {"sl_group_invite", {{"groupId", kGroup}, {"inviteeIds", Json::array({5})}}, ""},
        {"sl_group_invite", {{"groupId", kNil}, {"inviteeIds", Json::array({kAnn})}}, "No group"},
        {"sl_group_invite", {{"groupId", ""}, {"inviteeIds", Json::array({kAnn})}}, "No group"},
        {"sl_group_invite", {{"groupId", kGroup}, {"inviteeIds", Json::array()}}, "No invitees"},
        {"sl_group_invite", {{"groupId", kGroup}, {"inviteeIds", Json::array({"", kNil})}}, "No invitees"},
        {"sl_group_invitation_respond", {{"groupId", kGroup}, {"transactionId", kAnn}}, ""},
        {"sl_group_invitation_respond", {{"groupId", kGroup}, {"transactionId", kAnn}, {"accept", "yes"}}, ""},
        {"sl_group_invitation_respond", {{"groupId", "9a0000000000400080000000000000001"}, {"transactionId", kAnn}, {"accept", true}}, "No group"},
        {"sl_group_invitation_respond", {{"groupId", "{9a000000-0000-4000-8000-000000000001}"}, {"transactionId", kAnn}, {"accept", true}}, "No group"},
        {"sl_group_invitation_respond", {{"groupId", kNil}, {"transactionId", kAnn}, {"accept", true}}, "No group"},
        {"sl_group_invitation_respond", {{"groupId", kGroup}, {"transactionId", "  "}, {"accept", true}}, "No invitation"},
        {"sl_group_invitation_respond", {{"groupId", kGroup}, {"transactionId", kNil}, {"accept", false}}, "No invitation"},
        {"sl_group_activate", {{"groupId", nullptr}}, ""},
        {"sl_group_save_title", {{"groupId", ""}, {"roleId", kAnn}}, "No group for title"},
        {"sl_group_save_title", {{"groupId", kNil}, {"roleId", kAnn}}, "No group for title"},
        {"sl_group_notices_request", {{"groupId", ""}}, "No group"},
        {"sl_group_notices_request", {{"groupId", kNil}}, "No group"},
        {"sl_group_notice_request", {{"noticeId", kNil}}, "No notice"},
        {"sl_group_notice_request", {{"noticeId", 7}}, ""},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name << " " << c.args.dump();
        if (c.error.empty()) {
            // rfind with position 0 can match only at the start, so this tests for the prefix and
            // leaves the details of the parse error open.
            EXPECT_EQ(r.error.rfind("invalid args `", 0), 0u) << r.error;
        } else {
            EXPECT_EQ(r.error, c.error) << c.name << " " << c.args.dump();
        }
    }
    // An error alone does not prove that nothing went out, so each message the refused commands
    // could have sent is counted as well.
    for (const char* name : {"StartLure", "ImprovedInstantMessage", "ScriptDialogReply", "ScriptAnswerYes", "InviteGroupRequest",
                             "ActivateGroup", "GroupTitleUpdate", "GroupNoticesListRequest", "GroupNoticeRequest"})
        EXPECT_EQ(sim->count(name), 0u) << name;
}

TEST_F(GroupsCommands, FriendshipAndTeleportMessages) {
    start_plain_session(kAgent);
    // The first offer checks the normal case and the second the blank one: an empty toId is not
    // refused but goes out as the nil id.
    EXPECT_EQ(ok("sl_send_teleport_offer", {{"toId", kAnn}, {"message", "Join me!"}}), (Json{{"ok", true}}));
    ok("sl_send_teleport_offer", {{"toId", ""}, {"message", ""}});
    Json lure = arrival("StartLure");
    EXPECT_EQ(lure["Info"][0]["LureType"], 0);
    // The length 9 covers the eight characters and the terminator. Without it the string would be
    // built only up to the zero byte.
    EXPECT_EQ(raw_text(lure["Info"][0]["Message"]), std::string("Join me!\0", 9));
    ASSERT_EQ(lure["TargetData"].size(), 1u);
    EXPECT_EQ(lure["TargetData"][0]["TargetID"], kAnn);
    Json empty = arrival("StartLure", 1);
    // An empty text is still one byte long on the wire, the terminator.
    EXPECT_EQ(raw_text(empty["Info"][0]["Message"]), std::string(1, '\0'));
    EXPECT_EQ(empty["TargetData"][0]["TargetID"], kNil);

    // The offer of friendship replaces an empty message with a default sentence, but a single
    // space counts as text and is sent as it is. A teleport request with no message stays empty.
    // Declining puts the lureId into the ID field, and a blank one becomes the nil id.
    struct Case {
        const char* name;
        Json args;
        std::int64_t dialog;
        std::string id, text;
    } ims[] = {
        {"sl_offer_friendship", {{"toId", kAnn}, {"message", ""}}, 38, kNil, "Will you be my friend?"},
        {"sl_offer_friendship", {{"toId", kAnn}, {"message", " "}}, 38, kNil, " "},
        {"sl_send_teleport_request", {{"toId", kAnn}, {"message", ""}}, 26, kNil, ""},
        {"sl_decline_teleport_offer", {{"toId", kAnn}, {"lureId", kGroup}}, 24, kGroup, ""},
        {"sl_decline_teleport_offer", {{"toId", kAnn}, {"lureId", ""}}, 24, kNil, ""},
    };
    // All five commands arrive under the same message name, so n runs on through the loop to pick
    // the one just sent.
    std::size_t n = 0;
    for (const auto& c : ims) {
        ok(c.name, c.args);
        const Json block = arrival("ImprovedInstantMessage", n++)["MessageBlock"][0];
        EXPECT_EQ(block["Dialog"], c.dialog) << c.name;
        EXPECT_EQ(block["ToAgentID"], kAnn) << c.name;
        EXPECT_EQ(block["ID"], c.id) << c.name;
        EXPECT_EQ(raw_text(block["Message"]), c.text + std::string(1, '\0')) << c.name;
        EXPECT_EQ(block["FromGroup"], false);
    }
}

// One-byte-length texts are cut to 254 bytes on a character boundary so that the terminating
// zero byte always fits; a three-byte character across byte 254 goes whole.
TEST_F(GroupsCommands, LabelsAndOfferTextsKeepTheirTerminator) {
    start_plain_session(kAgent);
    // One character of three bytes, used to place a character boundary just before, at or across
    // the limit.
    const std::string euro = "\xE2\x82\xAC";
    // With 252 letters the euro sign would end at byte 255, so the whole character is dropped and
    // 252 bytes remain. With 251 letters it ends exactly at 254 and stays, and the "f" after it is
    // cut. 254 bytes and the terminator make 255, the largest length that one byte can state.
    struct Case {
        std::string text, sent;
    } cases[] = {
        {std::string(253, 'a'), std::string(253, 'a')},
        {std::string(254, 'b'), std::string(254, 'b')},
        {std::string(255, 'c'), std::string(254, 'c')},
        {std::string(252, 'd') + euro, std::string(252, 'd')},
        {std::string(251, 'e') + euro + "f", std::string(251, 'e') + euro},
    };
    // Each case sends one message of each kind, so a single index serves both lists of arrivals.
    std::size_t n = 0;
    for (const auto& c : cases) {
        ok("sl_reply_script_dialog", {{"objectId", kAnn}, {"chatChannel", -1000}, {"buttonIndex", 0}, {"buttonLabel", c.text}});
        ok("sl_send_teleport_offer", {{"toId", kAnn}, {"message", c.text}});
        const Json label = arrival("ScriptDialogReply", n)["Data"][0]["ButtonLabel"];
        const Json offer = arrival("StartLure", n)["Info"][0]["Message"];
        ++n;
        EXPECT_EQ(raw_text(label), c.sent + std::string(1, '\0')) << c.text.size();
        EXPECT_EQ(raw_text(offer), c.sent + std::string(1, '\0')) << c.text.size();
    }
}

TEST_F(GroupsCommands, ScriptAnswers) {
    start_plain_session(kAgent);
    ok("sl_reply_script_dialog", {{"objectId", kAnn}, {"chatChannel", -1000}, {"buttonIndex", 1}, {"buttonLabel", "Blue"}});
    // The index 4294967297 is 2^32 + 1 and is sent as its low 32 bits, 1, whereas a channel out of
    // range is refused. 2147483647 is the largest channel that passes. An object id that cannot be
    // read goes out as the nil id.
    ok("sl_reply_script_dialog", {{"objectId", "not an id"}, {"chatChannel", 2147483647}, {"buttonIndex", 4294967297LL},
                                  {"buttonLabel", "(empty)"}});
    ok("sl_reply_script_permission", {{"taskId", kAnn}, {"itemId", kGroup}, {"questions", 0x410}});
    // A mask of 0 is sent as well, in the same ScriptAnswerYes message, as an answer that grants
    // none of the permissions.
    ok("sl_reply_script_permission", {{"taskId", kAnn}, {"itemId", kGroup}, {"questions", 0}});
    const Json first = arrival("ScriptDialogReply")["Data"][0];
    EXPECT_EQ(first["ObjectID"], kAnn);
    EXPECT_EQ(first["ChatChannel"], -1000);
    EXPECT_EQ(first["ButtonIndex"], 1);
    EXPECT_EQ(raw_text(first["ButtonLabel"]), std::string("Blue\0", 5));
    const Json second = arrival("ScriptDialogReply", 1)["Data"][0];
    EXPECT_EQ(second["ObjectID"], kNil);
    EXPECT_EQ(second["ChatChannel"], 2147483647);
    EXPECT_EQ(second["ButtonIndex"], 1);  // the low 32 bits
    const Json allow = arrival("ScriptAnswerYes")["Data"][0];
    EXPECT_EQ(allow["TaskID"], kAnn);
    EXPECT_EQ(allow["ItemID"], kGroup);
    EXPECT_EQ(allow["Questions"], 0x410);
    EXPECT_EQ(arrival("ScriptAnswerYes", 1)["Data"][0]["Questions"], 0);
}

// Blank and nil invitees are removed before the list is split, and the rest keep their order
// across the messages. The count in the result is the number of invitees sent, here 300, not the
// length of the list passed in.
TEST_F(GroupsCommands, InvitationsGoOutInMessagesOfAtMost255) {
    start_plain_session(kAgent);
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "bb000000-0000-4000-8000-%012d", i + 1);
        ids.push_back(id);
    }
    // The two unusable entries go near the front, inside the first message's share. If they were
    // removed after the split, the first message would hold 253 invitees instead of 255.
    ids.insert(ids.begin() + 10, "");
    ids.insert(ids.begin() + 20, kNil);
    EXPECT_EQ(ok("sl_group_invite", {{"groupId", "9A000000-0000-4000-8000-000000000001"}, {"inviteeIds", ids}, {"roleId", "  "}}),
              (Json{{"ok", true}, {"invited", 300}}));
    const Json one = arrival("InviteGroupRequest");
    const Json two = arrival("InviteGroupRequest", 1);
    EXPECT_EQ(one["GroupData"][0]["GroupID"], "9a000000-0000-4000-8000-000000000001");  // the codec's form of the same id
    // 300 invitees split into a full message of 255 and a second one with the remaining 45.
    ASSERT_EQ(one["InviteData"].size(), 255u);
    ASSERT_EQ(two["InviteData"].size(), 45u);
    EXPECT_EQ(one["InviteData"][0]["InviteeID"], "bb000000-0000-4000-8000-000000000001");
    // A role of nothing but spaces counts as no role and is sent as the nil id.
    EXPECT_EQ(one["InviteData"][0]["RoleID"], kNil);
    EXPECT_EQ(two["InviteData"][44]["InviteeID"], "bb000000-0000-4000-8000-000000000300");

    const std::string role = "cc000000-0000-4000-8000-000000000001";
    // The same person named twice is invited twice: duplicates are neither merged nor left out of
    // the count.
    EXPECT_EQ(ok("sl_group_invite", {{"groupId", kGroup}, {"inviteeIds", {kAnn, kAnn}}, {"roleId", role}})["invited"], 2);
    const Json twice = arrival("InviteGroupRequest", 2)["InviteData"];
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[1]["InviteeID"], kAnn);
    EXPECT_EQ(twice[1]["RoleID"], role);
}

// Accepting and declining use the same instant message to the group, with the transaction in its
// ID field; they differ in the dialog number, 35 for accept and 36 for decline.
TEST_F(GroupsCommands, InvitationAnswers) {
    start_plain_session(kAgent);
    const std::string transaction = "DD000000-0000-4000-8000-00000000000D";
    // Spaces and tabs around the group id are trimmed and its letters may be in upper case; the
    // message that arrives has the plain lower-case form.
    EXPECT_EQ(ok("sl_group_invitation_respond",
                 {{"groupId", " \t9A000000-0000-4000-8000-000000000001 "}, {"transactionId", transaction}, {"accept", true}}),
              (Json{{"ok", true}, {"sent", true}}));
    ok("sl_group_invitation_respond", {{"groupId", kGroup}, {"transactionId", transaction}, {"accept", false}});
    const Json join = arrival("ImprovedInstantMessage")["MessageBlock"][0];
    EXPECT_EQ(join["Dialog"], 35);
    EXPECT_EQ(join["ToAgentID"], kGroup);
    EXPECT_EQ(join["ID"], "dd000000-0000-4000-8000-00000000000d");
    // The sender's name and the text are the fixed words "name" and "message", not the agent's own
    // name, and the bucket is a single zero byte.
    EXPECT_EQ(raw_text(join["FromAgentName"]), std::string("name\0", 5));
    EXPECT_EQ(raw_text(join["Message"]), std::string("message\0", 8));
    EXPECT_EQ(raw_text(join["BinaryBucket"]), std::string(1, '\0'));
    ASSERT_EQ(join["Position"].size(), 3u);  // the agent's last known position (0, 0, 0 when none)
    EXPECT_EQ(join["FromGroup"], false);
    EXPECT_EQ(join["RegionID"], kNil);
    EXPECT_EQ(arrival("ImprovedInstantMessage", 1)["MessageBlock"][0]["Dialog"], 36);
}

TEST_F(GroupsCommands, MembershipAndNoticeRequests) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test runs that happen at the same time from sharing a log
    // directory.
    const fs::path dir = fs::temp_directory_path() / ("zoph-groups-log-" + std::to_string(::getpid()));
    // The log is reset and started before any command runs, because the end of the test looks for
    // lines that the two activations write.
    diaglog_reset_for_tests();
    ASSERT_TRUE(diaglog_start(dir));
    start_plain_session(kAgent);
    const std::string role = "cc000000-0000-4000-8000-000000000001";
    ok("sl_group_join", {{"groupId", kGroup}});
    // Joining does not refuse an id it cannot read; the request goes out with the nil group. The
    // notices request, in contrast, fails with "No group" for a blank or nil id.
    ok("sl_group_join", {{"groupId", "not a group"}});
    ok("sl_group_leave", {{"groupId", kGroup}});
    ok("sl_group_activate", {{"groupId", ""}});
    ok("sl_group_activate", {{"groupId", kGroup}});
    // Zeros without dashes are accepted as the nil id here. Nil group and nil role together pass,
    // while a role without a group is refused with "No group for title".
    ok("sl_group_save_title", {{"groupId", "00000000000000000000000000000000"}, {"roleId", ""}});
    ok("sl_group_save_title", {{"groupId", kGroup}, {"roleId", role}});
    ok("sl_group_request_titles", {{"groupId", kGroup}});
    // The second, identical request is there to show that each one gets its own RequestID.
    ok("sl_group_request_titles", {{"groupId", kGroup}});
    ok("sl_group_notices_request", {{"groupId", "9A000000-0000-4000-8000-000000000001"}});
    ok("sl_group_notice_request", {{"noticeId", role}});

    EXPECT_EQ(arrival("JoinGroupRequest")["GroupData"][0]["GroupID"], kGroup);
    EXPECT_EQ(arrival("JoinGroupRequest", 1)["GroupData"][0]["GroupID"], kNil);
    EXPECT_EQ(arrival("LeaveGroupRequest")["GroupData"][0]["GroupID"], kGroup);
    // For activation and title changes the group id travels inside AgentData, next to the agent
    // and session ids, not in a block of its own.
    EXPECT_EQ(arrival("ActivateGroup")["AgentData"][0]["GroupID"], kNil);
    EXPECT_EQ(arrival("ActivateGroup", 1)["AgentData"][0]["GroupID"], kGroup);
    const Json nil_title = arrival("GroupTitleUpdate")["AgentData"][0];
    EXPECT_EQ(nil_title["GroupID"], kNil);
    EXPECT_EQ(nil_title["TitleRoleID"], kNil);
    EXPECT_EQ(arrival("GroupTitleUpdate", 1)["AgentData"][0]["TitleRoleID"], role);
    const Json t1 = arrival("GroupTitlesRequest")["AgentData"][0];
    const Json t2 = arrival("GroupTitlesRequest", 1)["AgentData"][0];
    EXPECT_EQ(t1["GroupID"], kGroup);
    // Replies carry the RequestID back, so two requests for the same group can be told apart only
    // if their ids differ. Nil would not identify a request at all.
    EXPECT_NE(t1["RequestID"], t2["RequestID"]);
    EXPECT_NE(t1["RequestID"], kNil);
    EXPECT_EQ(arrival("GroupNoticesListRequest")["Data"][0]["GroupID"], kGroup);
    EXPECT_EQ(arrival("GroupNoticeRequest")["Data"][0]["GroupNoticeID"], role);

    // The log has to be flushed before the file is opened, or lines still waiting to be written
    // would be missing from what is read.
    diaglog_flush();
    std::ifstream in(diaglog_path());
    std::stringstream log;
    log << in.rdbuf();
    // Both activations must be logged with their target, including the one that went to the nil
    // group.
    EXPECT_NE(log.str().find("ActivateGroup -> " + kNil), std::string::npos);
    EXPECT_NE(log.str().find(std::string("ActivateGroup -> ") + kGroup), std::string::npos);
    // The log is reset before its directory is removed, so that it no longer refers to a deleted
    // file and the next test starts without it.
    diaglog_reset_for_tests();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zoph
