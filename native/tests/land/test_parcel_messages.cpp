// What the parcel commands put on the wire, field by field: the settings save (flags word,
// landing vectors, the 34-key document, the UDP blocks), access list packets, the covenant
// transfer parameters, the remote parcel body and the experience query.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bridge/land/land.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/mod.hpp"
#include "codec/template.hpp"

namespace zoph {
namespace {

// One parcel object drives every argument helper in turn, so a test needs only the Json. The flags
// start from parcel_flags_base and take the named booleans on top, and when landing_point_arg
// returns nothing the landing point falls back to 0, 0, 0.
std::string doc(const Json& parcel) {
    const Vec3 landing = landing_point_arg(parcel).value_or(Vec3{0, 0, 0});
    return parcel_update_llsd(parcel, parcel_flags_from_json(parcel_flags_base(parcel), parcel), landing,
                              landing_heading_arg(parcel), 0, 0);
}

// The value element that follows a key in the document.
std::string element_of(const std::string& d, const std::string& key) {
    const std::string k = "<key>" + key + "</key>";
    const auto at = d.find(k);
    // A missing key gives a text that no element can equal, so the comparison fails with a
    // readable message instead of substr throwing on a bad offset.
    if (at == std::string::npos) return "(missing)";
    const auto start = at + k.size();
    // The value ends where the next key begins or, for the last key, at the closing map tag. This
    // suits the flat values checked here; a value holding a map of its own would be cut at that
    // map's first key.
    const auto next = d.find("<key>", start);
    return d.substr(start, (next == std::string::npos ? d.find("</map>", start) : next) - start);
}

TEST(ParcelSave, FlagsWordTable) {
    struct Case {
        Json parcel;
        std::uint32_t expected;
    };
    // The base word counts only when it is a non-negative integer: -1 and 4.0 both give 0, and
    // 4294967301, which is 2^32 + 5, keeps its low 32 bits. A named field changes its bit only
    // when it is a real boolean, so "true" and 1 leave the base alone. safeEnvironment works in
    // reverse: false adds 0x20 to 0x4 and 0x1 and gives 0x25. In the last row two false fields
    // clear 0x80000000 and 0x04000000.
    const Case cases[] = {
        {{{"parcelFlags", 0}}, 0},
        {{{"parcelFlags", 0x4}, {"safeEnvironment", true}, {"allowFly", true}}, 0x5},
        {{{"parcelFlags", 0x4}, {"safeEnvironment", false}, {"allowFly", true}}, 0x25},
        {{{"parcelFlags", 0x400}}, 0x400},
        {{{"parcelFlags", 0}, {"useAccessList", false}}, 0x400},
        {{{"parcelFlags", 0x1}, {"allowFly", "true"}}, 0x1},
        {{{"parcelFlags", 0}, {"allowFly", 1}}, 0},
        {{{"parcelFlags", -1}}, 0},
        {{{"parcelFlags", 4.0}}, 0},
        {{{"parcelFlags", 4294967301ULL}}, 5},
        {{{"parcelFlags", 0xFFFFFFFFULL}, {"denyAgeUnverified", false}, {"allowBuildGroup", false}}, 0x7BFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parcel_flags_from_json(parcel_flags_base(c.parcel), c.parcel), c.expected) << c.parcel.dump();
}

TEST(ParcelSave, DocumentDefaultsVectorsAndEscaping) {
    // Apart from the flags word nothing is given, so every value read from this document is a
    // default.
    const std::string d = doc(Json{{"parcelFlags", 0}});
    // AAAAAQ== is the four bytes 00 00 00 01, so the flags value is a 32-bit number with its high
    // byte first.
    EXPECT_TRUE(d.starts_with("<?xml version=\"1.0\"?><llsd><map><key>flags</key><binary encoding=\"base64\">AAAAAQ==</binary>"));
    EXPECT_TRUE(d.ends_with("</map></llsd>"));
    EXPECT_EQ(d.find('\n'), std::string::npos);  // one line, no white space between elements
    EXPECT_EQ(d.find("> <"), std::string::npos);
    std::size_t keys = 0;
    // The search resumes one character past the last hit; starting at the hit itself would find
    // the same key for ever.
    for (auto at = d.find("<key>"); at != std::string::npos; at = d.find("<key>", at + 1)) ++keys;
    EXPECT_EQ(keys, 34u);
    EXPECT_EQ(element_of(d, "local_id"), "<integer>0</integer>");
    EXPECT_EQ(element_of(d, "name"), "<string></string>");
    EXPECT_EQ(element_of(d, "group_id"), "<uuid>00000000-0000-0000-0000-000000000000</uuid>");
    EXPECT_EQ(element_of(d, "user_location"), "<array><real>0</real><real>0</real><real>0</real></array>");
    // Heading 0 is the unit vector (cos 0, sin 0, 0), hence 1 in the first place rather than three
    // zeros.
    EXPECT_EQ(element_of(d, "user_look_at"), "<array><real>1</real><real>0</real><real>0</real></array>");
    EXPECT_EQ(element_of(d, "see_avs"), "<boolean>1</boolean>");
    EXPECT_EQ(element_of(d, "any_av_sounds"), "<boolean>1</boolean>");
    EXPECT_EQ(element_of(d, "obscure_moap"), "<boolean>0</boolean>");

    // Each field tries one rule: markup characters in the name, a blank group id, a boolean where
    // media_loop wants a number, a number where the description wants text, and both location keys
    // at once, of which userLocation must win.
    const std::string e = doc(Json{{"parcelFlags", 0x40000001}, {"name", "A&B <x>"}, {"groupId", "  "},
                                   {"mediaLoop", true}, {"mediaAllowNavigate", true}, {"desc", 42},
                                   {"userLocation", {{"x", 10}, {"y", 20.5}, {"z", 30}}},
                                   {"landingPoint", {{"x", 1}, {"y", 2}, {"z", 3}}}, {"landingHeading", 90}});
    // 0x40000001 is the bytes 40 00 00 01, which base64 writes as QAAAAQ==.
    EXPECT_EQ(element_of(e, "parcel_flags"), "<binary encoding=\"base64\">QAAAAQ==</binary>");
    EXPECT_EQ(element_of(e, "name"), "<string>A&amp;B &lt;x&gt;</string>");
    EXPECT_EQ(element_of(e, "description"), "<string></string>");
    EXPECT_EQ(element_of(e, "group_id"), "<uuid>00000000-0000-0000-0000-000000000000</uuid>");
    EXPECT_EQ(element_of(e, "media_loop"), "<integer>0</integer>");
    EXPECT_EQ(element_of(e, "media_allow_navigate"), "<boolean>1</boolean>");
    EXPECT_EQ(element_of(e, "user_location"), "<array><real>10</real><real>20.5</real><real>30</real></array>");
    // The cosine of 90 degrees is not quite zero in a double. The residue must be written as a
    // plain decimal, without an exponent.
    EXPECT_EQ(element_of(e, "user_look_at"),
              "<array><real>0.00000000000000006123233995736766</real><real>1</real><real>0</real></array>");
    // A present key wins even when it is not an object.
    EXPECT_EQ(landing_point_arg(Json{{"userLocation", {10, 20, 30}}, {"landingPoint", {{"x", 1}}}}), (Vec3{0, 0, 0}));
    const Vec3 back = landing_heading_arg(Json{{"landingHeading", 180}});
    EXPECT_EQ(plain_real_text(back[0]) + " " + plain_real_text(back[1]), "-1 0.00000000000000012246467991473532");
    // The document reads back as 34 keys.
    auto decoded = decode_response_body(e, "application/llsd+xml");
    // The size below means something only for a document that was decoded, so a failure here stops
    // the test.
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.value.size(), 34u);
}

TEST(ParcelSave, UdpBlocksEncodeAgainstTheTemplate) {
    // The description is 253 one-byte letters and one three-byte character, 256 bytes in all.
    // Without that character 253 letters and the NUL remain, the 254 bytes checked below. Unlike
    // in the document, a number given as the name is turned into text.
    Json parcel = {{"localId", 7}, {"name", 42}, {"groupId", "  "}, {"desc", std::string(253, 'a') + "\xE2\x82\xAC"}};
    Json blocks = parcel_update_blocks(parcel, "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f",
                                       "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", 0x5, {1, 2, 3}, {1, 0, 0}, 10, 20);
    const Json& d = blocks["ParcelData"][0];
    EXPECT_EQ(*base64_decode(d["Name"].get<std::string>()), std::string("42") + '\0');
    // The three-byte character that would pass byte 254 is left out, and the NUL still fits.
    EXPECT_EQ(base64_decode(d["Desc"].get<std::string>())->size(), 254u);
    // The blank group id passes through the block unchanged; it becomes the nil id only on
    // encoding, as the read-back at the end shows.
    EXPECT_EQ(d["GroupID"], "  ");
    EXPECT_EQ(d["MediaID"], "00000000-0000-0000-0000-000000000000");
    // Flags is a field apart from ParcelFlags: it holds 1, while the 0x5 passed in comes back as
    // ParcelFlags 5.
    EXPECT_EQ(d["Flags"], 1);
    EXPECT_EQ(d["UserLocation"], Json::array({1.0, 2.0, 3.0}));
    // Encoding and decoding again shows that the field names and value types fit the message
    // template, which a look at the Json alone would not.
    auto bytes = encode_message(*embedded_message_template(), "ParcelPropertiesUpdate", blocks, 1, 0);
    ASSERT_TRUE(bytes);
    auto back = decode_message(*embedded_message_template(), *bytes);
    ASSERT_TRUE(back);
    const Json& r = (*back)["blocks"]["ParcelData"][0];
    EXPECT_EQ(r["LocalID"], 7);
    EXPECT_EQ(r["ParcelFlags"], 5);
    EXPECT_EQ(r["SalePrice"], 10);
    EXPECT_EQ(r["PassPrice"], 20);
    EXPECT_EQ(r["GroupID"], "00000000-0000-0000-0000-000000000000");
}

TEST(ParcelMessages, AccessEntriesAndPackets) {
    // A fixed clock makes the expiry times exact.
    const std::int64_t now = 1'800'000'000;
    // A non-zero time wins over hours, so a keeps 99. With time 0 or none the hours count from
    // now: 2 give now + 7200 and 0.5 gives now + 1800. A negative or fractional time, or zero
    // hours, gives 0. A numeric id becomes text, while nil, empty, boolean and missing ids and a
    // bare string drop the whole entry.
    std::vector<Json> given = {
        {{"id", "a"}, {"time", 99}, {"hours", 5}}, {{"id", "b"}, {"time", 0}, {"hours", 2}},
        {{"id", "c"}, {"hours", 0.5}},           {{"id", "d"}, {"time", -5}},
        {{"id", "e"}, {"hours", 0}},             {{"id", "f"}, {"time", 2.5}},
        {{"id", std::string(kNilId)}},           {{"id", ""}},
        {{"id", true}},                          Json::object(),
        "bare",                                  {{"id", 5}},
    };
    auto entries = access_entries_arg(given, now);
    std::vector<std::string> ids;
    std::vector<std::int64_t> times;
    for (const auto& e : entries) {
        ids.push_back(e["ID"]);
        times.push_back(e["Time"]);
        EXPECT_EQ(e["Flags"], 0);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "5"}));
    EXPECT_EQ(times, (std::vector<std::int64_t>{99, now + 7200, now + 1800, 0, 0, 0, 0}));

