// The inventory room's pure pieces: message bodies against the template, request bodies, item
// readers and list entries, the folder view's entries, names, the notecard asset format and
// transfer reassembly, and the recordings of a real region run through the arms.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unordered_set>

#include "bridge/circuit/circuit.hpp"
#include "bridge/inventory/folder_view.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/inventory/transfers.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/mod.hpp"
#include "codec/template.hpp"

using namespace zoph;

namespace {

// The ids are lower-case and hyphenated because the builders and readers are compared against that
// form. Several tests pass an upper-case twin of `kItem` and expect this spelling, or the same
// bytes, back.
constexpr const char* kAgent = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kItem = "a1000001-0000-4000-8000-000000000001";

// Binary mode matters: the recordings hold zero bytes and are compared byte for byte. A file that
// can't be opened gives an empty string without an error here, so it only shows up in the caller's
// expectations.
std::string fixture(const std::string& file) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim-inventory/" + file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A recording that doesn't decode comes back as a null Json, not as a failed expectation, so
// callers must check something inside the result for the failure to be noticed.
Json decode_fixture(const std::string& file) {
    const std::string bytes = fixture(file);
    // The span only views `bytes`, so the string has to stay in a local for the whole decode. The
    // cast is there because a string holds `char` and the decoder takes unsigned bytes.
    auto message = decode_message(*embedded_message_template(),
                                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return message ? *message : Json();
}

// Encodes blocks with the template and decodes them back: what the simulator would read.
Json round_trip(const std::string& name, const Json& blocks) {
    auto datagram = encode_message(*embedded_message_template(), name, blocks, 7, PACKET_FLAG_RELIABLE);
    // A fatal ASSERT can't be used here, since gtest allows it only in functions returning void.
    // The failure is recorded with the message name, and the null Json below keeps the empty
    // datagram from being dereferenced.
    EXPECT_TRUE(datagram.has_value()) << name;
    if (!datagram) return Json();
    auto message = decode_message(*embedded_message_template(), *datagram);
    return message ? *message : Json();
}

std::string hex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned. With a signed `char`, a byte such as 0xa1 would be
    // negative and `c >> 4` would index before the table; as unsigned it gives d[10] and d[1],
    // "a1".
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST(InventoryBodies, CreateInventoryItemFieldByField) {
    Json m = round_trip("CreateInventoryItem",
                        create_inventory_item_blocks(kAgent, kSession, "a0000001-0000-4000-8000-000000000007", 7, "abc"));
    // This is a reference into `m`, so `m` must outlive it and stay unmodified while the fields
    // are checked.
    const Json& b = m["blocks"]["InventoryBlock"][0];
    EXPECT_EQ(m["blocks"]["AgentData"][0]["AgentID"], kAgent);
    EXPECT_EQ(m["blocks"]["AgentData"][0]["SessionID"], kSession);
    EXPECT_EQ(b["CallbackID"], CREATE_ITEM_CALLBACK_ID);
    EXPECT_EQ(b["FolderID"], "a0000001-0000-4000-8000-000000000007");
    EXPECT_EQ(b["TransactionID"], std::string(kNilId));
    EXPECT_EQ(b["NextOwnerMask"], 532480);
    // The single type argument, 7, fills both `Type` and `InvType`.
    EXPECT_EQ(b["Type"], 7);
    EXPECT_EQ(b["InvType"], 7);
    EXPECT_EQ(b["WearableType"], 0);
    // Variable-length fields appear as base64 in the decoded Json. Text goes out with its
    // terminating zero, so "abc" is four bytes; the explicit length keeps that zero, which a plain
    // literal would lose. An empty description is still one zero byte, not an empty field.
    EXPECT_EQ(base64_decode(b["Name"].get<std::string>()), std::string("abc\0", 4));
    EXPECT_EQ(base64_decode(b["Description"].get<std::string>()), std::string("\0", 1));
    // The recording of a real viewer's request decodes into the same blocks.
    Json recorded = decode_fixture("out_004_CreateInventoryItem.bin");
    // Only the number of fields is compared, because the recorded values belong to another
    // request. A failed decode would leave size 0 here and so fail the check.
    EXPECT_EQ(recorded["blocks"]["InventoryBlock"][0].size(), b.size());
}

TEST(InventoryBodies, TransferRequestParams) {
    // The tail is the type as a little-endian 32-bit number: 10 is 0a 00 00 00. The rest of the
    // layout is the same for both types.
    for (auto [type, tail] : {std::pair{7u, "07000000"}, std::pair{10u, "0a000000"}}) {
        const std::string p = transfer_params(kAgent, kSession, kItem, "", type);
        // Six ids of 16 bytes plus a 4-byte type make 100 bytes. This is fatal because the
        // `substr` calls below would throw on a shorter string. Offsets into `h` are doubled, two
        // hex digits per byte, so the type at byte 96 starts at digit 192.
        ASSERT_EQ(p.size(), 100u);
        const std::string h = hex(p);
        EXPECT_EQ(h.substr(0, 32), "7d1e2f304a5b4c6d8e9f0a1b2c3d4e5f");
        EXPECT_EQ(h.substr(32, 32), "aaaaaaaabbbb4ccc8dddeeeeeeeeeeee");
        // The third id repeats the agent id, and the fourth is left as zeros.
        EXPECT_EQ(h.substr(64, 32), h.substr(0, 32));
        EXPECT_EQ(h.substr(96, 32), std::string(32, '0'));
        EXPECT_EQ(h.substr(128, 32), "a1000001000040008000000000000001");
        EXPECT_EQ(h.substr(160, 32), std::string(32, '0'));  // an empty asset id
        EXPECT_EQ(h.substr(192), tail);
    }
    // A real viewer's request has the same layout.
    Json recorded = decode_fixture("out_009_TransferRequest.bin");
    auto params = base64_decode(recorded["blocks"]["TransferInfo"][0]["Params"].get<std::string>());
    ASSERT_TRUE(params);
    EXPECT_EQ(params->size(), 100u);
    EXPECT_EQ(hex(params->substr(96)), "07000000");
}

TEST(InventoryBodies, OfferBucketAndDialogs) {
    // The bucket is one type byte followed by the id as 16 raw bytes, 17 in total.
    EXPECT_EQ(hex(inventory_offer_bucket(7, kItem)), "07a1000001000040008000000000000001");
    // The type is clamped to one byte, not wrapped: 300 becomes 255, where wrapping would give 44,
    // and -1 becomes 0.
    EXPECT_EQ(inventory_offer_bucket(300, kItem)[0], '\xff');
    EXPECT_EQ(inventory_offer_bucket(-1, kItem)[0], '\0');
    EXPECT_EQ(inventory_offer_bucket(7, "A1000001-0000-4000-8000-000000000001"), inventory_offer_bucket(7, kItem));
    struct Row {
        std::optional<std::string> kind;
        bool accept, from_task;
        std::int64_t dialog;
    };
    // With no kind, accept and decline give 5 and 6, or 10 and 11 when the offer came from a task.
    // The kind "group-notice" gives 33 and 34 and takes priority over `from_task`. The match is
    // exact: other casing, a leading space or an empty kind falls back to the ordinary pairs.
    const Row rows[] = {
        {std::nullopt, true, false, 5},   {std::nullopt, false, false, 6}, {std::nullopt, true, true, 10},
        {std::nullopt, false, true, 11},  {"group-notice", true, true, 33}, {"group-notice", false, false, 34},
        {"Group-Notice", true, true, 10}, {" group-notice", false, false, 6}, {"", true, false, 5},
    };
    for (const Row& r : rows) {
        OfferAnswer a;
        a.kind = r.kind;
        a.accept = r.accept;
        a.from_task = r.from_task;
        EXPECT_EQ(offer_answer_dialog(a), r.dialog) << r.kind.value_or("-") << r.accept << r.from_task;
    }
}

TEST(InventoryBodies, FetchAndRenameBodies) {
    // The ids are placed in the body as given; "F" and "O" are no UUIDs, yet they pass through.
    // The flag switches `fetch_folders`, while items are requested here regardless of it being the
    // folder flag.
    EXPECT_EQ(fetch_descendents_body("F", "O", true),
              R"(<?xml version="1.0"?><llsd><map><key>folders</key><array><map><key>folder_id</key><uuid>F</uuid>)"
              R"(<key>owner_id</key><uuid>O</uuid><key>fetch_folders</key><boolean>1</boolean><key>fetch_items</key>)"
              R"(<boolean>1</boolean><key>sort_order</key><integer>0</integer></map></array></map></llsd>)");
    EXPECT_NE(fetch_descendents_body("F", "O", false).find("<key>fetch_folders</key><boolean>0</boolean>"), std::string::npos);
    EXPECT_EQ(fetch_inventory_body("O", {"A", "B"}),
              R"(<?xml version="1.0"?><llsd><map><key>agent_id</key><uuid>O</uuid><key>items</key><array>)"
              R"(<map><key>item_id</key><uuid>A</uuid><key>owner_id</key><uuid>O</uuid></map>)"
              R"(<map><key>item_id</key><uuid>B</uuid><key>owner_id</key><uuid>O</uuid></map></array></map></llsd>)");
    // 250 ids go in and 200 entries come out, so the body is capped and the last fifty are dropped
    // from it. A caller with a longer list has to split it. The ids are all equal, which also
    // shows that repeats are not folded here.
    std::vector<std::string> many(250, "X");
    const std::string body = fetch_inventory_body("O", many);
    std::size_t count = 0;
    for (std::size_t at = body.find("<key>item_id</key>"); at != std::string::npos; at = body.find("<key>item_id</key>", at + 1)) ++count;
    EXPECT_EQ(count, 200u);
    // Escaping must not run over its own output: `<` becomes `&lt;`, and the ampersand in that
    // entity is not escaped again.
    EXPECT_EQ(rename_body("a<b&c>"),
              R"(<?xml version="1.0"?><llsd><map><key>name</key><string>a&lt;b&amp;c&gt;</string></map></llsd>)");
    // The whole run of trailing characters is removed, not just one, so a text made only of
    // slashes ends up empty.
    EXPECT_EQ(trim_end_char("https://x/cap///", "/"), "https://x/cap");
    EXPECT_EQ(trim_end_char("////", "/"), "");
}

TEST(InventoryReaders, ItemFieldsLinksAndFolders) {
    struct IntRow {
        Json value;
        std::int64_t want;
    };
    // Integers and strict decimal strings with an optional sign are read. A space, an exponent, a
    // float such as 10.0 or a value beyond the signed 64-bit range gives 0. Since 0 is also a real
    // type code, an unreadable type can't be told apart from type 0.
    for (const IntRow& r : {IntRow{10, 10}, IntRow{"10", 10}, IntRow{"-3", -3}, IntRow{"+7", 7}, IntRow{"1e1", 0},
                            IntRow{" 10", 0}, IntRow{10.0, 0}, IntRow{"", 0}, IntRow{Json(), 0},
                            IntRow{Json(18446744073709551615ull), 0}})
        EXPECT_EQ(item_int_field(Json{{"type", r.value}}, "type"), r.want) << r.value.dump();
    EXPECT_EQ(item_int_field(Json::array(), "type"), 0);

    // The nested `permissions` object is asked first, and an empty value there counts as missing.
    // So `creator_id` is found inside it, while the empty `last_owner_id` falls back to the
    // top-level "L". A field found in neither place reads as an empty string.
    Json perms{{"permissions", {{"creator_id", "C"}, {"last_owner_id", ""}}}, {"last_owner_id", "L"}};
    EXPECT_EQ(item_permissions_field(perms, "creator_id"), "C");
    EXPECT_EQ(item_permissions_field(perms, "last_owner_id"), "L");
    EXPECT_EQ(item_permissions_field(perms, "owner_id"), "");

    // Only type 24, as a number or as text, has a link target. A non-empty `linked_id` wins over
    // `asset_id`.
    EXPECT_EQ(link_target_id(Json{{"type", 24}, {"linked_id", "T"}, {"asset_id", "A"}}), "T");
    EXPECT_EQ(link_target_id(Json{{"type", "24"}, {"linked_id", ""}, {"asset_id", "A"}}), "A");
    // This asset id is refused as a target although it isn't the nil id.
    EXPECT_EQ(link_target_id(Json{{"type", 24}, {"asset_id", "00000000-0000-0000-0000-000000000001"}}), std::nullopt);
    // A folder link has no item target, even with an asset id present.
    EXPECT_EQ(link_target_id(Json{{"type", 25}, {"asset_id", "A"}}), std::nullopt);
    EXPECT_EQ(link_target_id(Json{{"type", 7}, {"asset_id", "A"}}), std::nullopt);

    EXPECT_EQ(folder_id_of(Json{{"cat_id", "X"}}), "X");
    // An empty id under one key doesn't stop the search; the next key is tried. With no id at all
    // the result is an empty string, which callers must treat as "no folder".
    EXPECT_EQ(folder_id_of(Json{{"category_id", ""}, {"folder_id", "F"}}), "F");
    EXPECT_EQ(folder_id_of(Json{{"name", "n"}}), "");

    // A real region's reply: one folder, its sixteen sub-folders carry `folder_id`.
    auto decoded = decode_response_body(fixture("http_001_FetchInventoryDescendents2_response.xml"), "text/plain");
    ASSERT_TRUE(decoded.ok);
    auto contents = read_descendents_reply(decoded.value);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->categories.size(), 16u);
    EXPECT_TRUE(contents->items.empty());
    for (const auto& c : contents->categories) EXPECT_TRUE(is_uuid_text(folder_id_of(c)));
    // No folder in the reply means no result, which differs from a folder with nothing in it.
    // Below, a folder entry that isn't an object still gives a result, just with empty lists.
    EXPECT_FALSE(read_descendents_reply(Json{{"folders", Json::array()}}));
    EXPECT_FALSE(read_descendents_reply(Json::array()));
    auto odd = read_descendents_reply(Json{{"folders", Json::array({1})}});
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->items.empty());
}

