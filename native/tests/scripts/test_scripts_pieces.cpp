// The scripts room's pure pieces: the LSL formatter, the syntax document's conversion and the
// cache file's decisions, compiler messages and the save answer, the AgentAnimation datagram,
// and the overrider's folder names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge/avatar/avatar.hpp"
#include "bridge/scripts/animation.hpp"
#include "bridge/scripts/ao_import.hpp"
#include "bridge/scripts/lsl_format.hpp"
#include "bridge/scripts/lsl_syntax.hpp"
#include "bridge/scripts/script_save.hpp"
#include "codec/llsd.hpp"
#include "codec/mod.hpp"
#include "codec/template.hpp"

using namespace zoph;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that carriage returns and raw datagram bytes come through unchanged. A
// file that can't be opened gives an empty string and no error here, which is why the callers that
// depend on it assert a non-empty text or an exact size first.
std::string fixture(const std::string& file) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim-scripts/" + file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A refused text is recorded as a failure with the formatter's own error, and the marker returned
// in its place lets a table loop carry on with its next row.
std::string formatted(std::string_view text) {
    auto out = lsl_format(text);
    EXPECT_TRUE(out) << out.error;
    return out ? *out : std::string("<failed>");
}

std::string pad(int levels) { return std::string(4 * levels, ' '); }

}  // namespace

// ---- formatter ----