    struct Case {
        std::size_t n;
        std::vector<std::size_t> sizes;
        std::int64_t sections;
    };
    // A packet holds at most 48 rows, so 300 rows make six full packets and one of 12. An empty
    // list still makes one packet, but with Sections 0.
    for (const Case& c : {Case{0, {1}, 0}, Case{48, {48}, 1}, Case{49, {48, 1}, 2}, Case{300, {48, 48, 48, 48, 48, 48, 12}, 7}}) {
        std::vector<Json> list;
        for (std::size_t i = 0; i < c.n; ++i) list.push_back(Json{{"ID", "id" + std::to_string(i)}, {"Time", 0}, {"Flags", 0}});
        auto packets = access_update_packets("agent", "session", 2, 9, "txn", list);
        ASSERT_EQ(packets.size(), c.sizes.size()) << c.n;
        for (std::size_t k = 0; k < packets.size(); ++k) {
            const Json& data = packets[k]["Data"][0];
            EXPECT_EQ(packets[k]["List"].size(), c.sizes[k]);
            // Packets are numbered from 1 and share one transaction id.
            EXPECT_EQ(data["SequenceID"], static_cast<std::int64_t>(k + 1));
            EXPECT_EQ(data["Sections"], c.sections);
            EXPECT_EQ(data["TransactionID"], "txn");
            auto bytes = encode_message(*embedded_message_template(), "ParcelAccessListUpdate", packets[k], 1, 0);
            EXPECT_TRUE(bytes) << c.n;
        }
        // The single packet of an empty list carries a placeholder row with the nil id, not an
        // empty List block.
        if (c.n == 0) {
            EXPECT_EQ(packets[0]["List"][0], (Json{{"ID", kNilId}, {"Time", 0}, {"Flags", 0}}));
        }
    }
}