TEST(InventoryReaders, ListEntriesAndOrder) {
    // Of these eight records four are notecard entries. The third repeats the first once ids are
    // lower-cased, the fourth is a script, and the fifth and sixth have ids that aren't
    // 36-character hyphenated UUIDs. The record without a name is kept, with an empty one.
    std::vector<Json> records = {
        {{"type", 7}, {"item_id", "A1000001-0000-4000-8000-000000000001"}, {"asset_id", "AB"}, {"name", "beta"},
         {"permissions", {{"creator_id", "CC"}, {"last_owner_id", "LL"}}}},
        {{"type", "7"}, {"item_id", "a1000001-0000-4000-8000-000000000002"}, {"name", "Alpha"}},
        {{"type", 7}, {"item_id", "a1000001-0000-4000-8000-000000000001"}, {"name", "again"}},  // a repeat
        {{"type", 10}, {"item_id", "a1000001-0000-4000-8000-000000000003"}, {"name", "script"}},
        {{"type", 7}, {"item_id", "a1000001000040008000000000000004"}, {"name", "no hyphens"}},
        {{"type", 7}, {"item_id", "a1000001-0000-4000-8000-00000000005"}, {"name", "35 chars"}},
        {{"type", 7}, {"item_id", "a1000001-0000-4000-8000-000000000006"}, {"name", "alpha"}},
        {{"type", 7}, {"item_id", "a1000001-0000-4000-8000-000000000007"}},
    };
    // Position and duplicates are tracked separately: the cursor moves through the records, while
    // the caller's set remembers the ids already given out. Both have to be passed to each call,
    // or repeats come back.
    ItemCursor cursor{records};
    std::unordered_set<std::string> yielded;
    std::vector<Json> entries;
    while (auto e = next_notecard_entry(cursor, yielded)) entries.push_back(*e);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (Json{{"itemId", "a1000001-0000-4000-8000-000000000001"}, {"assetId", "ab"}, {"creatorId", "cc"},
                                {"lastOwnerId", "ll"}, {"name", "beta"}}));
    // Keys are serialised in alphabetical order, so `assetId` leads although `itemId` is written
    // first in the expected value above.
    EXPECT_EQ(entries[0].dump().substr(0, 12), R"({"assetId":")");
    // Names are compared without regard to case, so the empty name leads and "beta" ends the list.
    // "Alpha" and "alpha" are equal when lower-cased and keep the order they had in the records.
    sort_entries_by_name(entries);
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"", "Alpha", "alpha", "beta"}));

    // The first cursor is used up by the notecard loop, so scripts need a fresh cursor and a fresh
    // set.
    ItemCursor scripts{records};
    std::unordered_set<std::string> seen;
    auto script = next_script_entry(scripts, seen);
    ASSERT_TRUE(script);
    EXPECT_EQ((*script)["name"], "script");
    EXPECT_FALSE(next_script_entry(scripts, seen));

    // An animation needs a usable asset id, so a nil or absent one gives no entry.
    EXPECT_TRUE(ao_animation_entry(Json{{"type", 20}, {"item_id", kItem}, {"asset_id", "A2000001-0000-4000-8000-000000000020"}}));
    EXPECT_FALSE(ao_animation_entry(Json{{"type", 20}, {"item_id", kItem}, {"asset_id", std::string(kNilId)}}));
    EXPECT_FALSE(ao_animation_entry(Json{{"type", 20}, {"item_id", kItem}}));

    // Lower-casing covers more than ASCII and depends on context: the last sigma of a word becomes
    // ς, not σ. It can also change the length: İ is two bytes, but its lower-case form, i plus a
    // combining dot, is three. Don't reuse byte offsets across the call.
    EXPECT_EQ(unicode_lower("ÉCOLE ΟΔΟΣ İ"), "école οδος i̇");
    std::vector<Json> accents = {{{"name", "École"}}, {{"name", "ecole"}}};
    sort_entries_by_name(accents);
    EXPECT_EQ(accents[0]["name"], "ecole");  // a plain e sorts before é
}

