/*
 * Checks the text patterns in two ways: against tables of expected results, and against PCRE2
 * running the pattern's own text. pattern_test, pattern_first and pattern_all are the functions
 * under test; engine_all gives the reference answer in the same PatternMatch form, and shape turns
 * both lists into strings that can be compared and read in a failure message. The last test joins
 * the two: long hostile texts must give what their short forms give, and the short forms must give
 * what the engine gives.
 */
#include <gtest/gtest.h>

// Must stand before pcre2.h: it maps the plain pcre2_ names to the 8-bit library, so offsets count
// bytes, as in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <functional>

#include "text_patterns.hpp"

using namespace zoph;

// The rows mark where the patterns draw the line. SimhostName must cover the whole text, in either
// case, with nothing but digits after the hyphen; UrlScheme takes the example.org of
// example.org:8080/x for a scheme; NumericEntity wants a small x; BracketedLink wants a label, and
// a line feed does not separate it from the link.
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
    // groups counts from 0 and group() from 1, so groups[3] is group(4), the port, here absent and
    // not merely empty.
    EXPECT_FALSE(bare->groups[3].has_value());
    EXPECT_EQ(bare->group(5), "");

    auto e = pattern_first(TextPattern::NumericEntity, "&#12AB;");
    ASSERT_TRUE(e);
    // Hex digits without an x still match, so a caller that converts group 2 must expect them.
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
    // B is followed by an integer element, so it gives no match; C does, across the line feed.
    auto caps = pattern_all(TextPattern::LlsdKeyUri,
                            "<map><key>A</key><string>http://a</string><key>B</key><integer>1</integer>"
                            "<key>C</key>\n <uri>http://c</uri></map>");
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0].group(1), "A");
    EXPECT_EQ(caps[0].group(2), "http://a");
    EXPECT_EQ(caps[1].group(1), "C");

    auto urls = pattern_all(TextPattern::WebUrl, "a (https://x.org/p). b http://y.org/\"q\"");
    ASSERT_EQ(urls.size(), 2u);
    // The match has start 3 and end 20, with end exclusive: 17 bytes, closing parenthesis and full
    // stop included.
    EXPECT_EQ(std::string("a (https://x.org/p). b http://y.org/\"q\"").substr(urls[0].start, urls[0].end - urls[0].start),
              "https://x.org/p).");

    auto slurls = pattern_all(TextPattern::Slurl, "go http://maps.secondlife.com/secondlife/Ahern/1/2/3 or "
                                                  "https://slurl.com/secondlife/X or secondlife://Y/1 but not "
                                                  "https://example.com/secondlife/Z");
    // example.com has the same kind of path but the wrong host, so three of the four links count.
    EXPECT_EQ(slurls.size(), 3u);
}

TEST(TextPatterns, HostileTextIsBounded) {
    // With no domain after the @ there is no match. A scan that began anew at each letter and ran
    // to the @ would take about 20 billion steps.
    std::string text(200000, 'a');
    text += "@";
    EXPECT_FALSE(pattern_test(TextPattern::Email, text));
    std::string invalid_utf8 = "\xff\xfe https://x.org/a \xc3";
    EXPECT_EQ(pattern_all(TextPattern::WebUrl, invalid_utf8).size(), 1u);
}

