/*
 * Pins down what the message template parser accepts and how its lookups behave. One test counts
 * everything in the embedded template and spot-checks two messages; the rest pass small
 * hand-written texts to parse_message_template and read the result back through by_name, by_number
 * and names(). The texts mix good entries with malformed ones, so each test shows both what is
 * dropped and that parsing carries on afterwards. No state is shared between tests apart from the
 * embedded template, which is one common object.
 */
#include <gtest/gtest.h>

#include <map>

#include "codec/template.hpp"

using namespace zoph;

// The totals act as a checksum over the whole template: a parser change that loses or misreads a
// single block or field shifts at least one of them. They have to be updated whenever the embedded
// template itself changes.
TEST(MessageTemplateEmbedded, YieldsEveryDefinition) {
    auto tmpl = embedded_message_template();
    ASSERT_TRUE(tmpl);
    EXPECT_EQ(tmpl->names().size(), 483u);
    EXPECT_EQ(tmpl->numbers().size(), 483u);

    std::map<Frequency, int> freq;
    int zerocoded = 0, no_blocks = 0, single = 0, variable = 0, multiple4 = 0, multiple2 = 0;
    std::map<int, int> var_widths, fixed_sizes;
    for (const auto& [name, def] : tmpl->names()) {
        EXPECT_EQ(name, def->name);
        // Compares pointers, so both indexes must lead to the same definition object. Two names
        // sharing one number would fail here for one of them.
        EXPECT_EQ(tmpl->by_number(def->number), def.get()) << name;
        ++freq[def->frequency];
        zerocoded += def->zerocoded;
        no_blocks += def->blocks.empty();
        for (const auto& b : def->blocks) {
            if (b.kind == BlockKind::Single) ++single;
            if (b.kind == BlockKind::Variable) ++variable;
            // Multiple blocks with a count other than 4 or 2 land in none of the totals.
            if (b.kind == BlockKind::Multiple && b.count == 4) ++multiple4;
            if (b.kind == BlockKind::Multiple && b.count == 2) ++multiple2;
            for (const auto& f : b.fields) {
                if (f.type == FieldType::Variable) ++var_widths[f.width];
                if (f.type == FieldType::Fixed) ++fixed_sizes[f.size];
            }
        }
    }
    // The four frequency totals add up to the 483 names: 431 + 32 + 17 + 3.
    EXPECT_EQ(freq[Frequency::Low], 431);
    EXPECT_EQ(freq[Frequency::High], 32);
    EXPECT_EQ(freq[Frequency::Medium], 17);
    EXPECT_EQ(freq[Frequency::Fixed], 3);
    EXPECT_EQ(zerocoded, 189);
    EXPECT_EQ(no_blocks, 8);
    EXPECT_EQ(single, 690);
    EXPECT_EQ(variable, 211);
    EXPECT_EQ(multiple4, 3);
    EXPECT_EQ(multiple2, 1);
    // Comparing whole maps also fails on any width that is not listed, not just on a wrong tally.
    EXPECT_EQ(var_widths, (std::map<int, int>{{1, 289}, {2, 70}}));
    EXPECT_EQ(fixed_sizes, (std::map<int, int>{{4, 2}, {32, 2}}));

    const MessageDef* ack = tmpl->by_name("PacketAck");
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->number, 0xFFFFFFFBu);
    EXPECT_EQ(ack->frequency, Frequency::Fixed);
    ASSERT_EQ(ack->blocks.size(), 1u);
    EXPECT_EQ(ack->blocks[0].name, "Packets");
    EXPECT_EQ(ack->blocks[0].kind, BlockKind::Variable);
    ASSERT_EQ(ack->blocks[0].fields.size(), 1u);
    EXPECT_EQ(ack->blocks[0].fields[0].name, "ID");
    EXPECT_EQ(ack->blocks[0].fields[0].type, FieldType::U32);
    const MessageDef* chat = tmpl->by_name("ChatFromViewer");
    ASSERT_NE(chat, nullptr);
    // A Low number is stored with the upper 16 bits set: 80 is 0x50, giving 0xFFFF0050.
    EXPECT_EQ(chat->number, 0xFFFF0050u);
    EXPECT_TRUE(chat->zerocoded);
    // Lookup by name is case-sensitive.
    EXPECT_EQ(tmpl->by_name("chatfromviewer"), nullptr);
    EXPECT_EQ(embedded_message_template(), tmpl);  // parsed once, shared
}