TEST(InventoryNames, ValidateItemName) {
    struct Row {
        std::string in;
        std::optional<std::string> out;
    };
    // The order of steps shows in these rows: trim, then remove control characters, then cut to 63
    // bytes. In "\x01 abc" the control character shields the space from the trim, so " abc" keeps
    // it. Emptiness is judged after removal, which is why "\x07" alone gives no name. The split
    // literals stop a hex escape from swallowing the following letter.
    const Row rows[] = {
        {"  My note  ", "My note"},
        {" \t\n ", std::nullopt},
        {"\x07", std::nullopt},
        {"", std::nullopt},
        {"\x01 abc", " abc"},
        {"a\x7f" "b\xc2\x85" "c", "abc"},
        {std::string(70, 'x'), std::string(63, 'x')},
        {std::string(62, 'x') + "é", std::string(62, 'x')},  // é would cross the 63rd byte
        {std::string(61, 'x') + "é", std::string(61, 'x') + "é"},
        {"Café ✓ 🎉", "Café ✓ 🎉"},
        {"end \x01", "end "},
    };
    for (const Row& r : rows) EXPECT_EQ(validate_item_name(r.in), r.out) << r.in;
}

TEST(InventoryIds, ParseRequiredId) {
    struct Row {
        std::string in;
        std::optional<std::string> out;
    };
    // Surrounding whitespace is trimmed and the id is lower-cased. Braces, missing hyphens, a
    // non-hex digit and the nil id are refused, so a returned id can be compared as plain text.
    const Row rows[] = {
        {kItem, kItem},
        {"  A1000001-0000-4000-8000-000000000001\t", kItem},
        {"{a1000001-0000-4000-8000-000000000001}", std::nullopt},
        {"a1000001000040008000000000000001", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {std::string(kNilId), std::nullopt},
        {"g1000001-0000-4000-8000-000000000001", std::nullopt},
    };
    for (const Row& r : rows) {
        auto id = parse_required_id(r.in, "item");
        EXPECT_EQ(id.value, r.out) << r.in;
        // Every kind of refusal gives the same message, "No " plus the caller's label, with no
        // hint whether the id was absent or malformed.
        if (!r.out) {
            EXPECT_EQ(id.error, "No item");
        }
    }
    EXPECT_EQ(parse_required_id("", "trash folder").error, "No trash folder");
}

TEST(NotecardFormat, AssetTextAndParsing) {
    // The length line counts bytes, not characters: "abc" is 3, and the single character é below
    // is 2.
    EXPECT_EQ(notecard_asset_text("abc"),
              "Linden text version 2\n{\nLLEmbeddedItems version 1\n{\ncount 0\n}\nText length 3\nabc}\n");
    EXPECT_EQ(notecard_asset_text("é"),
              "Linden text version 2\n{\nLLEmbeddedItems version 1\n{\ncount 0\n}\nText length 2\né}\n");
    EXPECT_EQ(notecard_asset_text(""), "Linden text version 2\n{\nLLEmbeddedItems version 1\n{\ncount 0\n}\nText length 0\n}\n");
    // The uploaded asset of a real viewer is this same form.
    const std::string recorded = fixture("http_007_uploader_request.bin");
    // Parsing and writing again must give back the recorded bytes exactly, so this checks the two
    // functions as inverses of each other.
    EXPECT_EQ(notecard_asset_text(parse_notecard_text(recorded)), recorded);

    struct Row {
        std::string asset;
        std::string text;
        std::int64_t embedded;
    };
    const std::string head = "Linden text version 2\n{\nLLEmbeddedItems version 1\n{\ncount ";
    // A length beyond the end yields what is there (50 gives "hello"), while a non-numeric or
    // negative one yields empty text. Without a length line the whole asset is the text, minus
    // trailing zero bytes. Zeros inside the counted text stay. The first length line wins: in the
    // last row, 12 bytes after it read "Text length ". The header's first word isn't checked.
    const Row rows[] = {
        {head + "0\n}\nText length 5\nhello}\n", "hello", 0},
        {head + "2\n}\nText length 5\nhello}\n", "hello", 2},
        {head + "0\n}\nText length 50\nhello", "hello", 0},
        {head + "0\n}\nText length x\nhello}\n", "", 0},
        {head + "0\n}\nText length -1\nhello}\n", "", 0},
        {"Zavora text version 2\n{\ncount 1\n}\nText length 2\nhi}\n", "hi", 1},
        {std::string("plain text\0\0", 12), "plain text", 0},
        {std::string("plain count 3\n"), "plain count 3\n", 0},
        {head + "0\n}\nText length 3\n" + std::string("a\0b}", 4), std::string("a\0b", 3), 0},
        {head + "0\n}\nno length line", head + "0\n}\nno length line", 0},
        {head + "0\n}\nText length 12\nText length 1\n}\n", "Text length ", 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(parse_notecard_text(r.asset), r.text) << r.asset;
        EXPECT_EQ(notecard_embedded_count(r.asset), r.embedded) << r.asset;
    }
}

TEST(TransferReassembly, CompletesOnlyWhenWhole) {
    // Numbers start at 0, and status 1 marks the last packet while 0 means more follow. `steps` in
    // a row must have one entry per packet, because it is indexed in parallel.
    struct Packet {
        std::int64_t number, status;
        std::string data;
    };
    struct Row {
        const char* name;
        std::vector<Packet> packets;
        std::vector<TransferStep> steps;
        std::string joined;  // when complete
    };
    using S = TransferStep;
    // In the first row packet 2 arrives first with status 1, which fixes the total at three. The
    // transfer still waits, and completes only when packet 1 fills the last hole. In the gap row
    // the end is known too, but packet 1 never arrives, so it stays at More.
    const Row rows[] = {
        {"2, 0, 1 (last first)", {{2, 1, "c"}, {0, 0, "a"}, {1, 0, "b"}}, {S::More, S::More, S::Complete}, "abc"},
        {"single packet", {{0, 1, "all"}}, {S::Complete}, "all"},
        {"a repeat keeps the later data", {{0, 0, "x"}, {0, 0, "a"}, {1, 1, "b"}}, {S::More, S::More, S::Complete}, "ab"},
        {"an unfilled gap never completes", {{0, 0, "a"}, {2, 1, "c"}}, {S::More, S::More}, ""},
        {"negative numbers are never kept", {{-1, 0, "z"}, {0, 1, "a"}}, {S::More, S::Complete}, "a"},
    };
    for (const Row& r : rows) {
        PendingAssetTransfer t;
        for (std::size_t i = 0; i < r.packets.size(); ++i)
            EXPECT_EQ(add_transfer_packet(t, r.packets[i].number, r.packets[i].status, bytes_of(r.packets[i].data)), r.steps[i])
                << r.name << " packet " << i;
        if (r.steps.back() == S::Complete) {
            EXPECT_EQ(transfer_text(t.packets), r.joined) << r.name;
        }
    }
    // The cap: 1 MiB exactly is kept, one byte more fails the transfer at once.
    PendingAssetTransfer big;
    // One byte under the cap, then one byte to land exactly on it, and both are accepted. The
    // third packet is the first to go over, and it fails even though it is marked as the last.
    EXPECT_EQ(add_transfer_packet(big, 0, 0, std::vector<std::uint8_t>(kTransferMaxBytes - 1, 'a')), S::More);
    EXPECT_EQ(add_transfer_packet(big, 1, 0, std::vector<std::uint8_t>(1, 'b')), S::More);
    EXPECT_EQ(add_transfer_packet(big, 2, 1, std::vector<std::uint8_t>(1, 'c')), S::Failed);
    // An empty packet adds no bytes, so Failed here comes from the remembered state and not from a
    // new overflow.
    EXPECT_EQ(add_transfer_packet(big, 2, 1, {}), S::Failed);  // stays failed
    // So does a packet number no transfer within the cap needs (the map of numbers stays bounded).
    PendingAssetTransfer many;
    // Numbering from zero makes max - 1 the highest number accepted. The data is empty so that the
    // byte cap plays no part.
    EXPECT_EQ(add_transfer_packet(many, kTransferMaxPackets - 1, 0, {}), S::More);
    EXPECT_EQ(add_transfer_packet(many, kTransferMaxPackets, 1, {}), S::Failed);
}

TEST(TransferArms, NotecardScriptCovenantAndConfirmations) {
    // One state is used for the whole test, so each step depends on which pending slots the steps
    // before it left filled or cleared.
    CircuitState s;
    s.agent_id = kAgent;
    // `Data` is base64 because the handlers take messages in the same Json form that the decoder
    // produces.
    auto packet = [](const std::string& id, std::int64_t n, std::int64_t status, std::string_view data) {
        return Json{{"name", "TransferPacket"},
                    {"blocks", {{"TransferData", Json::array({{{"TransferID", id}, {"ChannelType", 2}, {"Packet", n},
                                                                {"Status", status}, {"Data", base64_encode(data)}}})}}}};
    };
    auto info = [](const std::string& id, std::int64_t status) {
        return Json{{"name", "TransferInfo"}, {"blocks", {{"TransferInfo", Json::array({{{"TransferID", id}, {"Status", status}}})}}}};
    };
    const std::string t1 = "11111111-1111-4111-8111-111111111111";
    const std::string t2 = "22222222-2222-4222-8222-222222222222";

    // A script in three packets, last first.
    s.inventory.pending_transfer = PendingAssetTransfer{t1, kItem, false, {}, {}, 0, false};
    // The slot was set up with its third field false, which makes the result a script; true makes
    // it a notecard. The two zero bytes after the brace are dropped from the final text.
    EXPECT_TRUE(dispatch_udp_message(s, packet(t1, 2, 1, std::string("}\0\0", 3))).empty());
    EXPECT_TRUE(dispatch_udp_message(s, packet(t1, 0, 0, "default{")).empty());
    Effects done = dispatch_udp_message(s, packet(t1, 1, 0, "x"));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].as<Effect::Emit>().name, "script-source");
    EXPECT_EQ(done[0].as<Effect::Emit>().payload, (Json{{"ok", true}, {"itemId", kItem}, {"text", "default{x}"}}));
    // Completion empties the slot, so a new download can take it.
    EXPECT_FALSE(s.inventory.pending_transfer);

    // A covenant and a notecard pending at once: each message goes to its own download.
    s.land.pending_covenant = PendingTransfer{t2, {}, {}, 0, false};
    s.inventory.pending_transfer = PendingAssetTransfer{t1, kItem, true, {}, {}, 0, false};
    // Matching goes by transfer id, so the covenant finishes while the notecard stays pending. Its
    // payload has no `itemId`.
    Effects cov = dispatch_udp_message(s, packet(t2, 0, 1, "Rules"));
    ASSERT_EQ(cov.size(), 1u);
    EXPECT_EQ(cov[0].as<Effect::Emit>().payload, (Json{{"ok", true}, {"text", "Rules"}}));
    // A negative status in the info message ends the download with an error and clears the slot.
    // The late packet and info that follow therefore match nothing and emit nothing.
    Effects refused = dispatch_udp_message(s, info(t1, -1));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].as<Effect::Emit>().name, "notecard-source");
    EXPECT_EQ(refused[0].as<Effect::Emit>().payload,
              (Json{{"ok", false}, {"itemId", kItem}, {"error", "The notecard could not be downloaded."}}));
    EXPECT_TRUE(dispatch_udp_message(s, packet(t1, 0, 1, "late")).empty());
    EXPECT_TRUE(dispatch_udp_message(s, info(t1, 0)).empty());

    // A replaced slot: the first transfer's packets no longer match.
    s.inventory.pending_transfer = PendingAssetTransfer{t2, kItem, true, {}, {}, 0, false};
    EXPECT_TRUE(dispatch_udp_message(s, packet(t1, 0, 1, "old")).empty());
    // The packet for the old id must leave the new download in place. This is fatal because the
    // next step dereferences the slot.
    ASSERT_TRUE(s.inventory.pending_transfer);

    // A packet over the cap fails the download at once, never a shortened text.
    s.inventory.pending_transfer->bytes = kTransferMaxBytes;
    // The byte count was preset to the cap, so a single byte goes over without building a megabyte
    // of data. Status 0 shows that the failure doesn't wait for the last packet.
    Effects capped = dispatch_udp_message(s, packet(t2, 0, 0, "x"));
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0].as<Effect::Emit>().payload["ok"], false);
    EXPECT_FALSE(s.inventory.pending_transfer);

    // The recorded transfer of a real region: TransferInfo Status 0, one packet with Status 1.
    Json recorded_info = decode_fixture("in_010_TransferInfo.bin");
    Json recorded_packet = decode_fixture("in_011_TransferPacket.bin");
    // The id is taken from the recording, since packets are accepted only when their id equals the
    // one in the slot.
    const std::string rid = recorded_packet["blocks"]["TransferData"][0]["TransferID"];
    s.inventory.pending_transfer = PendingAssetTransfer{rid, kItem, true, {}, {}, 0, false};
    EXPECT_TRUE(dispatch_udp_message(s, recorded_info).empty());
    Effects text = dispatch_udp_message(s, recorded_packet);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].as<Effect::Emit>().payload["ok"], true);
    EXPECT_EQ(text[0].as<Effect::Emit>().payload["hasEmbeds"], false);
    // The emitted text is the parsed body, not the raw asset with its header.
    EXPECT_EQ(text[0].as<Effect::Emit>().payload["text"], parse_notecard_text(fixture("http_007_uploader_request.bin")));

    // The recorded confirmation carries another viewer's CallbackID: not ours, nothing emitted.
    EXPECT_TRUE(dispatch_udp_message(s, decode_fixture("in_005_UpdateCreateInventoryItem.bin")).empty());
    Json mine = decode_fixture("in_005_UpdateCreateInventoryItem.bin");
    mine["blocks"]["AgentData"][0]["AgentID"] = kAgent;  // the recording's agent was another
    // This is a reference into `mine`, so the later change of `Type` is seen by the next dispatch
    // without rebuilding the message.
    auto& item = mine["blocks"]["InventoryData"][0];
    item["CallbackID"] = CREATE_ITEM_CALLBACK_ID;
    item["ItemID"] = "45DC6AE8-C5E3-4232-8F96-E28DC4E588E3";
    Effects created = dispatch_udp_message(s, mine);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].as<Effect::Emit>().name, "notecard-created");
    // The id arrived in upper case and is emitted in lower case, so it compares equal to ids from
    // the lists.
    EXPECT_EQ(created[0].as<Effect::Emit>().payload["itemId"], "45dc6ae8-c5e3-4232-8f96-e28dc4e588e3");
    EXPECT_EQ(created[0].as<Effect::Emit>().payload["name"], "fixture notecard");
    item["Type"] = 10;
    // Type 10 changes the event name. The same callback id is accepted a second time, so a
    // confirmation doesn't use anything up.
    EXPECT_EQ(dispatch_udp_message(s, mine)[0].as<Effect::Emit>().name, "script-created");
}