TEST(LslFormat, TableOfCases) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A line's indent is the depth before it less the closers that lead it: at "} }" the depth is
    // 2 and both braces lead, so that line and the "y;" after it stand at level 0. Braces count
    // only in code, so an escaped quote leaves the string open and its brace is text, while an
    // escaped backslash lets the next quote close it and the following brace counts. Lines that
    // begin inside a string or block comment are copied as they are, and a line that ends inside a
    // string keeps its trailing bytes, carriage return included.
    const Case cases[] = {
        {"empty text", "", ""},
        {"trailing line feed kept", "default\n{\n}\n", "default\n{\n}\n"},
        {"nesting", "default {\nstate_entry() {\nllSay(0, \"x\");\n}\n}", "default {\n    state_entry() {\n        llSay(0, \"x\");\n    }\n}"},
        {"lone closing brace at depth 0", "}\n{\nx;\n}", "}\n{\n    x;\n}"},
        {"} else { stays at its level", "if (a) {\nx;\n} else {\ny;\n}", "if (a) {\n    x;\n} else {\n    y;\n}"},
        {"two leading closers", "{\n{\nx;\n} }\ny;", "{\n    {\n        x;\n} }\ny;"},
        {"closer then semicolon counts one", "{\n{\n};\nx;", "{\n    {\n    };\n    x;"},
        {"braces in strings", "{\nllSay(0, \"{{{\");\nx;\n}", "{\n    llSay(0, \"{{{\");\n    x;\n}"},
        {"escaped quote then brace", "{\ns = \"a\\\"{\";\nx;\n}", "{\n    s = \"a\\\"{\";\n    x;\n}"},
        {"escaped backslash ends string", "{\ns = \"\\\\\"; {\nx;\n}\n}", "{\n    s = \"\\\\\"; {\n        x;\n    }\n}"},
        {"line comment braces", "{ // {{\nx;\n}", "{ // {{\n    x;\n}"},
        {"block comment keeps its lines", "{\n/* {\n   keep   \n*/ x;\n}", "{\n    /* {\n   keep   \n*/ x;\n}"},
        {"slash star slash opens", "/*/ {\n  still comment */\n{\nx;\n}", "/*/ {\n  still comment */\n{\n    x;\n}"},
        {"slash at line end is a byte", "{\na = b /\nc;\n}", "{\n    a = b /\n    c;\n}"},
        {"unterminated string keeps trailing space", "{\ns = \"open   \nstill  \n\";\n}", "{\n    s = \"open   \nstill  \n\";\n}"},
        {"blank line emptied", "{\n   \t \nx;\n}", "{\n\n    x;\n}"},
        {"tab replaced", "{\n\tx;\n}", "{\n    x;\n}"},
        {"CR in code lines dropped", "{\r\nx;\r\n}\r\n", "{\n    x;\n}\n"},
        {"CR kept in a string line", "{\r\ns = \"a\r\nb\";\r\n}", "{\n    s = \"a\r\nb\";\r\n}"},
        {"multi-byte text", "{\nllSay(0, \"\xC3\xA9t\xC3\xA9 {\");\n}", "{\n    llSay(0, \"\xC3\xA9t\xC3\xA9 {\");\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatted(c.in), c.out) << c.name;
}

TEST(LslFormat, IndentIsCappedAt32Levels) {
    std::string in, expect;
    // Brace i opens at depth i, so braces 0 to 32 each step in by four spaces, while 33 and 34
    // stay at the cap.
    for (int i = 0; i < 35; ++i) {
        in += "{\n";
        expect += pad(std::min(i, 32)) + "{\n";
    }
    in += "x;";
    // The depth has reached 35 here, but the statement still gets 32 levels of 4 spaces, which is
    // 128.
    expect += std::string(128, ' ') + "x;";
    EXPECT_EQ(formatted(in), expect);
}

// The limit is inclusive: a text of exactly kScriptMaxBytes is formatted, and one byte more is
// refused with a message instead of being cut.
TEST(LslFormat, SizeLimitCountsBytes) {
    EXPECT_TRUE(lsl_format(std::string(kScriptMaxBytes, 'a')));
    auto over = lsl_format(std::string(kScriptMaxBytes + 1, 'a'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error, "Script is too large");
}

// ---- syntax conversion ----

TEST(LslSyntax, ConvertsADocumentFieldByField) {
    // Sound entries are mixed with odd ones: a string and an empty map among the arguments, a
    // return that is a number, a constant whose value is a number, arguments that are undefined,
    // and controls given as an array. The conversion has to drop or default each of these without
    // failing the whole document.
    const std::string xml =
        "<llsd><map>"
        "<key>functions</key><map>"
        "<key>llSay</key><map><key>arguments</key><array>"
        "<map><key>channel</key><map><key>type</key><string>integer</string><key>tooltip</key><string>  Channel\n</string></map></map>"
        "<string>skipped</string><map></map>"
        "<map><key>zeta</key><map><key>type</key><string>string</string></map><key>alpha</key><map><key>type</key><string>key</string></map></map>"
        "</array><key>tooltip</key><string>\n Says text. \t</string><key>energy</key><real>10</real></map>"
        "<key>llAbs</key><map><key>return</key><string>integer</string></map>"
        "<key>llEmpty</key><map><key>return</key><string></string></map>"
        "<key>llNum</key><map><key>return</key><integer>3</integer></map>"
        "<key>_under</key><map/>"
        "<key>Zed</key><map/>"
        "</map>"
        "<key>events</key><map><key>timer</key><map><key>arguments</key><undef/><key>return</key><string>x</string><key>tooltip</key><string>Tick</string></map></map>"
        "<key>constants</key><map>"
        "<key>PI</key><map><key>type</key><string>float</string><key>value</key><string> 3.14 </string><key>tooltip</key><string>pi</string></map>"
        "<key>ONE</key><map><key>type</key><string>integer</string><key>value</key><integer>1</integer></map>"
        "</map>"
        "<key>types</key><map><key>vector</key><map/><key>float</key><map/></map>"
        "<key>controls</key><array><string>if</string></array>"
        "<key>llsd-lsl-syntax-version</key><integer>2</integer>"
        "</map></llsd>";
    auto decoded = decode_response_body(xml, "application/llsd+xml");
    ASSERT_TRUE(decoded.ok);
    Json r = lsl_syntax_from_document(decoded.value);
    // An entry with an empty map, such as "_under" or "Zed", still counts as a function, so all
    // six keys arrive.
    ASSERT_EQ(r["functions"].size(), 6u);
    // Byte order: upper case before "_" before lower case.
    std::vector<std::string> names;
    for (const auto& f : r["functions"]) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "_under", "llAbs", "llEmpty", "llNum", "llSay"}));
    const Json& say = r["functions"][5];
    // llSay has no return key, and absence reads as "void". An empty string is kept as it is
    // (llEmpty), while a return that isn't a string (llNum) also falls back to "void".
    EXPECT_EQ(say["return"], "void");
    EXPECT_EQ(say["tooltip"], "Says text.");
    // Four array members give two arguments, because the plain string and the empty map are
    // skipped.
    ASSERT_EQ(say["args"].size(), 2u);
    EXPECT_EQ(say["args"][0], (Json{{"name", "channel"}, {"tooltip", "Channel"}, {"type", "integer"}}));
    EXPECT_EQ(say["args"][1], (Json{{"name", "alpha"}, {"tooltip", ""}, {"type", "key"}}));  // first member by key
    EXPECT_EQ(r["functions"][2]["return"], "integer");
    EXPECT_EQ(r["functions"][3]["return"], "");
    EXPECT_EQ(r["functions"][4]["return"], "void");
    // Undefined arguments become an empty array, so readers can loop over args without a check.
    // The return given for the event is not carried over.
    EXPECT_EQ(r["events"][0], (Json{{"args", Json::array()}, {"name", "timer"}, {"tooltip", "Tick"}}));
    // A value that isn't a string becomes "" rather than being converted, so the integer 1 is not
    // shown as "1".
    EXPECT_EQ(r["constants"][0], (Json{{"name", "ONE"}, {"type", "integer"}, {"value", ""}}));
    // Constants keep the blanks around their value, unlike tooltips, which are trimmed, and the
    // tooltip given for PI is left out of the result.
    EXPECT_EQ(r["constants"][1], (Json{{"name", "PI"}, {"type", "float"}, {"value", " 3.14 "}}));
    EXPECT_EQ(r["types"], (Json{"float", "vector"}));
    // Controls are read from the keys of a map, as types are, so an array in that place yields an
    // empty list and not its members.
    EXPECT_EQ(r["controls"], Json::array());
    EXPECT_EQ(r["ok"], true);
    EXPECT_FALSE(r.contains("fallback"));
    // The written form has its keys in byte order.
    EXPECT_EQ(r.dump().substr(0, 14), R"({"constants":[)");
}