TEST(ParcelMessages, CovenantParamsRemoteBodyAndExperienceQuery) {
    const std::string params =
        covenant_params("{01234567-89AB-cdef-0123-456789ABcdef}", "0123456789ABcdef0123g456789ABcdef");
    // Two 16-byte ids and four zero bytes make 36, a multiple of three, so the base64 form is 48
    // characters without padding.
    ASSERT_EQ(params.size(), 36u);
    EXPECT_EQ(base64_encode(params).size(), 48u);
    // Braces and dashes are skipped and either case is read, so the digits run 01 23 45 67 89 AB
    // and byte 5 is 0xAB.
    EXPECT_EQ(static_cast<unsigned char>(params[5]), 0xABu);
    EXPECT_EQ(params.substr(0, 16), params.substr(16, 16));  // the g is skipped, not refused
    EXPECT_EQ(params.substr(32), std::string(4, '\0'));
    // An id with too few digits gives sixteen zero bytes, not a partly filled id that starts with
    // 01 23.
    EXPECT_EQ(covenant_params("0123", "").substr(0, 16), std::string(16, '\0'));

    // Without a region id the body carries a handle built from the grid position: 1000 * 256 is
    // 0x3E800, so both halves are 00 03 E8 00.
    EXPECT_EQ(remote_parcel_body(128, 128.5, 25, std::nullopt, 1000, 1000),
              "<?xml version=\"1.0\"?><llsd><map><key>location</key><array><real>128</real><real>128.5</real>"
              "<real>25</real></array><key>region_handle</key><binary encoding=\"base64\">AAPoAAAD6AA=</binary></map></llsd>");
    // The handle matches what a real region was sent for grid 1000,1000.
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim-parcels/http_004_RemoteParcelRequest_request.xml");
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(recorded.find("AAPoAAAD6AA="), std::string::npos);
    // The searched text is eight zero bytes: a negative grid position gives an empty handle
    // instead of wrapping round to a huge one.
    EXPECT_NE(remote_parcel_body(0, 0, 0, std::nullopt, -4, 0).find("AAAAAAAAAAA="), std::string::npos);
    EXPECT_NE(remote_parcel_body(1, 2, 3, std::string("ABCDEF00-0000-4000-8000-000000000001"), 0, 0)
                  .find("<key>region_id</key><uuid>ABCDEF00-0000-4000-8000-000000000001</uuid>"),
              std::string::npos);

    // Spaces around the base URL are trimmed, empty ids are left out and the rest are
    // percent-encoded. The next two checks add that a trailing slash is not doubled and that a
    // list without a usable id gives no URL at all.
    EXPECT_EQ(experience_query_url(" https://cap.example/exp ", {"a b/c", "", "e1"}),
              "https://cap.example/exp/id/?page_size=20&public_id=a%20b%2Fc&public_id=e1");
    EXPECT_EQ(experience_query_url("https://cap.example/exp/", {"x"}), "https://cap.example/exp/id/?page_size=20&public_id=x");
    EXPECT_EQ(experience_query_url("https://cap.example/exp", {"", ""}), "");
}

}  // namespace
}  // namespace zoph