TEST(XferConfirm, LargestIdAndPacket) {
    Effect e = confirm_xfer_packet(18446744073709551615ull, 0);
    const auto& send = e.as<Effect::Send>();
    EXPECT_EQ(send.name, "ConfirmXferPacket");
    EXPECT_FALSE(send.reliable);
    // The id travels as decimal text, so the largest unsigned 64-bit value keeps all its digits.
    // The encoder must accept that text for the field, which the last expectation checks.
    EXPECT_EQ(send.blocks["XferID"][0]["ID"], "18446744073709551615");
    EXPECT_EQ(send.blocks["XferID"][0]["Packet"], 0);
    EXPECT_TRUE(encode_message(*embedded_message_template(), send.name, send.blocks, 1, 0));
}

// ---- folder view entries ----

TEST(FolderView, TypeLabels) {
    // Codes without a label of their own, such as 8, 22 or a negative number, fall back to "item",
    // so a new type code still gets a usable entry.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "texture"}, {1, "sound"}, {2, "calling card"}, {3, "landmark"}, {4, "item"}, {5, "clothing"}, {6, "object"},
        {7, "notecard"}, {8, "item"}, {10, "script"}, {13, "body part"}, {20, "animation"}, {21, "gesture"}, {22, "item"},
        {24, "link"}, {25, "folder link"}, {26, "item"}, {-1, "item"}};
    for (auto [type, label] : cases) EXPECT_EQ(inventory_type_label(type), label) << type;
}