// A number is decimal or, after 0x or 0X, hexadecimal, with an optional plus sign that may also
// follow the prefix. The whole word must be used up, so "12a" gives nothing, and the value must
// fit 32 bits: 0xFFFFFFFF passes while 4294967296, one more, is refused.
TEST(MessageTemplateParse, TemplateNumbers) {
    struct Case {
        const char* word;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"7", 7u},          {"+7", 7u},     {"007", 7u},   {"0x1F5", 0x1F5u},     {"0XfF", 0xFFu},
        {"0x+10", 0x10u},   {"0x", {}},     {"+", {}},     {"-1", {}},            {"", {}},
        {"12a", {}},        {"0xFFFFFFFF", 0xFFFFFFFFu},   {"0x100000000", {}},   {"4294967296", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_template_number(c.word), c.want) << c.word;
}

TEST(MessageTemplateParse, HeadersAndNumbers) {
    // Words before the first opening brace are skipped, even a stray closing brace. The numbers
    // are chosen to overflow their frequency: Medium 0x1F5 keeps its low byte F5 and becomes
    // 0xFFF5, Low 0x10005 keeps 0005 and becomes 0xFFFF0005, while High 300 stays 300 although it
    // exceeds one byte. A Fixed number is taken whole.
    auto t = parse_message_template(
        "version 2.0 } stray words\r\n"
        "{ Short Low 1 NotTrusted { Blk Single { F U8 } } }\n"
        "{ Med Medium 0x1F5 NotTrusted Unencoded }\n"
        "{ LowBig Low 0x10005 NotTrusted Unencoded }\n"
        "{ Hi High 300 Trusted Unencoded }\n"
        "{ Fx Fixed 0xFFFFFFFB NotTrusted Unencoded }\n"
        "{ BadNum Low 0x NotTrusted Unencoded }\n"
        "{ BadFreq Often 3 NotTrusted Unencoded }\n"
        "{ Plus Low +7 NotTrusted Unencoded UDPDeprecated Zerocoded }\n"
        "{ After Low 8 NotTrusted Unencoded }");
    // A header without its encoding word loses the message, and the block nested in it must not be
    // mistaken for a message of its own.
    EXPECT_EQ(t.by_name("Short"), nullptr);
    EXPECT_EQ(t.by_name("Blk"), nullptr);
    EXPECT_EQ(t.by_name("BadNum"), nullptr);
    EXPECT_EQ(t.by_name("BadFreq"), nullptr);
    // Plus carries Zerocoded after two other words, so the flag has to be found anywhere in the
    // rest of the header.
    struct Want {
        const char* name;
        std::uint32_t number;
        bool zerocoded;
    } wants[] = {{"Med", 0xFFF5u, false}, {"LowBig", 0xFFFF0005u, false}, {"Hi", 300u, false},
                 {"Fx", 0xFFFFFFFBu, false}, {"Plus", 0xFFFF0007u, true}, {"After", 0xFFFF0008u, false}};
    for (const auto& w : wants) {
        const MessageDef* d = t.by_name(w.name);
        ASSERT_NE(d, nullptr) << w.name;
        EXPECT_EQ(d->number, w.number) << w.name;
        EXPECT_EQ(d->zerocoded, w.zerocoded) << w.name;
        EXPECT_EQ(t.by_number(w.number), d);
    }
    // Nine messages go in; Short, BadNum and BadFreq are dropped.
    EXPECT_EQ(t.names().size(), 6u);
}

