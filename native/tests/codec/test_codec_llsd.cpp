/*
 * Checks the LLSD codec from three sides: reading whole bodies, writing XML, and reading a body in
 * pieces through a stream that hands over chosen array elements as they arrive. The whole-body
 * reader is tested against literal values first and then serves as the reference: written XML is
 * read back through it, and the stream's reassembled result must equal its result. Tables of cases
 * drive nearly all of this, with the offending input printed on failure. The recorded replies are
 * read from the fixture directory named by ZOPH_FIXTURES, so those tests depend on that macro.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "codec/llsd.hpp"
#include "codec/llsd_stream.hpp"
#include "codec/text.hpp"

using namespace zoph;

namespace {

// EXPECT is used because ASSERT can only return from a void function. After a failed decode the
// value is still returned, so the caller's own comparison runs as well.
Json xml(const std::string& body) {
    auto r = decode_response_body(body, "application/llsd+xml");
    EXPECT_TRUE(r.ok) << body << ": " << r.error;
    return r.value;
}

Json value(const std::string& element) { return xml("<llsd>" + element + "</llsd>"); }

// Opens the tag n times and then closes it n times, so nested("array", 2) is two arrays, one
// inside the other, and the inner one is empty.
std::string nested(const char* tag, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string("<") + tag + ">";
    for (int i = 0; i < n; ++i) s += std::string("</") + tag + ">";
    return s;
}

}  // namespace

// Numbers are read leniently: "12abc" gives 12, "-7.9" drops its fraction to give -7, ".5e1" gives
// 5, and values beyond 64 bits stop at the nearest limit. Binary is strict apart from line breaks:
// "AQI" lacks its padding and "AQJ=" has leftover bits that are not zero, so both give an empty
// array. In a map, a key straight after a key becomes its value, a repeated key keeps the last
// value, and a key with nothing after it is dropped.
TEST(LlsdRead, Elements) {
    struct Case {
        const char* element;
        Json want;
    } cases[] = {
        {"<undef />", nullptr},
        {"<boolean>TRUE</boolean>", true},
        {"<boolean> 1 </boolean>", true},
        {"<boolean>yes</boolean>", false},
        {"<boolean />", false},
        {"<integer>2147483648</integer>", 2147483648LL},
        {"<integer>99999999999999999999</integer>", 9223372036854775807LL},
        {"<integer>-99999999999999999999</integer>", std::numeric_limits<std::int64_t>::min()},
        {"<integer>-7.9</integer>", -7},
        {"<integer>12abc</integer>", 12},
        {"<integer>3.7</integer>", 3},
        {"<integer>+5</integer>", 5},
        {"<integer>abc</integer>", 0},
        {"<integer>.5e1</integer>", 5},
        {"<integer>nan</integer>", 0},
        {"<int> -3 </int>", -3},
        {"<real>1.25</real>", 1.25},
        {"<double>-2e3</double>", -2000.0},
        {"<real>nan</real>", 0.0},
        {"<real>inf</real>", 0.0},
        {"<real>x</real>", 0.0},
        {"<string>  </string>", "  "},
        {"<string>a &amp; &lt;b&gt; &#x263A;</string>", "a & <b> \u263A"},
        {"<string><![CDATA[a<b]]></string>", "a<b"},
        {"<string />", ""},
        {"<uuid> 01234567-89ab-cdef-0123-456789abcdef </uuid>", "01234567-89ab-cdef-0123-456789abcdef"},
        {"<date>2026-01-01T00:00:00Z</date>", "2026-01-01T00:00:00Z"},
        {"<uri> http://127.0.0.1/x </uri>", "http://127.0.0.1/x"},
        {"<binary>AQID\n</binary>", Json::array({1, 2, 3})},
        {"<binary encoding=\"BASE64\">AQ\r\nID</binary>", Json::array({1, 2, 3})},
        {"<binary encoding=\"base16\">AQID</binary>", Json::array()},
        {"<binary>AQI</binary>", Json::array()},
        {"<binary>AQJ=</binary>", Json::array()},
        {"<whatever> text </whatever>", "text"},
        {"<key>k</key>", "k"},
        {"<array><integer>1</integer>text<!-- c --><string>x</string></array>", Json::array({1, "x"})},
        {"<map><key>a</key><integer>1</integer><key>a</key><integer>2</integer><key></key><undef/></map>",
         Json{{"a", 2}, {"", nullptr}}},
        {"<map><key>a</key><key>b</key><string>c</string><key>d</key><string>e</string></map>",
         Json{{"a", "b"}, {"d", "e"}}},
        {"<map><string>stray</string><key> k </key><boolean>1</boolean><key>last</key></map>", Json{{"k", true}}},
        {"<string>first<b/>after</string>", "first"},
    };
    // JSON equality compares numbers by value across integer and floating types, so a row
    // expecting 5 would also accept 5.0.
    for (const auto& c : cases) EXPECT_EQ(value(c.element), c.want) << c.element;
}

// JSON is chosen either by the content type, whatever its letter case, or by a first non-blank "{"
// or "[". That is why "<llsd/>" fails as JSON under a JSON type, while "[1," fails as JSON even
// under the XML type. Blank bodies and an empty llsd element both give an empty object. A document
// type declaration is refused even when it defines no entity.
TEST(LlsdRead, BodiesAndRefusals) {
    struct Case {
        const char* body;
        const char* content_type;
        bool ok;
        Json want;
        const char* error;
    } cases[] = {
        {" \r\n\t", "application/json", true, Json::object(), ""},
        {"", "", true, Json::object(), ""},
        {"<llsd />", "", true, Json::object(), ""},
        {"<llsd> <!-- c --> </llsd>", "", true, Json::object(), ""},
        {"<map><key>a</key><integer>1</integer></map>", "", true, Json{{"a", 1}}, ""},
        {"<?xml version=\"1.0\" ?>\n<llsd><string>x</string></llsd>", "", true, "x", ""},
        {" {\"a\": [1, 2.5]} ", "text/plain", true, Json{{"a", {1, 2.5}}}, ""},
        {"<llsd/>", "Application/LLSD+JSON", false, nullptr, "Invalid LLSD JSON: "},
        {"[1,", "application/llsd+xml", false, nullptr, "Invalid LLSD JSON: "},
        {"<llsd><string>x</llsd>", "", false, nullptr, "Invalid LLSD XML"},
        {"plain text", "", false, nullptr, "Invalid LLSD XML"},
        {"<!DOCTYPE llsd><llsd><string>x</string></llsd>", "", false, nullptr, "Invalid LLSD XML"},
        {"<!DOCTYPE llsd [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><llsd><string>&e;</string></llsd>", "", false,
         nullptr, "Invalid LLSD XML"},
    };
    for (const auto& c : cases) {
        auto r = decode_response_body(c.body, c.content_type);
        EXPECT_EQ(r.ok, c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(r.value, c.want) << c.body;
        } else {
            // Searching backwards from position 0 matches only at the start, so this is a prefix
            // test. The JSON errors carry parser detail after the prefix, which is not compared.
            EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.body << " gave " << r.error;
        }
    }
}

// Text that is not UTF-8 becomes U+FFFD where it stands, in every kind of text value and in
// keys, so the value can always be written out again (an event with it is never lost).
TEST(LlsdRead, InvalidUtf8IsRepairedAtDecode) {
    // This is U+FFFD in UTF-8. The number of replacements depends on the damage: the cut sequence
    // E2 82 gives one, the overlong C0 AF gives two, and an encoded surrogate gives three, one for
    // each byte. A lone surrogate escaped in JSON gives one. Some literals are split in two
    // because a hex escape would otherwise swallow a following letter such as "a" or "b".
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string body;
        Json expected;
    } cases[] = {
        {"string byte 0xA9", "<llsd><map><key>name</key><string>Caf\xA9 group</string></map></llsd>",
         Json{{"name", "Caf" + r + " group"}}},
        {"uuid byte 0xA9", "<llsd><uuid>\xA9" "aaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee</uuid></llsd>",
         Json(r + "aaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee")},
        {"key", "<llsd><map><key>k\xFF</key><integer>1</integer></map></llsd>", Json{{"k" + r, 1}}},
        {"uri truncated sequence", "<llsd><uri>http://x/\xE2\x82</uri></llsd>", Json("http://x/" + r)},
        {"overlong slash", "<llsd><string>a\xC0\xAF" "b</string></llsd>", Json("a" + r + r + "b")},
        {"encoded surrogate", "<llsd><string>\xED\xA0\x80</string></llsd>", Json(r + r + r)},
        {"surrogate reference", "<llsd><string>x&#xD800;y</string></llsd>", Json("x" + r + r + r + "y")},
        {"valid text untouched", "<llsd><string>\xC2\xA9 \xF0\x9F\x98\x80</string></llsd>", Json("\xC2\xA9 \xF0\x9F\x98\x80")},
        {"json byte", "{\"name\":\"Caf\xA9\"}", Json{{"name", "Caf" + r}}},
        {"json lone surrogate", R"({"name":"a\ud800b","pair":"\ud83d\ude00"})", Json{{"name", "a" + r + "b"}, {"pair", "\xF0\x9F\x98\x80"}}},
    };
    for (const auto& c : cases) {
        auto got = decode_response_body(c.body, "");
        ASSERT_TRUE(got.ok) << c.what << ": " << got.error;
        EXPECT_EQ(got.value, c.expected) << c.what;
        // By default dump() throws on text that is not valid UTF-8, so this fails if a bad byte
        // survived the decode in any key or value.
        EXPECT_NO_THROW((void)got.value.dump()) << c.what;
    }
}

TEST(LlsdRead, NestingLimits) {
    // The llsd element counts as a level too: 63 arrays inside it make 64 levels, which is
    // accepted, and one more array makes 65, which is refused.
    EXPECT_TRUE(decode_response_body("<llsd>" + nested("array", 63) + "</llsd>", "").ok);
    auto deep = decode_response_body("<llsd>" + nested("array", 64) + "</llsd>", "");
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.error, "LLSD XML nested too deeply");

    // Tags the scan cannot see through (a ">" inside an attribute) still stop the conversion:
    // the element at depth 64 becomes null.
    std::string hidden;
    // The "/>" inside the attribute makes the tag look self-closing to a scan that ignores quotes,
    // so the scan sees almost no depth here. The XML parser still sees 66 arrays, each inside the
    // one before.
    for (int i = 0; i < 66; ++i) hidden += "<array x=\"/>\">";
    for (int i = 0; i < 66; ++i) hidden += "</array>";
    Json v = xml(hidden);
    // The outermost array is at depth 0, so 64 steps inward reach depth 64. With 66 arrays that
    // place would hold another array if the conversion had gone on, so finding null there shows
    // where it stopped.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(v.is_array() && v.size() == 1) << i;
        // Assignment takes its argument by value, so the child is copied before the array that
        // owns it is released.
        v = v[0];
    }
    EXPECT_TRUE(v.is_null());

    // The self-closing b still counts as a level inside a, giving 2, while the tag inside the
    // comment adds nothing.
    EXPECT_EQ(codec_text::xml_nesting_depth("<a><b/><!-- <c> --><?p?></a><d"), 2);
    // Surplus closing tags must not take the depth below zero; otherwise the a that follows would
    // be counted as -1 and hide real nesting.
    EXPECT_EQ(codec_text::xml_nesting_depth("</x></x><a>"), 1);
    // Tags count even without their ">": a, b and c reach 3, the closing c goes back to 2, and d
    // returns to 3.
    EXPECT_EQ(codec_text::xml_nesting_depth("<a><b<c</c<d"), 3);

    // Brackets balanced 100000 deep are well-formed JSON, so the refusal has to come from a depth
    // limit. The leading "[" sends the body to the JSON reader, hence the prefix expected below.
    std::string brackets(100000, '[');
    auto json = decode_response_body(brackets + std::string(100000, ']'), "");
    EXPECT_FALSE(json.ok);
    EXPECT_EQ(json.error.rfind("Invalid LLSD JSON: ", 0), 0u);
}

// Quotes stay as they are because the text goes into element content, not attributes. An ampersand
// is escaped even when it already begins an entity, so "&amp;" survives a round trip as those five
// characters. Tab, line feed and carriage return are the control characters XML 1.0 allows;
// others, such as the bell, become U+FFFD.
TEST(LlsdWrite, EscapeAndForbiddenCharacters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
        {"say \"hi\" 'x'", "say \"hi\" 'x'"},
        {"&amp;", "&amp;amp;"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"bell\x07", "bell\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
        {"bad \xC3 utf8", "bad \xEF\xBF\xBD utf8"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},      // an encoded surrogate
        {"\xE2\x98\xBA \xF0\x9F\x98\x80", "\xE2\x98\xBA \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(llsd_escape(c.in), c.out) << c.in;
    // The length is passed explicitly because a string built from a plain literal would end at the
    // NUL and never test it.
    EXPECT_EQ(llsd_escape(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
}

TEST(LlsdWrite, RoundTripsEveryType) {
    // The smallest 64-bit integer is written as a subtraction because its positive digits do not
    // fit in a long long literal. Strings with spaces at both ends and the empty key are included
    // because trimming or skipping them would lose data.
    Json values[] = {
        nullptr,
        true,
        false,
        0,
        -9223372036854775807LL - 1,
        9223372036854775807LL,
        1.5,
        -0.001,
        1e300,
        "",
        "  spaced  ",
        "a & <b> \"c\" \u263A",
        Json::array(),
        Json::object(),
        Json{{"", 1}, {"k&<>", {1, "two", nullptr, {{"deep", Json::array({false})}}}}},
    };
    for (const auto& v : values) {
        std::string body = json_to_llsd_xml(v);
        auto r = decode_response_body(body, "application/llsd+xml");
        ASSERT_TRUE(r.ok) << body;
        // The comparison is exact, so the writer has to give enough digits for 1.5, -0.001 and
        // 1e300 to read back as the same doubles.
        EXPECT_EQ(r.value, v) << body;
    }
    // Values the format cannot carry as they are.
    struct Lossy {
        Json in;
        Json out;
    } lossy[] = {
        {Json(18446744073709551615ull), 18446744073709551615.0},
        {Json(std::numeric_limits<double>::quiet_NaN()), 0.0},
        {Json::binary({1, 2, 255}), Json::array({1, 2, 255})},
        {"ctl\x01", "ctl\xEF\xBF\xBD"},
        {Json{{"k\x02", 1}}, Json{{"k\xEF\xBF\xBD", 1}}},
    };
    // The largest unsigned 64-bit value is beyond the signed range and comes back as a double, NaN
    // comes back as 0, and binary comes back as an array of byte values, so 1, 2, 255 are plain
    // numbers. Forbidden control characters are replaced in keys as well as in text.
    for (const auto& l : lossy) {
        auto r = decode_response_body(json_to_llsd_xml(l.in), "");
        ASSERT_TRUE(r.ok) << json_to_llsd_xml(l.in);
        EXPECT_EQ(r.value, l.out);
    }
}

// The count is in characters while the cut is made in bytes: two characters of "h\xC3\xA9llo" take
// 3 bytes, and the three-byte and four-byte pair takes 7. A count beyond the end gives the whole
// text.
TEST(CodecText, FirstCharsNeverSplitsACharacter) {
    const struct {
        std::string_view text;
        std::size_t count;
        std::string out;
    } cases[] = {
        {"", 3, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 9, "abc"},
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},                  // two-byte character counts once
        {"\xE2\x98\xBA\xF0\x9F\x98\x80x", 2, "\xE2\x98\xBA\xF0\x9F\x98\x80"},
        {"\x80\x80" "a", 1, "\x80\x80"},                    // stray continuation bytes ride along
    };
    for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.count), c.out) << c.text << " " << c.count;
}

TEST(LlsdRead, RecordedSeedCapabilityReply) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim/seed-caps-response.xml", std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), {}};
    auto r = decode_response_body(body, "application/llsd+xml");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value.is_object());
    // This has to be an ASSERT, because reading a missing member as a string below would throw
    // instead of reporting a clear failure.
    ASSERT_TRUE(r.value.contains("EventQueueGet"));
    EXPECT_EQ(r.value["EventQueueGet"].get<std::string>().rfind("http://127.0.0.1:9000/", 0), 0u);
}

namespace {

std::string fixture_text(const std::string& name) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads `body` through the stream in pieces of `step` bytes and puts the handed-over elements
// back where they came from; the outcome must be what the whole-body reader gives.
LlsdResult streamed(const std::string& body, std::size_t step, std::uint64_t max_bytes = 1u << 30,
                    std::vector<std::string> item_members = {}) {
    // Entry i tells where elements[i] belongs: first the index of the path pattern, 0 for items
    // and 1 for categories, then the index of the folder. Both vectors grow together in the
    // callback, so their indices stay matched.
    std::vector<std::pair<std::size_t, std::size_t>> where;
    std::vector<Json> elements;
    LlsdArrayStream reader({{"folders", "*", "items"}, {"folders", "*", "categories"}},
                           [&](std::size_t pattern, std::size_t outer, Json&& e) {
                               where.emplace_back(pattern, outer);
                               elements.push_back(std::move(e));
                           },
                           max_bytes, 1u << 20);
    // Only pattern 0, the items, is cut down to chosen members, and this is set before the first
    // piece is fed. An empty list, the default here, leaves items whole.
    reader.keep_members(0, std::move(item_members));
    // The last piece may be shorter than step, since substr stops at the end of the body. An empty
    // body feeds nothing and goes straight to finish().
    for (std::size_t at = 0; at < body.size(); at += step)
        if (!reader.feed(std::string_view(body).substr(at, step))) return LlsdResult::fail(reader.error());
    LlsdResult r = reader.finish();
    if (!r.ok) return r;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // The stream has to leave an empty array where it handed elements over. Without that, the
        // lookup would create a null that push_back quietly turns into an array, and the is_array
        // check is what notices it.
        Json& arr = r.value["folders"][where[i].second][where[i].first == 0 ? "items" : "categories"];
        EXPECT_TRUE(arr.is_array());
        // Elements are appended in the order they were handed over, so an item out of order would
        // show up as a difference from the whole-body result.
        arr.push_back(std::move(elements[i]));
    }
    return r;
}

// Items as a writer may send them: text split by comments and CDATA, white space, line ends,
// character references good and bad, keys out of place, repeated or without a value, values
// with elements inside, attributes, and every kind of value.
const std::string kOddItems =
    "<array>"
    "<map><key>a</key><string>  <![CDATA[x]]></string><key>b</key><string>a<!--c-->b</string>"
    "<key>c</key><string>   </string><key>d</key><string>one\r\ntwo\rthree</string>"
    "<key>e</key><string><![CDATA[a\r\nb]]></string><key>f</key><string>&#65;&#x42;&#x;&#12a;&bogus;&amp</string>"
    "<key>g</key><string>a<b>x</b>c</string><key>h</key><string><b>x</b>c</string>"
    "<key>i</key><string>  <!-- only -->  </string><key>j</key><string/><key>k</key><string><![CDATA[]]>y</string></map>"
    "<map><string>stray</string><key>a</key><key>b</key><integer>1</integer><key>dup</key><integer>1</integer>"
    "<key>dup</key><map><key>x</key><real>2</real></map><key> spaced key </key><uuid> 00000000-0000-0000-0000-000000000001 </uuid>"
    "<key/><undef/><key>last</key></map>"
    "<map><key>bin</key><array><binary encoding=\"base64\">aGk=</binary><binary encoding='base16'>00</binary>"
    "<binary>aGk=</binary><binary  encoding = \"BASE64\" note=\"a>b\" >aGk=</binary><binary/></array>"
    "<key>n</key><array><integer>1e1</integer><integer> -7 </integer><real>2.5</real><real>nan</real>"
    "<boolean>true</boolean><boolean/><date>2026-01-01T00:00:00Z</date><uri>http://x/&lt;</uri><int>3</int>"
    "<double>1</double><other> t </other><key>k</key></array><?pi inside?><key>q</key><string note='x'>q</string></map>"
    "<string>not a map</string><array><map/></array>"
    "</array>";

}  // namespace

TEST(LlsdStream, GivesWhatTheWholeBodyReaderGivesInAnyPieces) {
    // The items cover an entity, a character reference, CDATA that holds markup characters, a
    // nested array, a comment between elements and an empty map, so that small pieces cut through
    // each of them.
    const std::string items =
        "<array><map><key>name</key><string>a &amp; b &#x263A;</string><key>type</key><integer>7</integer></map>"
        "<map><key>name</key><string><![CDATA[<raw> & ]]></string><key>v</key><array><undef/><real>1.5</real></array></map>"
        "<!-- between --> <map /></array>";
    const std::string cats = "<array><map><key>folder_id</key><uuid>x</uuid></map></array>";
    const std::string bodies[] = {
        fixture_text("opensim-inventory/http_001_FetchInventoryDescendents2_response.xml"),
        fixture_text("opensim-inventory/http_002_FetchInventoryDescendents2_response.xml"),
        // Two folders, keys in any order, an escaped key, whitespace between elements.
        "<?xml version=\"1.0\"?>\n<llsd>\n <map><key>folders</key><array>\n"
        "  <map><key>items</key>" + items + "<key>folder_id</key><uuid>f1</uuid></map>\n"
        "  <map><key>fol&#100;er_id</key><uuid>f2</uuid><key>categories</key>" + cats +
            "<key>items</key><array/></map>\n"
        " </array><key>bad_folders</key><array><map><key>error</key><string>Unknown</string></map></array></map>\n</llsd>",
        // Without the llsd wrapper, and arrays elsewhere that are not handed over.
        "<map><key>other</key><array><integer>1</integer></array><key>folders</key><array><map><key>items</key>" +
            items + "</map></array></map>",
        "<llsd><map><key>folders</key><array><map><key>items</key>" + kOddItems + "</map></array></map></llsd>",
        // A JSON body is read whole, then split the same way.
        R"({"folders":[{"folder_id":"f","items":[{"name":"j","type":7}],"categories":[]}]})",
        "",
        "<llsd/>",
    };
    for (const auto& body : bodies) {
        const LlsdResult whole = decode_response_body(body, "text/plain");
        ASSERT_TRUE(whole.ok) << body;
        // One byte at a time splits every tag, reference and multi-byte character; 7 puts the cuts
        // at shifting offsets; 4096 cuts only longer bodies; and one more than the size feeds
        // everything in a single piece.
        for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(4096), body.size() + 1}) {
            const LlsdResult r = streamed(body, step);
            ASSERT_TRUE(r.ok) << step << ": " << r.error << "\n" << body;
            EXPECT_EQ(r.value, whole.value) << step << "\n" << body;
        }
    }
}

// The expected value is made by pruning the whole-body result in the same way, so the stream must
// choose the same members without the full item to look at.
TEST(LlsdStream, ElementsReadDownToTheirMembers) {
    const std::string bodies[] = {
        "<llsd><map><key>folders</key><array><map><key>items</key>" + kOddItems +
            "<key>categories</key><array><map><key>dup</key><integer>1</integer><key>z</key><string>kept</string></map>"
            "</array></map></array></map></llsd>",
        R"({"folders":[{"items":[{"dup":1,"z":2},{"a":"x","permissions":{"dup":3}},7],"categories":[{"z":1}]}]})",
    };
    const std::vector<std::string> members{"a", "dup", "permissions", "n"};
    for (const auto& body : bodies) {
        LlsdResult whole = decode_response_body(body, "");
        ASSERT_TRUE(whole.ok) << body;
        // What is read of an item is its chosen members, whole; the categories come whole.
        for (auto& item : whole.value["folders"][0]["items"]) {
            // Items that are not maps, such as the string in the odd items or the 7 in the JSON
            // body, have no members to choose from and are expected unchanged.
            if (!item.is_object()) continue;
            // Only the top level of an item is pruned: {"dup":1,"z":2} becomes {"dup":1}, while
            // "permissions" keeps everything inside it. The iterator comes from erase() when a
            // member goes, because the erased one is no longer valid.
            for (auto it = item.begin(); it != item.end();)
                it = std::find(members.begin(), members.end(), it.key()) == members.end() ? item.erase(it) : std::next(it);
        }
        for (std::size_t step : {std::size_t(1), std::size_t(13), body.size() + 1}) {
            const LlsdResult r = streamed(body, step, 1u << 30, members);
            ASSERT_TRUE(r.ok) << step << ": " << r.error;
            EXPECT_EQ(r.value, whole.value) << step << "\n" << body;
        }
    }
}

TEST(LlsdStream, RefusesWhatTheWholeBodyReaderRefusesAndBoundsTheBody) {
    // The prefix ends inside an open item, so what a case appends is read by the part of the
    // stream that handles elements being handed over.
    const std::string cut = "<llsd><map><key>folders</key><array><map><key>items</key><array><map>";
    const std::string cases[] = {
        cut,                                                          // cut short inside an element
        "<llsd><map><key>folders</key><array></map></llsd>",          // mismatched tags
        "<!DOCTYPE llsd><llsd><string>x</string></llsd>",             // a document type declaration
        "<llsd><map><key>folders</key><array><map><key>items</key><array><map><key>a</key><string>x</map>"
        "</array></map></array></map></llsd>",                        // malformed inside an element
        "<llsd>" + nested("array", 64) + "</llsd>",                   // too deep
        "<llsd><map><key>folders</key><array><map><key>items</key>" + nested("array", 64) + "</map></array></map></llsd>",
        // Inside an item: cut in a text, a closing tag of another element, an unquoted or
        // unfinished attribute, a stray "<", a tag name that is no name, a declaration.
        cut + "<key>name</key><string>Obj",
        cut + "<key>name</key><string>x</strin></map></array></map></array></map></llsd>",
        cut + "<key>b</key><binary encoding=base64>aGk=</binary></map></array></map></array></map></llsd>",
        cut + "<key>b</key><binary encoding=\"base64>aGk=</binary></map></array></map></array></map></llsd>",
        cut + "<key>b</key><binary encoding=\"base64\"x='1'>aGk=</binary></map></array></map></array></map></llsd>",
        cut + "<key>n</key><string>a < b</string></map></array></map></array></map></llsd>",
        cut + "<key>n</key><1string>a</1string></map></array></map></array></map></llsd>",
        cut + "<key>n</key><!DOCTYPE x><string>a</string></map></array></map></array></map></llsd>",
    };
    for (const auto& body : cases) {
        // The reference reader has to refuse the body too, which proves the case is really
        // malformed and not just beyond the stream.
        EXPECT_FALSE(decode_response_body(body, "").ok) << body;
        for (std::size_t step : {std::size_t(3), body.size() + 1}) EXPECT_FALSE(streamed(body, step).ok) << step << body;
    }
    // The padding is white space between tags, which adds no value but still counts towards the
    // size of the body.
    const std::string big = "<llsd><map><key>folders</key><array><map><key>items</key><array>" +
                            std::string(1000, ' ') + "</array></map></array></map></llsd>";
    EXPECT_TRUE(streamed(big, 100).ok);
    // With a limit of 500 bytes, five pieces of 100 just reach it and the sixth takes the total to
    // 600.
    const LlsdResult over = streamed(big, 100, 500);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "Response too large (over 500 bytes)");
    // One text of an item is bounded by what may be kept at once.
    const std::string long_name = "<llsd><map><key>folders</key><array><map><key>items</key><array><map><key>name</key>"
                                  "<string>" + std::string((1u << 20) + 1, 'x') + "</string></map></array></map></array></map></llsd>";
    // The text is 1048577 bytes, one more than the 1u << 20 that streamed() passes as the last
    // constructor argument. The whole body is far below the default total of 1u << 30, so the
    // number in the message shows which of the two limits refused it.
    EXPECT_EQ(streamed(long_name, 65536).error, "Response too large (over 1048576 bytes)");
}