TEST(LslSyntax, RecordedRegionDocument) {
    const std::string xml = fixture("http_001_LSLSyntax_response.xml");
    ASSERT_FALSE(xml.empty());
    // The body is decoded under a text/html label, so decoding must not depend on the reply naming
    // an LLSD type.
    auto decoded = decode_response_body(xml, "text/html;charset=UTF-8");
    ASSERT_TRUE(decoded.ok);
    Json r = lsl_syntax_from_document(decoded.value);
    EXPECT_GT(r["functions"].size(), 300u);
    // Returns a copy of the first entry with that name, or a null value when there is none, so a
    // missing name shows up as a failed comparison.
    auto find = [&](const char* list, const std::string& name) {
        for (const auto& e : r[list])
            if (e["name"] == name) return e;
        return Json();
    };
    EXPECT_EQ(find("functions", "llSay"),
              (Json{{"name", "llSay"}, {"return", "void"}, {"tooltip", ""},
                    {"args", {{{"name", "channelID"}, {"tooltip", ""}, {"type", "integer"}},
                              {{"name", "text"}, {"tooltip", ""}, {"type", "string"}}}}}));
    EXPECT_EQ(find("constants", "ZERO_VECTOR")["type"], "vector");
    EXPECT_EQ(find("events", "state_entry")["args"], Json::array());
    EXPECT_NE(std::find(r["types"].begin(), r["types"].end(), "integer"), r["types"].end());
}

TEST(LslSyntax, FallbackIsTheBuiltInVocabulary) {
    Json f = lsl_syntax_fallback();
    EXPECT_EQ(f["fallback"], true);
    // The cache reader refuses a file without a cacheVersion or without functions. The fallback
    // has neither, so it could not be read back as a cached document.
    EXPECT_FALSE(f.contains("cacheVersion"));
    EXPECT_EQ(f["types"].size(), 8u);
    EXPECT_EQ(f["controls"].front(), "default");
    EXPECT_TRUE(f["functions"].empty());
}