// Block counts are stricter than message numbers: hexadecimal, negative and over-16-bit counts all
// fall back to 1, while +4 and 0 are taken as written. An empty block or an unknown kind still
// yields a Single block, so block positions stay aligned with the text. Fields are dropped instead
// when their type is missing, unknown or in lower case, or when a Fixed size is absent or not a
// number.
TEST(MessageTemplateParse, BlocksAndFields) {
    auto t = parse_message_template(
        "{ M Low 1 NotTrusted Unencoded\n"
        "  { A Multiple }   { B Multiple 0x4 } { C Multiple -1 } { D Multiple 70000 }\n"
        "  { E Multiple +4 } { F Multiple 0 } { }  { G Other }  { H Variable\n"
        "    { v1 Variable } { v2 Variable 2 } { v3 Variable 0x102 }\n"
        "    { f0 Fixed } { f1 Fixed x } { f2 Fixed 70000 }\n"
        "    { lower u8 } { nameonly } { cut U16 { next U32 }\n"
        "    { word U8//comment\n"
        "    }\n"
        "    // { commented U8 }\n"
        "  }\n"
        "}\n");
    const MessageDef* m = t.by_name("M");
    ASSERT_NE(m, nullptr);
    struct WantBlock {
        const char* name;
        BlockKind kind;
        std::uint16_t count;
    } blocks[] = {
        {"A", BlockKind::Multiple, 1}, {"B", BlockKind::Multiple, 1}, {"C", BlockKind::Multiple, 1},
        {"D", BlockKind::Multiple, 1}, {"E", BlockKind::Multiple, 4}, {"F", BlockKind::Multiple, 0},
        {"", BlockKind::Single, 1},    {"G", BlockKind::Single, 1},   {"H", BlockKind::Variable, 1},
    };
    // The loop below indexes both lists, so a length mismatch has to end the test here.
    ASSERT_EQ(m->blocks.size(), std::size(blocks));
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
        EXPECT_EQ(m->blocks[i].name, blocks[i].name) << i;
        EXPECT_EQ(m->blocks[i].kind, blocks[i].kind) << i;
        // The count matters for Multiple blocks alone; the 1 in the other rows is filler that is
        // not compared.
        if (blocks[i].kind == BlockKind::Multiple) {
            EXPECT_EQ(m->blocks[i].count, blocks[i].count) << i;
        }
    }
    // H is the last block. Of its fields v1, v2, v3, f2, cut, next and word survive.
    const auto& f = m->blocks.back().fields;
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0].name, "v1");
    EXPECT_EQ(f[0].width, 1);
    EXPECT_EQ(f[1].width, 2);
    // The width keeps its low 8 bits: 0x102 is 258, and 258 - 256 = 2.
    EXPECT_EQ(f[2].width, 2);
    EXPECT_EQ(f[3].name, "f2");
    EXPECT_EQ(f[3].type, FieldType::Fixed);
    // The size wraps at 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(f[3].size, 4464);
    // An opening brace inside a field ends that field, so cut is kept and next is read as a
    // separate one.
    EXPECT_EQ(f[4].name, "cut");
    EXPECT_EQ(f[4].type, FieldType::U16);
    EXPECT_EQ(f[5].name, "next");
    EXPECT_EQ(f[5].type, FieldType::U32);
    // A comment may start directly after a word; the type is still read as U8, and the closing
    // brace comes from the next line.
    EXPECT_EQ(f[6].name, "word");
}

// Names and numbers are indexed separately, and in each the later entry wins. The second Dup takes
// the name from the first, then Other takes number 2 from the second Dup.
TEST(MessageTemplateParse, DuplicatesAndEndInsideMessage) {
    auto t = parse_message_template(
        "{ Dup Low 1 NotTrusted Unencoded }\n"
        "{ Dup Low 2 NotTrusted Unencoded }\n"
        "{ Other Low 2 NotTrusted Unencoded }\n"
        "{ Open Low 9 NotTrusted Unencoded { Blk Variable { X U8 } { Y");
    ASSERT_NE(t.by_name("Dup"), nullptr);
    EXPECT_EQ(t.by_name("Dup")->number, 0xFFFF0002u);
    // The first Dup has lost its name entry but must remain reachable, and alive, through its
    // number.
    ASSERT_NE(t.by_number(0xFFFF0001u), nullptr);
    EXPECT_EQ(t.by_number(0xFFFF0001u)->name, "Dup");
    EXPECT_EQ(t.by_number(0xFFFF0002u)->name, "Other");
    // Text that ends inside a message still yields what was complete: Blk with X is kept, the
    // unfinished Y is not.
    const MessageDef* open = t.by_name("Open");
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open->blocks.size(), 1u);
    ASSERT_EQ(open->blocks[0].fields.size(), 1u);
    EXPECT_EQ(open->blocks[0].fields[0].name, "X");

    auto empty = parse_message_template("");
    EXPECT_TRUE(empty.names().empty());
    EXPECT_EQ(empty.by_number(1), nullptr);
}

// The literal is split before the 5 because a hex escape would otherwise swallow that digit. The
// braces after Unencoded and Single have no space before them, so a brace must end a word as well.
TEST(MessageTemplateParse, UnicodeWhiteSpaceSeparatesWords) {
    // U+00A0 and U+3000 between the header words
    auto t = parse_message_template("{ Wide\xC2\xA0Low\xE3\x80\x80" "5 NotTrusted Unencoded{B Single{F U8}}}");
    const MessageDef* d = t.by_name("Wide");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->number, 0xFFFF0005u);
    ASSERT_EQ(d->blocks.size(), 1u);
    EXPECT_EQ(d->blocks[0].fields.size(), 1u);
}
