// The row readers of list replies: which instances give rows, and each reader's row.
#include <gtest/gtest.h>

#include "bridge/reply_rows.hpp"
#include "core/events.hpp"

namespace zoph {
namespace {

// The last constant is the dashed nil id. The first test also tries 32 zeros without dashes, which
// must count as nil too.
const std::string kA = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string kB = "bbbbbbbb-2222-4222-8222-222222222222";
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// Puts a text in the form the replies carry it: base64 over the characters and a closing NUL. The
// readers have to remove both, so text("Beach") must come back as "Beach".
Json text(std::string_view t) { return nul_terminated_base64(t); }

// Drains a reader into one array that can be compared as a whole, so order and row count are
// checked together. The rows are moved out, which leaves nothing to read a second time.
template <class Reader>
Json collect(Reader reader) {
    // Starts as an empty array, not as null, so a reader without rows compares equal to
    // Json::array().
    Json rows = Json::array();
    for (Json& row : reader) rows.push_back(std::move(row));
    return rows;
}

TEST(ReplyRows, KeyFieldDecidesWhichInstancesGiveRows) {
    // Only an object with a non-empty, non-nil id text yields a row; order is kept.
    const Json instances = Json::array({
        {{"PickID", kA}, {"PickName", text("Beach")}},
        {{"PickID", kNil}, {"PickName", text("nil")}},
        {{"PickID", std::string(32, '0')}, {"PickName", text("zeros")}},
        {{"PickID", ""}, {"PickName", text("empty")}},
        {{"PickName", text("missing")}},
        {{"PickID", 7}, {"PickName", text("not text")}},
        "not an object",
        {{"PickID", kB}},
    });
    // Two of the eight instances survive, the first and the last. The last has no PickName and
    // still gives a row with an empty name: the id decides whether there is a row, the name does
    // not.
    EXPECT_EQ(collect(pick_row(instances)),
              Json::array({{{"id", kA}, {"name", "Beach"}}, {{"id", kB}, {"name", ""}}}));
    // A null value in place of the instance array reads as no instances.
    EXPECT_EQ(collect(pick_row(Json())), Json::array());
    // The name is not valid base64. For this reader that gives an empty name and keeps the row,
    // unlike the avatar group reader below, which drops such a row.
    const Json classifieds = Json::array({{{"ClassifiedID", kA}, {"Name", "%%not base64"}}});
    RowReader walk = classified_row(classifieds);  // reads the instances it is given: they must live on
    EXPECT_EQ(walk.next(), (Json{{"id", kA}, {"name", ""}}));
    // next gives an empty result once the instances are used up, which is how a caller stepping by
    // hand sees the end.
    EXPECT_FALSE(walk.next());
}

// Each case runs its reader while the table is being built and keeps the finished rows. The
// temporary instance arrays live until the end of that initialisation, so collect has to drain
// each reader there and no reader may be kept for the loop.
TEST(ReplyRows, EveryReaderBuildsItsRow) {
    // Shared by the access entry and parcel owner cases. The elements of a braced list are
    // evaluated from left to right, so kA from the access entry is appended before kB from the
    // parcel owner.
    std::vector<std::string> ids;
    struct Case {
        const char* what;
        // Rows as the reader gave them. Group powers stay text because they are 64-bit masks:
        // 18446744073709551615 is 2^64 - 1, more than a double can hold exactly.
        Json rows;
        // The whole row has to match, so a field that a reader adds, drops or renames fails its
        // case. The dwell texts "inf" and "nan" are expected as null because JSON has no number
        // for them, while "1.5" as a search order becomes the number 1.5.
        Json expected;
    } cases[] = {
        {"access entry",
         collect(access_entry_row(Json::array({{{"ID", kA}, {"Time", 42}, {"Flags", 1}}, {{"ID", kNil}}}), ids)),
         Json::array({{{"id", kA}, {"time", 42}}})},
        {"group notice (seconds become ms, id lower-cased, 1 is a true attachment)",
         collect(group_notice_row(Json::array({{{"NoticeID", "ABCDEF00-1111-4111-8111-111111111111"},
                                                {"Timestamp", 2},
                                                {"FromName", text("Ann")},
                                                {"Subject", text("Hi")},
                                                {"HasAttachment", 1},
                                                {"AssetType", 7}}}))),
         Json::array({{{"id", "abcdef00-1111-4111-8111-111111111111"},
                       {"timestamp", 2000},
                       {"fromName", "Ann"},
                       {"subject", "Hi"},
                       {"hasAttachment", true},
                       {"assetType", 7}}})},
        {"group membership (a number in a boolean field is false)",
         collect(group_membership_row(Json::array({{{"GroupID", kA},
                                                    {"GroupName", text("Builders")},
                                                    {"GroupInsigniaID", kB},
                                                    {"GroupPowers", "18446744073709551615"},
                                                    {"AcceptNotices", 1},
                                                    {"Contribution", 10}}}))),
         Json::array({{{"id", kA},
                       {"name", "Builders"},
                       {"insigniaId", kB},
                       {"powers", "18446744073709551615"},
                       {"acceptNotices", false},
                       {"contribution", 10}}})},
        {"avatar group (an empty or undecodable name gives no row)",
         collect(avatar_group_row(Json::array({{{"GroupID", kA},
                                                {"GroupName", text("Builders")},
                                                {"GroupTitle", text("Chief")},
                                                {"GroupInsigniaID", kNil},
                                                {"GroupPowers", "2"},
                                                {"AcceptNotices", true}},
                                               {{"GroupID", kB}, {"GroupName", text("")}},
                                               {{"GroupID", kB}, {"GroupName", "###"}}}),
                                  false)),
         Json::array({{{"id", kA},
                       {"name", "Builders"},
                       {"title", "Chief"},
                       {"insigniaId", kNil},
                       {"powers", "2"},
                       {"acceptNotices", true},
                       {"listInProfile", false}}})},
        {"directory group",
         collect(dir_group_row(Json::array({{{"GroupID", kA}, {"GroupName", text("G")}, {"Members", 3}, {"SearchOrder", "1.5"}}}))),
         Json::array({{{"id", kA}, {"name", "G"}, {"members", 3}, {"searchOrder", 1.5}}})},
        {"directory place (non-finite dwell is null, missing is 0)",
         collect(dir_place_row(Json::array({{{"ParcelID", kA}, {"Name", text("P")}, {"ForSale", true}, {"Auction", 1}, {"Dwell", "inf"}},
                                            {{"ParcelID", kB}, {"Name", text("Q")}, {"Dwell", "nan"}},
                                            {{"ParcelID", kB}}}))),
         Json::array({{{"parcelId", kA}, {"name", "P"}, {"forSale", true}, {"auction", false}, {"dwell", nullptr}},
                      {{"parcelId", kB}, {"name", "Q"}, {"forSale", false}, {"auction", false}, {"dwell", nullptr}},
                      {{"parcelId", kB}, {"name", ""}, {"forSale", false}, {"auction", false}, {"dwell", 0.0}}})},
        {"directory person (no trailing blank for an empty last name)",
         collect(dir_person_row(Json::array({{{"AgentID", kA},
                                              {"FirstName", text("Ann")},
                                              {"LastName", text("")},
                                              {"Group", text("G")},
                                              {"Online", true},
                                              {"Reputation", 5}}}))),
         Json::array({{{"id", kA},
                       {"name", "Ann"},
                       {"userName", "Ann"},
                       {"firstName", "Ann"},
                       {"lastName", ""},
                       {"group", "G"},
                       {"online", true},
                       {"reputation", 5}}})},
        {"parcel owner",
         collect(parcel_owner_row(Json::array({{{"OwnerID", kB}, {"IsGroupOwned", true}, {"Count", 12}, {"OnlineStatus", false}},
                                               {{"OwnerID", ""}}}),
                                  ids)),
         Json::array({{{"id", kB}, {"isGroup", true}, {"count", 12}, {"online", false}}})},
    };
    // Failures are not fatal here, so one run reports each reader that differs, labelled by its
    // case.
    for (const auto& c : cases) EXPECT_EQ(c.rows, c.expected) << c.what;
    // The two collecting readers appended the ids of their rows only, in row order.
    EXPECT_EQ(ids, (std::vector<std::string>{kA, kB}));
    // This helper returns the ids directly instead of rows. It applies the same rule: the nil id
    // and the bare number 3 are passed over and the order is kept.
    EXPECT_EQ(agent_block_ids(Json::array({{{"AgentID", kA}}, {{"AgentID", kNil}}, {{"AgentID", kB}}, 3})),
              (std::vector<std::string>{kA, kB}));
}

}  // namespace
}  // namespace zoph