// Gives each test an empty directory and a clock it controls. put stamps the file with a fixed
// time and read_at passes that time plus an offset as the present, so a file's age is exactly the
// offset and no test has to wait.
class LslCacheFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart. Tests within one
        // process reuse the same name, so the directory is cleared before use as well as after.
        dir = fs::temp_directory_path() / ("zoph-lsl-cache-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / lsl_syntax_file_name("agni");
    }
    void TearDown() override { fs::remove_all(dir); }
    void put(const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
        // The stamp has to come after the write, which sets the time to the real present. The
        // temporary stream above is closed at the end of its statement, so nothing is written
        // later to undo the stamp.
        fs::last_write_time(file, written);
    }
    std::optional<LslCacheFile> read_at(std::chrono::seconds after) { return read_lsl_cache_file(file, written + after); }

    fs::path dir, file;
    const fs::file_time_type written = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    // Meets the conditions that UnusableFilesAreAbsent breaks: cacheVersion is the integer 2 and
    // functions has at least one entry.
    const std::string good = R"({"cacheVersion":2,"functions":[{"name":"llSay"}],"ok":true})";
};

TEST_F(LslCacheFileTest, FreshnessOnAVirtualClock) {
    put(good);
    auto fresh = read_at(std::chrono::seconds(3600));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->fresh);
    EXPECT_EQ(fresh->result["functions"][0]["name"], "llSay");
    // The fresh span runs from the moment of writing up to, but not including, kLslSyntaxFresh.
    // Outside it the file must still be returned with only its flag cleared, since these lines
    // dereference the result without testing it.
    EXPECT_TRUE(read_at(kLslSyntaxFresh - std::chrono::seconds(1))->fresh);
    EXPECT_FALSE(read_at(kLslSyntaxFresh)->fresh);               // exactly 7 days is stale
    EXPECT_FALSE(read_at(-std::chrono::seconds(1))->fresh);      // written in the future
}

TEST_F(LslCacheFileTest, UnusableFilesAreAbsent) {
    // The version must be an integer equal to 2, so 2.0, "2", 3 and a missing key are all refused.
    // Broken JSON, a top-level array and bytes that aren't UTF-8 must also read as absent, without
    // an exception reaching the caller.
    const char* bad[] = {
        R"({"cacheVersion":2.0,"functions":[{"name":"a"}]})", R"({"cacheVersion":3,"functions":[{"name":"a"}]})",
        R"({"cacheVersion":"2","functions":[{"name":"a"}]})", R"({"functions":[{"name":"a"}]})",
        R"([2])",
        "{\"cacheVersion\":2,\"functions\":[{\"name\":\"\xff\"}]}",  // not UTF-8
        R"({"cacheVersion":2,"functions":[]})",                    // no functions: never kept
        "{not json",
    };
    for (const char* text : bad) {
        put(text);
        EXPECT_FALSE(read_at(std::chrono::seconds(10))) << text;
    }
    // A file that is not there gives the same empty answer as an unusable one.
    fs::remove(file);
    EXPECT_FALSE(read_at(std::chrono::seconds(10)));
}

TEST_F(LslCacheFileTest, WritesThroughARenamePrivately) {
    Json result = lsl_syntax_from_document(Json{{"functions", {{"llSay", Json::object()}}}});
    // The version is added to the result before writing, since the reader demands it and the text
    // check below expects it as the first key.
    result["cacheVersion"] = 2;
    ASSERT_TRUE(write_lsl_cache_file(file, result));
    // Only the owner may read or write the file; group and others get no permission bits.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // The text goes to a temporary name that is then renamed into place, so after success nothing
    // must be left under that name.
    EXPECT_FALSE(fs::exists(dir / "lsl-syntax.json.tmp"));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.substr(0, 36), R"({"cacheVersion":2,"constants":[],"co)");
    // The JSON is written compactly. Looking for a space works as a check because no value in this
    // small result contains one.
    EXPECT_EQ(text.find(' '), std::string::npos);
}

// ---- compiler messages and the save answer ----

