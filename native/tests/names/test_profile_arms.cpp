// The arms of the simulator's profile replies: what each message becomes, case by case.
#include <gtest/gtest.h>

#include "bridge/circuit/circuit.hpp"
#include "bridge/names/profile_arms.hpp"
#include "bridge/names/profile_requests.hpp"
#include "core/events.hpp"

namespace zoph {
namespace {

// The agent in these messages is kB, and kA is mostly the avatar or item described. Both contain
// hex letters, so upper-casing kA gives a different string; the notes test at the end depends on
// that.
const std::string kA = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string kB = "bbbbbbbb-2222-4222-8222-222222222222";
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// A text field as it stands in a decoded message: the bytes with their closing NUL, in base64. The
// expected events hold plain text, so each case also checks that the arm decodes the field and
// drops the NUL; text("") is not an empty field but a lone NUL, and must come out as "".
Json text(std::string_view t) { return nul_terminated_base64(t); }

// Each block is an array of rows, even when it has a single row. Mind the braces in the callers: a
// list made up only of pairs that start with a string becomes a JSON object, so the extra outer
// pair of braces is what makes the array around it.
Json message(const std::string& name, Json blocks) { return Json{{"name", name}, {"blocks", std::move(blocks)}}; }

// The one event an arm emits (null when it emits none).
Json run_arm(void (*arm)(CircuitState&, const Json&, Effects&), const Json& msg, CircuitState& state,
             std::string* event = nullptr) {
    // A fresh list for every call, so effects of an earlier case can't be counted here.
    Effects out;
    arm(state, msg, out);
    // Leaves *event untouched; the caller's string stays as it was when nothing is emitted.
    if (out.empty()) return nullptr;
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. With more than one effect the test fails but still goes on with the first.
    EXPECT_EQ(out.size(), 1u);
    if (event) *event = out[0].as<Effect::Emit>().name;
    return out[0].as<Effect::Emit>().payload;
}

// Only the avatar and the flags vary; the other fields are fixed and match profile_fields in the
// test below. The flags add up from bits: 21 is 16 + 4 + 1, and 5 is the same without the 16 that
// marks the avatar online.
Json properties(std::string avatar, std::int64_t flags) {
    return message("AvatarPropertiesReply",
                   {{"AgentData", {{{"AgentID", kB}, {"AvatarID", std::move(avatar)}}}},
                    {"PropertiesData",
                     {{{"ImageID", kA},
                       {"FLImageID", kNil},
                       {"PartnerID", kB},
                       {"AboutText", text("About me")},
                       {"FLAboutText", text("First life")},
                       {"BornOn", text("1/2/2010")},
                       {"ProfileURL", text("https://example.org")},
                       {"CharterMember", text("Resident")},
                       {"Flags", flags}}}}});
}

Json pick_info(double x, double y, double z, bool with_enabled) {
    Json data{{"PickID", kA},       {"CreatorID", kB},      {"TopPick", false},
              {"ParcelID", kB},     {"Name", text("Beach")}, {"Desc", text("Sand")},
              {"SnapshotID", kNil}, {"SimName", text("Sun")}, {"PosGlobal", Json::array({x, y, z})}};
    // When present the value is false, because a missing key already reads as true: the two pick
    // cases tell the default from a value really read.
    if (with_enabled) data["Enabled"] = false;
    return message("PickInfoReply", {{"AgentData", {{{"AgentID", kB}}}}, {"Data", {data}}});
}

// One table drives all the arms but the notes arm. Masks are reported raw and as names: want-to
// 129 is 128 + 1 and gives two names, while skills 64 matches no name and gives an empty list with
// the mask kept. A pick's location repeats its simName, a classified's its parcelName.
TEST(ProfileArms, EachReplyBecomesItsEvent) {
    CircuitState state;
    state.agent_id = kB;
    // What the profile cases have in common; each one copies it and adds its own flags, and the
    // online key where it applies.
    const Json profile_fields{{"avatarId", kA},       {"imageId", kA},       {"flImageId", kNil},
                              {"partnerId", kB},      {"about", "About me"}, {"flAbout", "First life"},
                              {"bornOn", "1/2/2010"}, {"profileUrl", "https://example.org"},
                              {"charterMember", "Resident"}, {"source", "udp"}};
    struct Case {
        const char* what;
        void (*arm)(CircuitState&, const Json&, Effects&);
        Json msg;
        const char* event;
        // Must be null, not an empty object, for a dropped reply: run_arm returns null only when
        // nothing was emitted.
        Json expected;  // null: no event
    } cases[] = {
        {"flags 21: online, identified, allow publish", arm_avatar_properties_reply, properties(kA, 21), "avatar-profile",
         [&] {
             Json p = profile_fields;
             // Online shows up twice, here and inside flags.
             p["online"] = true;
             p["flags"] = {{"raw", 21}, {"allowPublish", true}, {"identified", true}, {"transacted", false}, {"online", true}};
             return p;
         }()},
        {"flags 5: no online key", arm_avatar_properties_reply, properties(kA, 5), "avatar-profile",
         [&] {
             Json p = profile_fields;
             // Both online keys are absent rather than false. The comparison is of whole objects,
             // so an arm that wrote false here would fail: not online is left unsaid.
             p["flags"] = {{"raw", 5}, {"allowPublish", true}, {"identified", true}, {"transacted", false}};
             return p;
         }()},
        {"nil avatar still reported", arm_avatar_properties_reply, properties(kNil, 8), "avatar-profile",
         [&] {
             Json p = profile_fields;
             // A nil id is still an id and passes through; only the empty string in the case after
             // this one drops the reply.
             p["avatarId"] = kNil;
             p["flags"] = {{"raw", 8}, {"allowPublish", false}, {"identified", false}, {"transacted", true}};
             return p;
         }()},
        {"empty avatar dropped", arm_avatar_properties_reply, properties("", 0), "", nullptr},
        {"interests: want-to 129, skills 64 beyond the table", arm_avatar_interests_reply,
         message("AvatarInterestsReply", {{"AgentData", {{{"AgentID", kB}, {"AvatarID", kA}}}},
                                          {"PropertiesData", {{{"WantToMask", 129},
                                                               {"WantToText", text("build")},
                                                               {"SkillsMask", 64},
                                                               {"SkillsText", text("")},
                                                               {"LanguagesText", text("English")}}}}}),
         "avatar-interests",
         {{"avatarId", kA}, {"wantToMask", 129}, {"wantTo", {"Build", "Hire"}}, {"wantToText", "build"},
          {"skillsMask", 64}, {"skills", Json::array()}, {"skillsText", ""}, {"languagesText", "English"}}},
        {"groups without NewGroupData are listed; unnamed ones left out", arm_avatar_groups_reply,
         message("AvatarGroupsReply", {{"AgentData", {{{"AgentID", kB}, {"AvatarID", kA}}}},
                                       {"GroupData", {{{"GroupID", kB}, {"GroupName", text("Builders")}, {"GroupTitle", text("")},
                                                       {"GroupInsigniaID", kNil}, {"GroupPowers", "0"}, {"AcceptNotices", true}},
                                                      {{"GroupID", kA}, {"GroupName", text("")}}}}}),
         "avatar-groups",
         {{"avatarId", kA},
          {"groups", {{{"id", kB}, {"name", "Builders"}, {"title", ""}, {"insigniaId", kNil}, {"powers", "0"},
                       {"acceptNotices", true}, {"listInProfile", true}}}}}},
        {"groups hidden from the profile", arm_avatar_groups_reply,
         message("AvatarGroupsReply", {{"AgentData", {{{"AvatarID", kA}}}},
                                       {"GroupData", {{{"GroupID", kB}, {"GroupName", text("G")}}}},
                                       {"NewGroupData", {{{"ListInProfile", false}}}}}),
         "avatar-groups",
         {{"avatarId", kA},
          {"groups", {{{"id", kB}, {"name", "G"}, {"title", ""}, {"insigniaId", ""}, {"powers", ""},
                       {"acceptNotices", false}, {"listInProfile", false}}}}}},
        {"no picks is an empty list", arm_avatar_picks_reply,
         message("AvatarPicksReply", {{"AgentData", {{{"AgentID", kB}, {"TargetID", kA}}}}}), "avatar-picks",
         {{"avatarId", kA}, {"picks", Json::array()}}},
        {"classifieds", arm_avatar_classified_reply,
         message("AvatarClassifiedReply", {{"AgentData", {{{"AgentID", kB}, {"TargetID", kA}}}},
                                           {"Data", {{{"ClassifiedID", kB}, {"Name", text("Shop")}}, {{"ClassifiedID", kNil}}}}}),
         "avatar-classifieds", {{"avatarId", kA}, {"classifieds", {{{"id", kB}, {"name", "Shop"}}}}}},
        {"pick at (256128.4, 256000.6, 21.5)", arm_pick_info_reply, pick_info(256128.4, 256000.6, 21.5, false), "pick-info",
         {{"pickId", kA}, {"creatorId", kB}, {"topPick", false}, {"parcelId", kB}, {"name", "Beach"}, {"desc", "Sand"},
          {"description", "Sand"}, {"snapshotId", kNil}, {"simName", "Sun"}, {"location", "Sun"}, {"enabled", true},
          {"posGlobal", {{"x", 256128.4}, {"y", 256000.6}, {"z", 21.5}}}, {"globalX", 256128.4}, {"globalY", 256000.6},
          {"gridX", 1000}, {"gridY", 1000}, {"x", 128}, {"y", 1}, {"z", 22}}},
        {"pick at (255.6, 0, 0) rounds to x 256 in cell 0", arm_pick_info_reply, pick_info(255.6, 0, 0, true), "pick-info",
         {{"pickId", kA}, {"creatorId", kB}, {"topPick", false}, {"parcelId", kB}, {"name", "Beach"}, {"desc", "Sand"},
          {"description", "Sand"}, {"snapshotId", kNil}, {"simName", "Sun"}, {"location", "Sun"}, {"enabled", false},
          {"posGlobal", {{"x", 255.6}, {"y", 0.0}, {"z", 0.0}}}, {"globalX", 255.6}, {"globalY", 0.0},
          {"gridX", 0}, {"gridY", 0}, {"x", 256}, {"y", 0}, {"z", 0}}},
        {"classified details (no enabled key)", arm_classified_info_reply,
         message("ClassifiedInfoReply", {{"Data", {{{"ClassifiedID", kA}, {"CreatorID", kB}, {"Category", 3}, {"Name", text("Shop")},
                                                    {"Desc", text("Buy")}, {"ParcelID", kB}, {"SnapshotID", kNil}, {"SimName", text("Sun")},
                                                    {"PosGlobal", {256.4, 512.6, 30.0}}, {"ParcelName", text("Mall")},
                                                    {"PriceForListing", 50}}}}}),
         "classified-info",
         {{"classifiedId", kA}, {"creatorId", kB}, {"name", "Shop"}, {"desc", "Buy"}, {"description", "Buy"}, {"category", 3},
          {"parcelId", kB}, {"snapshotId", kNil}, {"simName", "Sun"}, {"parcelName", "Mall"}, {"location", "Mall"},
          {"priceForListing", 50}, {"posGlobal", {{"x", 256.4}, {"y", 512.6}, {"z", 30.0}}}, {"globalX", 256.4},
          {"globalY", 512.6}, {"gridX", 1}, {"gridY", 2}, {"x", 0}, {"y", 1}, {"z", 30}}},
    };
    // The cases share one state and run in order, so whatever an arm leaves in it is seen by the
    // next.
    for (const auto& c : cases) {
        // The properties are asked for the avatar each names.
        if (c.arm == arm_avatar_properties_reply)
            note_properties_request(state.names, c.msg["blocks"]["AgentData"][0]["AvatarID"].get<std::string>(), 0);
        // Declared inside the loop so that a name from the case before can't satisfy the check
        // below.
        std::string event;
        Json got = run_arm(c.arm, c.msg, state, &event);
        EXPECT_EQ(got, c.expected) << c.what;
        // A dropped reply has no event name to compare.
        if (!c.expected.is_null()) {
            EXPECT_EQ(event, c.event) << c.what;
        }
    }
}

// The entry in notes_from_cap works once: the first legacy reply for that avatar uses it up, and a
// second, identical one is reported.
TEST(ProfileArms, NotesFromTheCapabilitySuppressOneLegacyReply) {
    CircuitState state;
    state.names.notes_from_cap.insert(kA);  // the capability brought these notes (lower-cased id)
    // The reply spells the id in capitals while the set holds it in lower case, so the arm has to
    // fold case before the lookup.
    std::string upper = kA;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const Json notes = message("AvatarNotesReply", {{"AgentData", {{{"AgentID", kB}}}},
                                                    {"Data", {{{"TargetID", upper}, {"Notes", text("kind")}}}}});
    EXPECT_TRUE(run_arm(arm_avatar_notes_reply, notes, state).is_null());
    // Were the entry to stay, later legacy notes for this avatar would be swallowed too.
    EXPECT_TRUE(state.names.notes_from_cap.empty());
    // The event keeps the id as the message spelled it; folding serves the lookup alone. The
    // parentheses around the Json stop the macro from splitting its arguments at the commas inside
    // the braces.
    EXPECT_EQ(run_arm(arm_avatar_notes_reply, notes, state), (Json{{"targetId", upper}, {"notes", "kind"}}));
}

}  // namespace
}  // namespace zoph