namespace {

// The matches of a pattern's own text run by the regex engine, without limits: the reference the
// code scans are held to on short texts.
std::vector<PatternMatch> engine_all(TextPattern p, std::string_view text) {
    const std::string& source = pattern_text(p);
    int err = 0;
    PCRE2_SIZE off = 0;
    // PCRE2_MATCH_INVALID_UTF lets the engine search around ill-formed bytes instead of failing
    // with an error; UTF and UCP make classes such as \s follow Unicode.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    EXPECT_TRUE(code) << source;
    std::vector<PatternMatch> out;
    if (!code) return out;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    for (std::size_t at = 0; at <= text.size();) {
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, data, nullptr);
        if (rc <= 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        PatternMatch m;
        m.start = ov[0];
        m.end = ov[1];
        // Runs to the pattern's group count and not to rc, since rc leaves out unset groups at the
        // end.
        for (uint32_t g = 1; g <= groups; ++g)
            m.groups.push_back(ov[2 * g] == PCRE2_UNSET ? std::nullopt
                                                        : std::optional<std::string>(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
        // An empty match ends where it began, so one byte is added, or the loop would find it
        // again for ever.
        at = m.end > m.start ? m.end : m.end + 1;
        out.push_back(std::move(m));
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    return out;
}

// Each match as its range and groups, for comparing.
std::string shape(const std::vector<PatternMatch>& matches, bool with_range = true) {
    std::string out;
    for (const auto& m : matches) {
        if (with_range) out += std::to_string(m.start) + "-" + std::to_string(m.end);
        // An empty group gives "|" and an absent one "|(none)". A match from 4 to 9 with one group
        // a and one absent reads "4-9|a|(none);".
        for (const auto& g : m.groups) out += g ? "|" + *g : "|(none)";
        out += ";";
    }
    return out;
}

}  // namespace

// The patterns scanned in code find what their pattern text finds, match for match.
TEST(TextPatterns, CodeScansMatchTheirPatternText) {
    // Near misses, nested brackets, Unicode spaces and letters, and ill-formed bytes, where a
    // hand-written scan is likeliest to part from the engine.
    const std::pair<TextPattern, const char*> rows[] = {
        {TextPattern::BracketedLink, "see [ secondlife://Ahern/1/2/3   the  place   ] now"},
        {TextPattern::BracketedLink, "[https://a.b/c label] and [HTTP://x.y\tz\t] [http:// x] [https://a]"},
        {TextPattern::BracketedLink, "[https://a x [https://b y] z] [[https://c d\n]"},
        {TextPattern::BracketedLink, "[https://a.b/\xC2\xA0x] [\xE2\x80\x83https://a.b/ x\xE3\x80\x80] [secondlife://r/1\xe2\x80\xa8 x]"},
        {TextPattern::BracketedLink, "[https://a.b/ \n] [https://a]b c] [https://a.b/ \xC3\xA9t\xC3\xA9 ]"},
        {TextPattern::Email, "mail me@example.org, Bob.Smith+x@mail.example.co.uk or x@y.z and a@b.c1 a@b.cc1 .d@e.ff"},
        {TextPattern::Email, "a@b.cc.d@e.ff __a@b.cc \xC3\xA9x@b.cc x@b.cc\xC3\xA9 x@b.cc_ x@b.com- -x@b.cc %x@a.bb"},
        {TextPattern::Email, "1@2.3 a@.bb a@-.bb a@b..cc a@b.c.dd @b.cc a@ a@@b.cc x.@b.cc .@b.cc ..a@b.cc"},
        {TextPattern::ImgSrc, "<p><IMG alt=x SRC = 'a.png'> <img src=\"b.png\">"},
        {TextPattern::ImgSrc, "<img src='a' src=\"b\"> <img<img src=c> <img src=''> <img src='d>e'"},
        {TextPattern::ImgSrc, "<imgsrc='a'> <img src='a\"> <img src=\t=\t'x'> <img\nsrc\n=\n\"y\">"},
        // No match reaches across a sequence that is no character.
        {TextPattern::BracketedLink, "[https://a.b/ x\xff] [https://c.d/ y] [https://e\xed\xa0\x80.f/ z] [https://g.h/ \xc0\xafw]"},
        {TextPattern::Email, "a@b.cc\xff x@b.cc\xc3 \xffy@b.cc z@b\xf4\x90\x80\x80.cc"},
        {TextPattern::ImgSrc, "<img \xff src='a'> <img src='b\xe0\x80\x80c'> <img src='d'>"},
    };
    for (const auto& [p, text] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(shape(pattern_all(p, text)), shape(engine_all(p, text)));
        // Two empty lists would also be equal, so a row added here needs at least one match.
        EXPECT_FALSE(pattern_all(p, text).empty());
    }
}

// Hostile texts of 64,000 characters give what their short forms give, at once (the limit is
// one that only a backtracking scan exceeds), and nothing after them is lost.
TEST(TextPatterns, HostileTextsGiveTheirShortFormsResult) {
    auto rep = [](std::string_view unit, std::size_t chars) {
        std::string out;
        while (out.size() + unit.size() <= chars) out += unit;
        return out;
    };
    struct Row {
        TextPattern p;
        std::function<std::string(std::size_t)> form;  // the text with about n characters of filling
    };
    const Row rows[] = {
        {TextPattern::BracketedLink, [&](std::size_t n) { return "[https://a.b/" + rep(" ", n); }},
        {TextPattern::BracketedLink, [&](std::size_t n) { return "[https://a.b/" + rep(" ", n) + "x]"; }},
        {TextPattern::BracketedLink, [&](std::size_t n) { return "[https://a.b/ x" + rep(" \t", n) + "\n]"; }},
        {TextPattern::BracketedLink, [&](std::size_t n) { return "[" + rep(" ", n) + "https://a.b/ x]"; }},
        {TextPattern::BracketedLink, [&](std::size_t n) { return rep("[https://a ", n); }},
        {TextPattern::BracketedLink, [&](std::size_t n) { return "[https://" + rep("a[https://a", n) + "\tz"; }},
        {TextPattern::BracketedLink, [&](std::size_t n) { return rep("[https://a \xff", n) + "]"; }},
        {TextPattern::Email, [&](std::size_t n) { return rep("a.", n) + " me@x.org"; }},
        {TextPattern::Email, [&](std::size_t n) { return rep("a", n) + "@" + rep("a.", n) + " me@x.org"; }},
        {TextPattern::Email, [&](std::size_t n) { return rep("a.", n) + "@" + rep("b1", n) + " me@x.org"; }},
        {TextPattern::Email, [&](std::size_t n) { return rep("@", n) + "me@x.org"; }},
        {TextPattern::Email, [&](std::size_t n) { return rep("\xC3\xA9a@b.cc\xC3\xA9", n) + " me@x.org"; }},
        {TextPattern::ImgSrc, [&](std::size_t n) { return rep("<img", n) + "> <img src='x'>"; }},
        {TextPattern::ImgSrc, [&](std::size_t n) { return "<img src=\"" + rep("a", n); }},
        {TextPattern::ImgSrc, [&](std::size_t n) { return "<img " + rep("src ", n) + "src='v'>"; }},
        {TextPattern::NumericEntity, [&](std::size_t n) { return "&#" + rep("1", n) + " &#65;"; }},
        {TextPattern::NumericEntity, [&](std::size_t n) { return rep("&#x", n) + ";&#x41;"; }},
        {TextPattern::WebUrl, [&](std::size_t n) { return rep("http://", n) + " x"; }},
        {TextPattern::Slurl, [&](std::size_t n) { return rep("secondlife:/", n) + " secondlife://R/1"; }},
        {TextPattern::CoordsX, [&](std::size_t n) { return "'x'" + rep(" ", n) + ":" + rep(" ", n) + "7"; }},
        {TextPattern::RegionVar, [&](std::size_t n) { return "var" + rep(" ", n) + "region" + rep(" ", n) + "=" + rep(" ", n) + "'R'"; }},
        {TextPattern::RegionVar, [&](std::size_t n) { return "var region = '" + rep("a", n); }},
        {TextPattern::LlsdKeyUri, [&](std::size_t n) { return "<key>a</key>" + rep(" ", n) + "<uri>u</uri>" + rep("<key>", n); }},
        {TextPattern::SimhostUrl, [&](std::size_t n) { return "https://simhost-1/" + rep("0", n) + "\n"; }},
    };
    for (const Row& row : rows) {
        // The long filling is about 2,667 times the short one, so quadratic work would grow some 7
        // million times.
        const std::string text = row.form(64000), short_text = row.form(24);
        SCOPED_TRACE(pattern_text(row.p) + " on " + short_text);
        const auto began = std::chrono::steady_clock::now();
        const auto matches = pattern_all(row.p, text);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_LT(seconds, 2.0);
        // Ranges are left out because positions shift with the length. Filling that landed in a
        // group would make the sides differ, so a new row must keep it out.
        EXPECT_EQ(shape(matches, false), shape(pattern_all(row.p, short_text), false));
        // The engine sees the short form alone; with the line above, this vouches for the long
        // text without a backtracking run over it.
        EXPECT_EQ(shape(pattern_all(row.p, short_text)), shape(engine_all(row.p, short_text)));
    }
}