TEST(FolderView, EntriesAndTheWornRule) {
    // The worn set holds lower-case ids. An item's id is lower-cased only for the lookup; the
    // entry itself keeps the spelling it came with.
    const std::unordered_set<std::string> worn{"c1000001-0000-4000-8000-00000000000a"};
    Json upper{{"item_id", "C1000001-0000-4000-8000-00000000000A"}, {"name", "Shirt"}, {"type", 5}, {"asset_id", "x"}};
    EXPECT_EQ(item_view_entry(upper, worn),
              (Json{{"assetId", "x"}, {"itemId", "C1000001-0000-4000-8000-00000000000A"}, {"name", "Shirt"},
                    {"targetId", "C1000001-0000-4000-8000-00000000000A"}, {"type", 5}, {"typeLabel", "clothing"}, {"worn", true}}));
    Json link{{"item_id", "c1000001-0000-4000-8000-0000000000ff"}, {"name", "Shirt link"}, {"type", 24},
              {"asset_id", "c1000001-0000-4000-8000-00000000000a"}};
    // A link counts as worn through its target: its own id isn't in the set, but the id in
    // `asset_id` is. `itemId` stays the link's own id, so the two must not be swapped when acting
    // on an entry.
    Json e = item_view_entry(link, worn);
    EXPECT_EQ(e["worn"], true);
    EXPECT_EQ(e["typeLabel"], "link");
    EXPECT_EQ(e["targetId"], "c1000001-0000-4000-8000-00000000000a");
    EXPECT_EQ(e["itemId"], "c1000001-0000-4000-8000-0000000000ff");
    Json bare{{"type", 7.5}};
    // 7.5 isn't an integer, so the type reads as 0 and the label becomes "texture". Missing texts
    // turn into empty strings and not into absent keys.
    EXPECT_EQ(item_view_entry(bare, worn),
              (Json{{"assetId", ""}, {"itemId", ""}, {"name", ""}, {"targetId", ""}, {"type", 0}, {"typeLabel", "texture"}, {"worn", false}}));
    EXPECT_EQ(folder_view_entry(Json{{"cat_id", "f1"}}), (Json{{"id", "f1"}, {"name", ""}}));
    EXPECT_EQ(folder_view_entry(Json{{"category_id", ""}, {"folder_id", "f2"}, {"name", "N"}}), (Json{{"id", "f2"}, {"name", "N"}}));
    // A folder without an id gives no entry, while one without a name is kept with an empty name.
    EXPECT_FALSE(folder_view_entry(Json{{"name", "no id"}}));
}
