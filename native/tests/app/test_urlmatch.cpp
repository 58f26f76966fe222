/*
 * Runs tables of input strings through a URL classifier and a text linkifier and compares what
 * comes back with the expected values. The classifier and the host lookup are checked directly on
 * their results. The linkifier answers with JSON segments, which a helper first flattens into one
 * string, so that a whole answer, with its order, labels and flags, is compared at once. The cases
 * share no state, and a failing row prints its input.
 */
#include <gtest/gtest.h>

#include "urlmatch.hpp"

using namespace zoph;

TEST(ClassifyUrl, Table) {
    struct Row {
        const char* in;
        bool allowed;
        bool trusted;
        const char* normalized;
    } rows[] = {
        {"", false, false, ""},
        {"   ", false, false, ""},
        {"  example.com/page  ", true, false, "https://example.com/page"},
        {"secondlife.com", true, true, "https://secondlife.com"},
        {"HTTP://Example.COM/X", true, false, "HTTP://Example.COM/X"},
        {"data:text/plain,hello", false, false, ""},
        {"ftp://example.com/", false, false, ""},
        {"file:///C:/x", false, false, ""},
        {"localhost:8080", false, false, ""},
        {"example.com:8080/path", false, false, ""},
        {":8080/path", true, false, "https://:8080/path"},
        {"a b:c", true, false, "https://a b:c"},
        {"http:example.com", true, false, "http:example.com"},
        {"secondlife://Mossbank/128/128/20", true, true, "secondlife://Mossbank/128/128/20"},
        {"SECONDLIFE:///app/agent/1a2b/about", true, true, "SECONDLIFE:///app/agent/1a2b/about"},
        {"x-secondlife://Mossbank/1/2/3", true, false, "x-secondlife://Mossbank/1/2/3"},
        {"mailto:someone@example.org", true, false, "mailto:someone@example.org"},
        {"MAILTO:someone@example.org", true, false, "MAILTO:someone@example.org"},
        {"mailto:support@secondlife.com", true, true, "mailto:support@secondlife.com"},
        {"https://a@b@maps.secondlife.com/x", true, true, "https://a@b@maps.secondlife.com/x"},
        {"https://evilsecondlife.com/", true, false, "https://evilsecondlife.com/"},
        {"http://", true, false, "http://"},
        {"\xC2\xA0https://secondlife.com/\xE3\x80\x80", true, true, "https://secondlife.com/"},
    };
    for (const auto& r : rows) {
        auto got = classify_url(r.in);
        EXPECT_EQ(got["allowed"], r.allowed) << r.in;
        EXPECT_EQ(got["trusted"], r.trusted) << r.in;
        EXPECT_EQ(got["normalized"], r.normalized) << r.in;
    }
    EXPECT_EQ(url_host("https://sub.example.net:8443/x?y#z"), "sub.example.net");
    // No host gives nullopt, not an empty string, although the table above accepts the same input
    // as allowed.
    EXPECT_EQ(url_host("http://"), std::nullopt);
}

namespace {
// Compact form of the segments: text as-is, links as <kind|label|url|t/f|b>.
std::string render(const Json& answer) {
    std::string out;
    for (const auto& s : answer["segments"]) {
        if (s["type"] == "text") {
            out += s["text"].get<std::string>();
        } else {
            // Anything that is not text is taken as a link. The b mark is added only for bracketed
            // links, so a row without it also asserts that the flag is false.
            out += "<" + s["kind"].get<std::string>() + "|" + s["label"].get<std::string>() + "|" +
                   s["url"].get<std::string>() + "|" + (s["trusted"].get<bool>() ? "t" : "f") +
                   (s["bracketed"].get<bool>() ? "|b" : "") + ">";
        }
    }
    return out;
}
}  // namespace

// Brackets are consumed only when a space follows the URL; without one they stay as text around a
// bare link. Slurl labels use the first three path parts after the region name and drop those that
// are not whole numbers: x/10/20/30 gives (10, 20), and 128.5/64/20 gives (64, 20).
TEST(Linkify, Segments) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"plain words", "plain words"},
        {"see http://example.com/a.", "see <http|http://example.com/a|http://example.com/a|f>."},
        {"(see http://example.com/a)", "(see <http|http://example.com/a|http://example.com/a|f>)"},
        {"http://example.com/wiki/X_(y)", "<http|http://example.com/wiki/X_(y)|http://example.com/wiki/X_(y)|f>"},
        {"http://a.example/,http://b.example/", "<http|http://a.example/,http://b.example/|http://a.example/,http://b.example/|f>"},
        {"[http://example.com/page Read this]", "<http|Read this|http://example.com/page|f|b>"},
        {"[http://example.com/page]", "[<http|http://example.com/page|http://example.com/page|f>]"},
        {"[http://example.com/page ]", "<http|http://example.com/page|http://example.com/page|f|b>"},
        {"[secondlife://Mossbank/10/20/30 Meet here]", "<slurl|Meet here|secondlife://Mossbank/10/20/30|t|b>"},
        {"secondlife://Mossbank/10/20", "<slurl|Mossbank (10, 20)|secondlife://Mossbank/10/20|t>"},
        {"secondlife://Moss%20Bank/1/2/3", "<slurl|Moss Bank (1, 2, 3)|secondlife://Moss%20Bank/1/2/3|t>"},
        {"secondlife://Moss+Bank/x/10/20/30", "<slurl|Moss Bank (10, 20)|secondlife://Moss+Bank/x/10/20/30|t>"},
        {"secondlife://Mossbank/128.5/64/20", "<slurl|Mossbank (64, 20)|secondlife://Mossbank/128.5/64/20|t>"},
        {"x-secondlife://Mossbank/1/2/3", "x-<slurl|Mossbank (1, 2, 3)|secondlife://Mossbank/1/2/3|t>"},
        {"http://maps.secondlife.com/secondlife/Ahern/1/2/3",
         "<slurl|Ahern (1, 2, 3)|http://maps.secondlife.com/secondlife/Ahern/1/2/3|t>"},
        {"mail me@example.org now", "mail <email|me@example.org|mailto:me@example.org|f> now"},
        {"http://user@example.org/x", "<http|http://user@example.org/x|http://user@example.org/x|f>"},
        {"HTTPS://SECONDLIFE.COM/X y", "<http|HTTPS://SECONDLIFE.COM/X|HTTPS://SECONDLIFE.COM/X|t> y"},
        {"héllo https://example.com/ü\xE3\x80\x80ok", "héllo <http|https://example.com/ü|https://example.com/ü|f>\xE3\x80\x80ok"},
    };
    for (const auto& r : rows) EXPECT_EQ(render(linkify(r.in)), r.out) << r.in;
    // Empty input gives no segments at all, not one empty text segment.
    EXPECT_TRUE(linkify("")["segments"].empty());
    auto app = linkify("secondlife:///app/agent/0a1b/about");
    // Must stop here on a wrong size, as the next line indexes the first segment. This link names
    // no region, so its label is the URL itself.
    ASSERT_EQ(app["segments"].size(), 1u);
    EXPECT_EQ(app["segments"][0]["label"], "secondlife:///app/agent/0a1b/about");
}
