/*
 * Runs hand-written replies through parse_xmlrpc_response and compares the value or the exact
 * error text, then checks the helpers that build requests and interpret reply members. For single
 * values, reply_with supplies the surrounding envelope and read_value unpacks the result, so a
 * table row holds just the XML of interest. The tests share no state and need no network.
 */
#include <gtest/gtest.h>

#include "codec/xmlrpc.hpp"

using namespace zoph;

namespace {

// The parser hands back a struct, so a lone value is wrapped as its member v. The XML is inserted
// unescaped, which lets rows contain elements.
std::string reply_with(const std::string& value_xml) {
    return "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct><member><name>v</name><value>" +
           value_xml + "</value></member></struct></value></param></params></methodResponse>";
}

// A failed parse is recorded as a test failure before null is returned, so it cannot pass for a
// row that expects null.
Json read_value(const std::string& value_xml) {
    auto r = parse_xmlrpc_response(reply_with(value_xml));
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value["v"] : Json();
}

// Puts an empty struct below the given number of elements, so the struct itself sits at level
// depth + 1.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    s += "<struct></struct>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

}  // namespace

// Text without a type element is trimmed, while a string element keeps its spaces. Integers with
// trailing letters or too many digits become 0, a double that overflows becomes null, and an
// unrecognised type such as i8 stays text. A struct member without a value is left out.
TEST(XmlRpc, ValueTable) {
    struct Row {
        const char* xml;
        Json expected;
    } rows[] = {
        {"  spaced  ", "spaced"},
        {"<string>  kept  </string>", "  kept  "},
        {"<int>12a</int>", 0},
        {"<i4>-42</i4>", -42},
        {"<int>+7</int>", 7},
        {"<int>99999999999999999999</int>", 0},
        {"<boolean>TRUE</boolean>", true},
        {"<boolean>1</boolean>", true},
        {"<boolean>yes</boolean>", false},
        {"<double>2.5e3</double>", 2500.0},
        {"<double>1e999</double>", nullptr},
        {"<double>abc</double>", 0.0},
        {"<i8>123</i8>", "123"},
        {"<array><data><value><i4>1</i4></value><value>x</value></data></array>", Json::array({1, "x"})},
        {"<array></array>", Json::array()},
        {"<struct><member><name>a</name><value><i4>1</i4></value></member><member><name>b</name></member></struct>",
         Json{{"a", 1}}},
    };
    for (const auto& row : rows) EXPECT_EQ(read_value(row.xml), row.expected) << row.xml;
}

// Both values lack a type element, so the surviving 2 is a string rather than a number.
TEST(XmlRpc, LaterDuplicateMemberWins) {
    auto r = parse_xmlrpc_response(
        "<methodResponse><params><param><value><struct><member><name>k</name><value>1</value></member>"
        "<member><name>k</name><value>2</value></member></struct></value></param></params></methodResponse>");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, (Json{{"k", "2"}}));
}

// Well-formed XML without a struct gets a different message from text that is not XML. The DOCTYPE
// row does contain a struct, yet the declaration alone is enough to refuse the reply.
TEST(XmlRpc, ReaderErrors) {
    struct Row {
        std::string body;
        const char* error;
    } rows[] = {
        {nested(64), "XML-RPC response nested too deeply"},
        {"not xml at all <", "Invalid XML-RPC response"},
        {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]><x><struct/></x>", "Invalid XML-RPC response"},
        {"<methodResponse><params/></methodResponse>", "XML-RPC response has no struct"},
        {"", "Invalid XML-RPC response"},
    };
    for (const auto& row : rows) {
        auto r = parse_xmlrpc_response(row.body);
        EXPECT_FALSE(r.ok);
        // The body is shortened for the failure message; the nested one is 465 characters long.
        EXPECT_EQ(r.error, row.error) << row.body.substr(0, 60);
    }
    // Together with the 64 row above this fixes the depth limit exactly. It also shows that the
    // struct is found beneath arbitrary element names.
    EXPECT_TRUE(parse_xmlrpc_response(nested(63)).ok);
}

// A fault still parses with ok set, since ok says that a struct was read and not that the call
// succeeded. Callers need currency_fault_result to turn the struct into a failure.
TEST(XmlRpc, FaultReplyReadsItsStruct) {
    auto r = parse_xmlrpc_response(
        "<methodResponse><fault><value><struct><member><name>faultString</name><value><string>nope</string></value>"
        "</member></struct></value></fault></methodResponse>");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(currency_fault_result(r.value), (Json{{"ok", false}, {"error", "nope"}}));
    // Without a faultString the user gets a fixed sentence instead of an empty error.
    EXPECT_EQ(currency_fault_result(Json::object())["error"], "The billing service is unavailable right now.");
}

TEST(XmlRpc, EscapeAndBody) {
    EXPECT_EQ(xml_escape("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;");
    EXPECT_EQ(xml_escape("plain \xC3\xA9 text"), "plain \xC3\xA9 text");
    // Characters XML cannot carry are dropped; tab and line breaks stay.
    EXPECT_EQ(xml_escape(std::string("a\x01" "b\tc\n", 6) + "\xEF\xBF\xBF"), "ab\tc\n");
    // Members are plain strings joined in the order they should appear; the body adds the struct
    // around them. A boolean goes out as 1, not as true.
    EXPECT_EQ(xmlrpc_request_body("m", xmlrpc_int_member("n", -3) + xmlrpc_bool_member("b", true)),
              "<?xml version=\"1.0\"?><methodCall><methodName>m</methodName><params><param><value><struct>"
              "<member><name>n</name><value><int>-3</int></value></member>"
              "<member><name>b</name><value><boolean>1</boolean></value></member>"
              "</struct></value></param></params></methodCall>");
}

// Truth is narrow: true, the number 1, or the text 1 or true in any case. Other non-zero numbers
// are false, including the largest unsigned value, which does not fit a signed 64-bit integer.
TEST(XmlRpc, TruthAndMemberText) {
    struct Row {
        Json v;
        bool truthy;
    } rows[] = {{true, true},  {false, false}, {1, true},      {0, false},      {2.0, false},        {"1", true},
                {"TrUe", true}, {"yes", false}, {nullptr, false}, {Json::array(), false},
                {Json(std::numeric_limits<std::uint64_t>::max()), false}};
    for (const auto& row : rows) EXPECT_EQ(json_truthy(row.v), row.truthy) << row.v.dump();
    EXPECT_FALSE(json_truthy(nullptr));
    Json o{{"s", "x"}, {"i", 42}, {"b", true}};
    EXPECT_EQ(xmlrpc_member_text(o, "s"), "x");
    EXPECT_EQ(xmlrpc_member_text(o, "i"), "42");
    // A boolean member gives the same empty text as a missing one, so callers cannot tell the two
    // apart.
    EXPECT_EQ(xmlrpc_member_text(o, "b"), "");
    EXPECT_EQ(xmlrpc_member_text(o, "missing"), "");
}