TEST(ScriptSave, ParseCompileErrorTable) {
    struct Case {
        const char* message;
        Json expect;
    };
    // A position is taken only from parentheses that open the message and hold exactly two
    // integers, line first and column second. Signs and blanks are allowed, and one following " :
    // " is removed, so "(12, 5) : ERROR : Syntax error" keeps "ERROR : Syntax error". With three
    // numbers, a letter, no comma, no closing parenthesis or a number too large to hold, the whole
    // trimmed message becomes the text, with no line or column keys.
    const Case cases[] = {
        {"(12, 5) : ERROR : Syntax error", {{"column", 5}, {"line", 12}, {"text", "ERROR : Syntax error"}}},
        {"(-1,+3)", {{"column", 3}, {"line", -1}, {"text", ""}}},
        {"(3, 4, 5) : x", {{"text", "(3, 4, 5) : x"}}},
        {"( 7 , 2 )x", {{"column", 2}, {"line", 7}, {"text", "x"}}},
        {"(a, 2) : x", {{"text", "(a, 2) : x"}}},
        {"  no parenthesis here \n", {{"text", "no parenthesis here"}}},
        {"(5,4) syntax error", {{"column", 4}, {"line", 5}, {"text", "syntax error"}}},
        {"(1 2) : x", {{"text", "(1 2) : x"}}},
        {"(1, 2 : never closed", {{"text", "(1, 2 : never closed"}}},
        {"(99999999999999999999, 1) : big", {{"text", "(99999999999999999999, 1) : big"}}},
        {"", {{"text", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_compile_error(c.message), c.expect) << c.message;
}

TEST(ScriptSave, TicketBodyIsExact) {
    // The recorded request lacks the XML declaration, so it is put in front before the exact
    // comparison.
    EXPECT_EQ(script_ticket_body("ca08b2e1-86b4-4d8a-86e8-dc0c8dfdd615", "mono"),
              R"(<?xml version="1.0"?>)" + fixture("http_004_UpdateScriptAgent_request.xml"));
}

TEST(ScriptSave, AnswerFromTheUploaderReply) {
    Json recorded = decode_response_body(fixture("http_005_uploader_response.xml"), "text/html").value;
    // ok and compiled are separate answers: this recorded save went through, yet compiled is false
    // and there are no diagnostics.
    EXPECT_EQ(script_save_answer(recorded), (Json{{"compiled", false}, {"diagnostics", Json::array()},
                                                  {"newAsset", "87e6f77e-0a20-45f5-beb1-6f95d550bbad"}, {"ok", true}}));
    // compiled must be a real boolean, so the number 1 counts as false. In errors the 7 is
    // skipped, while the strings around it are parsed and keep their order.
    Json mixed{{"state", "complete"}, {"compiled", 1}, {"errors", {"(1, 2) : ERROR : a", 7, "plain"}}, {"new_asset", ""}};
    EXPECT_EQ(script_save_answer(mixed), (Json{{"compiled", false},
                                               {"diagnostics", {{{"column", 2}, {"line", 1}, {"text", "ERROR : a"}}, {{"text", "plain"}}}},
                                               {"newAsset", ""}, {"ok", true}}));
    // A null reply still yields all four keys, so a caller can read any of them and learns of the
    // failure from ok.
    EXPECT_EQ(script_save_answer(Json()), (Json{{"compiled", false}, {"diagnostics", Json::array()}, {"newAsset", ""}, {"ok", false}}));
}

// ---- animations ----

TEST(Animation, DatagramMatchesTheRecordingByteForByte) {
    const std::string recorded = fixture("out_001_AgentAnimation.bin");
    // The size follows from the layout: 6 header bytes, 1 for the message number, 32 for the agent
    // and session ids, 1 for the block count, 16 for the animation id, 1 for StartAnim and 1 for
    // the count of an empty last list, 58 in all. This puts StartAnim at offset 56.
    ASSERT_EQ(recorded.size(), 58u);
    auto message = decode_message(*embedded_message_template(),
                                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(recorded.data()), recorded.size()));
    ASSERT_TRUE(message);
    // The ids come from the recording itself, so the rebuilt datagram can equal it byte for byte.
    const Json& data = (*message)["blocks"]["AgentData"][0];
    Json blocks = agent_animation_blocks(data["AgentID"].get<std::string>(), data["SessionID"].get<std::string>(),
                                         "b68a3d7c-de9e-fc87-eec8-543d787e5b0d", true);
    // The sequence number sits in bytes 1 to 4, highest byte first, after the flags byte. Each
    // byte goes through an unsigned type first, or values above 127 could extend their sign into
    // the other bytes.
    const std::uint32_t seq = (static_cast<std::uint8_t>(recorded[1]) << 24) | (static_cast<std::uint8_t>(recorded[2]) << 16) |
                              (static_cast<std::uint8_t>(recorded[3]) << 8) | static_cast<std::uint8_t>(recorded[4]);
    auto mine = encode_message(*embedded_message_template(), "AgentAnimation", blocks, seq, PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(mine);
    EXPECT_EQ(std::string(mine->begin(), mine->end()), recorded);
    EXPECT_EQ(static_cast<std::uint8_t>(recorded[0]), 0x40);
    EXPECT_EQ(static_cast<std::uint8_t>(recorded[6]), 5);  // message number
    EXPECT_EQ(static_cast<std::uint8_t>(recorded[56]), 1);  // StartAnim
    // The stop of the same animation differs only in its StartAnim byte (and sequence).
    const std::string stop = fixture("out_004_AgentAnimation.bin");
    // The recorded stop carries the start's sequence number plus two, so the same offset is needed
    // here for the bytes to agree.
    auto mine_stop = encode_message(*embedded_message_template(), "AgentAnimation",
                                    agent_animation_blocks(data["AgentID"].get<std::string>(), data["SessionID"].get<std::string>(),
                                                           "b68a3d7c-de9e-fc87-eec8-543d787e5b0d", false),
                                    seq + 2, PACKET_FLAG_RELIABLE);
    ASSERT_TRUE(mine_stop);
    EXPECT_EQ(std::string(mine_stop->begin(), mine_stop->end()), stop);
}

TEST(Animation, IdTable) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Ids are trimmed and lower-cased, and the all-zero id counts as no animation. The hyphens
    // must be in their places: the row with one hyphen moved still has 36 characters and is
    // refused. So is the row starting with a two-byte letter, which has the right length in bytes
    // but isn't hexadecimal.
    const Case cases[] = {
        {"B68A3D7C-DE9E-FC87-EEC8-543D787E5B0D", "b68a3d7c-de9e-fc87-eec8-543d787e5b0d"},
        {" \t\nb68a3d7c-de9e-fc87-eec8-543d787e5b0d\r\n", "b68a3d7c-de9e-fc87-eec8-543d787e5b0d"},
        {"00000000-0000-0000-0000-000000000000", std::nullopt},
        {"  00000000-0000-0000-0000-000000000000 ", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"b68a3d7cde9efc87eec8543d787e5b0d", std::nullopt},
        {"{b68a3d7c-de9e-fc87-eec8-543d787e5b0d}", std::nullopt},
        {"b68a3d7-cde9e-fc87-eec8-543d787e5b0d", std::nullopt},
        {"g68a3d7c-de9e-fc87-eec8-543d787e5b0d", std::nullopt},
        {"\xC3\xA9" "8a3d7c-de9e-fc87-eec8-543d787e5b0d", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_animation_id(c.in), c.out) << c.in;
}

// ---- overrider folder names ----

TEST(AoImport, AliasTable) {
    // Pins the number of aliases, so adding or removing one means changing this figure too.
    EXPECT_EQ(std::size(AO_STATE_ALIASES), 57u);
    struct Case {
        const char* folder;
        std::optional<std::string_view> state;
    };
    // Names are lower-cased, and underscores, hyphens and runs of blanks become one space, so "
    // Turn_Left " turns into "turn left" and matches. "TurnLeft" becomes "turnleft", which is no
    // alias. A state's own name is not accepted by itself either: "groundSit" finds nothing, while
    // "Sitting On Ground" gives that state. No-break and ideographic spaces at the ends are
    // trimmed like ordinary ones.
    const Case cases[] = {
        {" Turn_Left ", "turnLeft"}, {"turn-left", "turnLeft"}, {"TURN   LEFT", "turnLeft"}, {"TurnLeft", std::nullopt},
        {"Hover Upward", std::nullopt}, {"Sitting On Ground", "groundSit"}, {"FlySlow", "flySlow"},
        {"groundSit", std::nullopt}, {"Typing", "typing"}, {"Type", "typing"}, {"pre-jump", "preJump"},
        {"\xC2\xA0walking\xE3\x80\x80", "walk"}, {"crouch\twalking", "crouchWalk"}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_ao_state(normalize_ao_folder_name(c.folder)), c.state) << c.folder;
    EXPECT_EQ(normalize_ao_folder_name("  A__b - C "), "a b c");
}
