/*
 * Pins down how the helpers from bridge/util.hpp read loosely typed JSON and text: message blocks
 * and their fields, numbers, flags, ids, region values and names. Most tests run a table of inputs
 * against the expected result and stream the input on failure, so a broken row names itself. The
 * common rule is that malformed or absent input yields a neutral value such as a null pointer, an
 * empty string or zero rather than an exception. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/util.hpp"

using namespace zoph;

namespace {

// Taking a string_view with its length lets callers pass bytes after a NUL; a plain literal would
// be cut at the first one.
Json b64(std::string_view bytes) { return base64_encode(bytes); }

}  // namespace

TEST(MessageReaders, MissingOrMalformedBlocksReadEmpty) {
    // Each message breaks a different layer: no object at all, no blocks, blocks of the wrong
    // type, an empty instance list, a block that is text, and a name in the wrong case, since
    // block names match exactly.
    const Json messages[] = {
        Json::array(),
        Json::object(),
        Json{{"blocks", 5}},
        Json{{"blocks", {{"AgentData", Json::array()}}}},
        Json{{"blocks", {{"AgentData", "x"}}}},
        Json{{"blocks", {{"agentdata", {{{"AgentID", "a"}}}}}}},
    };
    for (const Json& m : messages) {
        EXPECT_EQ(first_block(m, "AgentData"), nullptr) << m;
        EXPECT_EQ(field_value(m, "AgentData", "AgentID"), nullptr) << m;
        EXPECT_TRUE(block_instances(m, "AgentData").empty()) << m;
        EXPECT_FALSE(block_text_field(m, "AgentData", "AgentID")) << m;
    }
}

TEST(MessageReaders, FirstBlockAndFields) {
    Json m{{"blocks", {{"Data", {5, {{"Name", b64("x")}}}}, {"Info", {{{"Id", "abc"}, {"N", 5}}}}}}};
    ASSERT_NE(first_block(m, "Data"), nullptr);
    EXPECT_EQ(*first_block(m, "Data"), 5);  // a non-object first instance is still returned
    // Field lookup stops at the first instance. That one is the number 5 here, so the Name in the
    // second instance is not found.
    EXPECT_EQ(field_value(m, "Data", "Name"), nullptr);
    EXPECT_EQ(block_instances(m, "Data").size(), 2u);
    EXPECT_EQ(*field_value(m, "Info", "Id"), "abc");
    const Json& info = *first_block(m, "Info");
    EXPECT_EQ(string_field(info, "Id"), "abc");
    EXPECT_EQ(string_field(info, "N"), "");  // numbers are not converted
    EXPECT_EQ(string_field(Json(3), "Id"), "");
    EXPECT_EQ(field_text(info, "Id"), "");   // "abc" is not base64
    EXPECT_EQ(field_text(info, "Missing"), "");
}

TEST(MessageReaders, VariableText) {
    struct Row {
        Json value;
        std::optional<std::string> text;
    };
    // Text ends at the first NUL, so the nine bytes of "Hi\0secret" read as "Hi". An empty value
    // is valid empty text, while undecodable base64 and non-strings give nullopt. Invalid UTF-8
    // becomes U+FFFD: E2 82 is the start of a real sequence and gets one, but ED cannot be
    // followed by A0, so those three bytes get one each. The literals are split after \xFF because
    // the hex escape would otherwise swallow the "b".
    const Row rows[] = {
        {b64(std::string("Hello\0", 6)), "Hello"},
        {b64("Hello"), "Hello"},
        {b64(std::string("Hi\0secret", 9)), "Hi"},
        {"", ""},
        {"not base64!", std::nullopt},
        {"SGVsbG8", std::nullopt},  // padding required
        {5, std::nullopt},
        {nullptr, std::nullopt},
        {b64("a\xFF" "b"), "a\xEF\xBF\xBD" "b"},
        {b64("\xE2\x82"), "\xEF\xBF\xBD"},            // truncated sequence: one replacement
        {b64("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {b64("caf\xC3\xA9"), "caf\xC3\xA9"},
    };
    for (const Row& r : rows) EXPECT_EQ(variable_text(r.value), r.text) << r.value;
}

TEST(ValueConversions, Integers) {
    struct Row {
        Json value;
        std::int64_t expected;
    };
    // Out-of-range input depends on its type: digits in a string that exceed 64 bits give 0,
    // whereas a JSON number clamps to the nearest limit, so 18446744073709551615 becomes the int64
    // maximum. Fractions truncate toward zero, and a string must be an optional single sign
    // followed by digits, without spaces.
    const Row rows[] = {
        {"42", 42}, {"+42", 42}, {"-7", -7}, {" 42", 0}, {"4.0", 0}, {"+", 0}, {"-", 0},
        {"+-5", 0}, {"12345678901234567890", 0}, {"", 0}, {3.9, 3}, {-3.9, -3},
        {1e300, std::numeric_limits<std::int64_t>::max()}, {-1e300, std::numeric_limits<std::int64_t>::min()},
        {std::nan(""), 0}, {Json::parse("18446744073709551615"), std::numeric_limits<std::int64_t>::max()},
        {-5, -5}, {true, 0}, {nullptr, 0}, {Json::array({1}), 0},
    };
    for (const Row& r : rows) EXPECT_EQ(json_as_i64(r.value), r.expected) << r.value;
    EXPECT_EQ(json_as_i64(nullptr), 0);
}

TEST(ValueConversions, FloatsVectorsAndFlags) {
    EXPECT_EQ(json_number(Json("2.5")), 2.5);
    EXPECT_EQ(json_number(Json("1e3")), 1000.0);
    EXPECT_EQ(json_number(Json("+1.5")), 1.5);
    EXPECT_EQ(json_number(Json("abc")), 0.0);
    EXPECT_EQ(json_number(Json(7)), 7.0);
    EXPECT_TRUE(std::isinf(json_number(Json("-Infinity"))));
    EXPECT_TRUE(std::isnan(json_number(Json("NaN"))));
    EXPECT_EQ(json_number(nullptr), 0.0);

    using V = std::array<double, 3>;
    // Missing elements become 0 and extra ones are dropped. Text elements also count as 0, so "1"
    // is not parsed here although json_number would accept a numeric string.
    Json a12 = Json::array({1, 2}), mixed = Json::array({"1", 2, 3}), four = Json::array({1, 2, 3, 4});
    Json obj = Json::object();
    EXPECT_EQ(json_as_vector3(&a12), (V{1, 2, 0}));
    EXPECT_EQ(json_as_vector3(&mixed), (V{0, 2, 3}));
    EXPECT_EQ(json_as_vector3(&obj), (V{0, 0, 0}));
    EXPECT_EQ(json_as_vector3(&four), (V{1, 2, 3}));

    struct Flag {
        Json value;
        bool expected;
    };
    const Flag flags[] = {{nullptr, false}, {0, false}, {2, true}, {1.0, false}, {"TRUE", true},
                          {"yes", false},   {"0", false}, {"1", true}, {false, false}};
    for (const Flag& f : flags) EXPECT_EQ(json_flag_or_true(&f.value), f.expected) << f.value;
    // A null pointer means the flag is absent and reads true; a JSON null that is present reads
    // false, as the first row above shows.
    EXPECT_TRUE(json_flag_or_true(nullptr));
}

TEST(Ids, SameIdNilAndBytes) {
    const std::string id = "1234abcd-0000-1111-2222-333344445555";
    // Case, outer spaces and braces are ignored, but dashes count: the undashed form of the same
    // id does not match. parse_uuid_bytes below accepts both forms.
    EXPECT_TRUE(same_id(" {1234ABCD-0000-1111-2222-333344445555} ", id));
    EXPECT_FALSE(same_id("1234abcd000011112222333344445555", id));
    EXPECT_FALSE(same_id("", id));
    EXPECT_TRUE(same_id("", "{}"));

    EXPECT_TRUE(is_nil_id_text(kNilId));
    EXPECT_TRUE(is_nil_id_text(""));
    EXPECT_TRUE(is_nil_id_text("0"));
    EXPECT_FALSE(is_nil_id_text("0000a"));

    UuidBytes bytes = parse_uuid_bytes(id);
    EXPECT_EQ(parse_uuid_bytes("1234ABCD000011112222333344445555"), bytes);
    EXPECT_EQ(uuid_bytes_text(bytes), id);
    // Anything but 32 hex digits yields the all-zero value, the same result as a nil id.
    EXPECT_EQ(parse_uuid_bytes(id.substr(1)), UuidBytes{});  // 31 digits
    EXPECT_EQ(parse_uuid_bytes(id + "a"), UuidBytes{});      // 33 digits
}

TEST(Ids, UniqueIdsAndStamps) {
    std::string a = new_unique_id(), b = new_unique_id();
    EXPECT_NE(a, b);
    // An assertion, so that a wrong length ends the test before the loop checks the 8-4-4-4-12
    // layout by position.
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) { EXPECT_EQ(a[i], '-'); }
        else EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(static_cast<unsigned char>(a[i])));
    }

    // An existing id is kept, and an event without one receives a string id. For "im" the
    // timestamp goes into the nested message, not the outer payload. Unknown kinds, including
    // "Chat" with a capital, and non-object payloads stay unchanged.
    Json chat{{"id", "keep"}};
    stamp_event_payload("chat", chat, 77);
    EXPECT_EQ(chat["id"], "keep");
    EXPECT_EQ(chat["timestamp"], 77);
    Json event = Json::object();
    stamp_event_payload("event", event, 5);
    EXPECT_TRUE(event["id"].is_string());
    Json im{{"message", Json::object()}};
    stamp_event_payload("im", im, 9);
    EXPECT_EQ(im["message"]["timestamp"], 9);
    EXPECT_FALSE(im.contains("id"));
    for (const char* other : {"Chat", "events", "region"}) {
        Json p = Json::object();
        stamp_event_payload(other, p, 1);
        EXPECT_TRUE(p.empty()) << other;
    }
    Json arr = Json::array();
    stamp_event_payload("chat", arr, 1);
    EXPECT_TRUE(arr.empty());
}

TEST(RegionValues, HandlesAndFlags) {
    // Packs x into the high 32 bits and y into the low ones. The parser returns both divided by
    // 256, so 512 and 768 come back as 2 and 3.
    auto handle = [](std::uint64_t x, std::uint64_t y) { return std::to_string((x << 32) | y); };
    using G = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(parse_region_handle("  " + handle(256, 256) + " "), (G{1, 1}));
    EXPECT_EQ(parse_region_handle(handle(256000, 256000)), (G{1000, 1000}));
    EXPECT_EQ(parse_region_handle("+" + handle(512, 768)), (G{2, 3}));
    EXPECT_FALSE(parse_region_handle("0"));
    EXPECT_FALSE(parse_region_handle(handle(256, 255)));
    EXPECT_FALSE(parse_region_handle("-" + handle(256, 256)));
    EXPECT_FALSE(parse_region_handle("abc"));

    // A null info4 leaves out the RegionInfo4 block altogether, which exercises the fallback to
    // RegionFlags.
    auto hs = [](Json info4, Json flags) {
        Json m{{"blocks", {{"RegionInfo", {{{"RegionFlags", flags}}}}}}};
        if (!info4.is_null()) m["blocks"]["RegionInfo4"] = Json::array({{{"RegionFlagsExtended", info4}}});
        return m;
    };
    EXPECT_EQ(region_flags(hs("8589934597", 5)), 8589934597ull);
    EXPECT_EQ(region_flags(hs("letters", 5)), 5u);
    EXPECT_EQ(region_flags(hs(nullptr, 5)), 5u);
    // Eight array elements are read as big-endian bytes: the 1 lands in bit 32 and the 2 in the
    // lowest byte, giving 0x100000002.
    EXPECT_EQ(region_flags(hs(Json::array({0, 0, 0, 1, 0, 0, 0, 2}), 5)), 0x100000002ull);
    EXPECT_EQ(region_flags(hs(12, 5)), 12u);
    EXPECT_EQ(region_flags(Json::object()), 0u);
}

TEST(Texts, TrimAndFullName) {
    // Trimming covers Unicode spaces too, here a no-break space in front and an ideographic space
    // behind; inner spaces stay.
    EXPECT_EQ(trim_ws("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");
    EXPECT_TRUE(is_blank(" \n\xE2\x80\x83"));
    EXPECT_EQ(full_name("  Ann ", "resident"), "Ann");
    EXPECT_EQ(full_name("Ann", ""), "Ann");
    EXPECT_EQ(full_name("Ann", " Smith"), "Ann Smith");
    // The joining space remains when the first name is empty, so the result is not trimmed as a
    // whole. A last name of "Resident", in either case shown, is dropped instead.
    EXPECT_EQ(full_name("", "Smith"), " Smith");
    EXPECT_EQ(full_name(" ", "Resident"), "");
}
