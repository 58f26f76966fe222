/*
 * Pins down how bit masks, script permissions and encoded dialog buttons become display text, and
 * how mute list text is read. A mute line is first parsed on its own; whole files then go through
 * parse_mute_list, which keeps flags per id, and mute_list_people, whose rows feed
 * blocked_people_ids. The functions are called directly with literals, so no session is needed.
 */
#include <gtest/gtest.h>

#include "bridge/people/mute.hpp"
#include "bridge/dispatch/texts.hpp"
#include "bridge/util.hpp"

using namespace zoph;

TEST(ProfileTexts, MasksAndPermissions) {
    EXPECT_EQ(mask_names(0x81, want_to_names()), Json::array({"Build", "Hire"}));
    // 0x7FF sets eleven bits but yields six names: bits without a name are passed over.
    EXPECT_EQ(mask_names(0x7FF, skills_names()).size(), 6u);
    EXPECT_EQ(mask_names(-1, want_to_names()).size(), 8u);
    EXPECT_EQ(mask_names(0x1'0000'0001ll, want_to_names()), Json::array({"Build"}));

    EXPECT_EQ(permission_text(0xE000), "modify, copy, transfer");
    // 0xA000 is 0x8000 for copy plus 0x2000 for transfer, which leaves 0x4000 for modify.
    EXPECT_EQ(permission_text(0xA000), "copy, transfer");
    EXPECT_EQ(permission_text(0x6000), "modify, transfer");
    EXPECT_EQ(permission_text(0x1FFF), "none");
}

TEST(ProfileTexts, ScriptPermissionLines) {
    auto money = script_permission_lines(0x80002);
    EXPECT_EQ(money.lines, (std::vector<std::string>{"Take L$ from your account", "Privileged land access"}));
    EXPECT_TRUE(money.caution);
    // 0x100000 has no text and is dropped while 0x10 gives a line. In 0x100001 neither bit has
    // one, so the whole mask is shown in hex.
    auto anim = script_permission_lines(0x100010);
    EXPECT_EQ(anim.lines, std::vector<std::string>{"Animate your avatar"});
    EXPECT_FALSE(anim.caution);
    auto unknown = script_permission_lines(0x100001);
    EXPECT_EQ(unknown.lines, std::vector<std::string>{"Unknown permission flags (0x100001)"});
    EXPECT_FALSE(unknown.caution);
    EXPECT_TRUE(script_permission_lines(0).lines.empty());
}

TEST(ProfileTexts, DialogButtons) {
    // Labels are base64. Entries that are empty, undecodable, not objects or without the key are
    // left out, so "No" moves from sixth place to second.
    Json buttons = Json::array({{{"ButtonLabel", "WWVz"}}, {{"ButtonLabel", ""}}, 7, {{"ButtonLabel", "!!"}},
                                {{"Other", "Tm8="}}, {{"ButtonLabel", "Tm8="}}});
    EXPECT_EQ(dialog_buttons(buttons), (std::vector<std::string>{"Yes", "No"}));
}

namespace {
const std::string kA = "AAAAAAAA-1111-2222-3333-444455556666";
const std::string kB = "bbbbbbbb-1111-2222-3333-444455556666";
}  // namespace

TEST(MuteList, Lines) {
    struct Row {
        std::string line;
        bool entry;
        std::int64_t type, flags;
        std::string id, name;
    };
    // A line is type, id, name up to '|', then flags. Flags that are no number become 0 and an
    // empty name is accepted, but a bad type or a lacking id gives no entry.
    const Row rows[] = {
        {"0 " + kA + " Ann Smith|15", true, 0, 15, kA, "Ann Smith"},
        {"1 " + kA + " Ann Smith", true, 1, 0, kA, "Ann Smith"},
        {"  2\t " + kA + "  Thing | x ", true, 2, 0, kA, "Thing"},
        {"0 " + kA, true, 0, 0, kA, ""},
        {"x " + kA + " Ann", false, 0, 0, "", ""},
        {"0", false, 0, 0, "", ""},
        {"", false, 0, 0, "", ""},
    };
    for (const Row& r : rows) {
        auto e = parse_mute_line(r.line);
        ASSERT_EQ(e.has_value(), r.entry) << r.line;
        if (!e) continue;
        EXPECT_EQ(e->type, r.type) << r.line;
        EXPECT_EQ(e->flags, r.flags) << r.line;
        EXPECT_EQ(e->id, r.id) << r.line;
        EXPECT_EQ(e->name, r.name) << r.line;
    }
}

TEST(MuteList, FileToMapAndPeople) {
    std::string lf = "0 " + kA + " Ann Smith|15\n2 " + kB + " Some Object\n1 00000000-0000-0000-0000-000000000000 Nil\n"
                     "1 short Shorty\nbad line\n0 " + kB + " Bee|1";
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    for (const std::string& file : {lf, crlf}) {
        auto map = parse_mute_list(file);
        EXPECT_EQ(map.size(), 2u);
        // Map keys are folded to lower case, while the people rows below keep the id as written.
        EXPECT_EQ(map.at("aaaaaaaa-1111-2222-3333-444455556666"), 15u);
        EXPECT_EQ(map.at(kB), 1u);  // the later line wins
        Json people = mute_list_people(file);
        ASSERT_EQ(people.size(), 2u);  // type 2, the nil id and the short id give no row
        EXPECT_EQ(people[0], (Json{{"id", kA}, {"name", "Ann Smith"}, {"type", 0}, {"flags", 15}}));
        EXPECT_EQ(people[1]["name"], "Bee");
        EXPECT_EQ(blocked_people_ids(people), (std::vector<std::string>{kA, kB}));
    }
    // -1 wraps to 32 unsigned bits, so all flags are set.
    EXPECT_EQ(parse_mute_list("0 " + kA + " X|-1").at(ascii_lower(kA)), 0xFFFFFFFFu);
}
