#include <gtest/gtest.h>

#include "text_patterns.hpp"

using namespace zoph;

TEST(TextPatterns, YesNoTable) {
    struct Row {
        TextPattern p;
        const char* text;
        bool match;
    } rows[] = {
        {TextPattern::SimhostName, "simhost-0123", true},
        {TextPattern::SimhostName, "SIMHOST-42", true},
        {TextPattern::SimhostName, "simhost-4a2", false},
        {TextPattern::SimhostName, "xsimhost-42", false},
        {TextPattern::SimhostName, "simhost-42.", false},
        {TextPattern::UrlScheme, "example.org:8080/x", true},
        {TextPattern::UrlScheme, "https://x", true},
        {TextPattern::UrlScheme, "//host/x", false},
        {TextPattern::UrlScheme, "1abc:x", false},
        {TextPattern::CoordsError, "{'error' : true}", true},
        {TextPattern::CoordsError, "{\"error\": false}", false},
        {TextPattern::NumericEntity, "&#x41;", true},
        {TextPattern::NumericEntity, "&#X41;", false},
        {TextPattern::BracketedLink, "[https://a.b/c]", false},
        {TextPattern::BracketedLink, "[https://a.b/c\nlabel]", false},
    };
    for (const auto& r : rows) EXPECT_EQ(pattern_test(r.p, r.text), r.match) << pattern_text(r.p) << " on " << r.text;
}

TEST(TextPatterns, GroupsAndAbsentGroups) {
    auto m = pattern_first(TextPattern::SimhostUrl, "HTTP://simhost-12/0abc.agni.lindenlab.com:12043/cap/xyz");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "HTTP");
    EXPECT_EQ(m->group(2), "12");
    EXPECT_EQ(m->group(3), "0abc");
    EXPECT_EQ(m->group(4), ":12043");
    EXPECT_EQ(m->group(5), "/cap/xyz");
    auto bare = pattern_first(TextPattern::SimhostUrl, "https://simhost-1/ff.agni.lindenlab.com");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->groups[3].has_value());
    EXPECT_EQ(bare->group(5), "");

    auto e = pattern_first(TextPattern::NumericEntity, "&#12AB;");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->group(1), "");
    EXPECT_EQ(e->group(2), "12AB");

    auto b = pattern_first(TextPattern::BracketedLink, "see [ secondlife://Ahern/1/2/3   the  place   ] now");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->group(1), "secondlife://Ahern/1/2/3");
    EXPECT_EQ(b->group(2), "the  place");

    auto x = pattern_first(TextPattern::CoordsX, "{'X' : -12.5}");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->group(1), "-12");
}

TEST(TextPatterns, AllMatchesLeftToRight) {
    auto caps = pattern_all(TextPattern::LlsdKeyUri,
                            "<map><key>A</key><string>http://a</string><key>B</key><integer>1</integer>"
                            "<key>C</key>\n <uri>http://c</uri></map>");
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0].group(1), "A");
    EXPECT_EQ(caps[0].group(2), "http://a");
    EXPECT_EQ(caps[1].group(1), "C");

    auto urls = pattern_all(TextPattern::WebUrl, "a (https://x.org/p). b http://y.org/\"q\"");
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(std::string("a (https://x.org/p). b http://y.org/\"q\"").substr(urls[0].start, urls[0].end - urls[0].start),
              "https://x.org/p).");

    auto slurls = pattern_all(TextPattern::Slurl, "go http://maps.secondlife.com/secondlife/Ahern/1/2/3 or "
                                                  "https://slurl.com/secondlife/X or secondlife://Y/1 but not "
                                                  "https://example.com/secondlife/Z");
    EXPECT_EQ(slurls.size(), 3u);
}

TEST(TextPatterns, HostileTextIsBounded) {
    std::string text(200000, 'a');
    text += "@";
    EXPECT_FALSE(pattern_test(TextPattern::Email, text));
    std::string invalid_utf8 = "\xff\xfe https://x.org/a \xc3";
    EXPECT_EQ(pattern_all(TextPattern::WebUrl, invalid_utf8).size(), 1u);
}
