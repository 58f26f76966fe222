/*
 * Turns feed documents held in memory or in fixture files into JSON items and compares them with
 * exact strings, with no network or runtime involved. Fragments are wrapped in a small RSS or Atom
 * document and go through parse_feed, which yields an array of items or an error text. Entity
 * decoding, the summary cut and the maturity filter are also called directly, so their limits can
 * be checked on their own. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bridge/feeds/feeds.hpp"

using namespace zoph;

namespace {

// Read in binary mode so that line ends and odd bytes reach the parser unchanged. A file that
// cannot be opened gives an empty string, which parse_feed refuses, so a missing fixture shows up
// as a parse failure.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/feeds/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A refused document is recorded as a failure and read as an empty list, so callers check the size
// before they index.
Json items_of(const std::string& doc) {
    auto parsed = parse_feed(doc);
    EXPECT_TRUE(parsed) << parsed.error;
    return parsed ? *parsed : Json::array();
}

// The content prefix has to be bound here: a document that uses an unbound prefix is refused as a
// whole, and content:encoded would never be read.
std::string rss_item(const std::string& inner) {
    return "<rss xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel><item>" + inner +
           "</item></channel></rss>";
}

}  // namespace

TEST(Feeds, RssFixtureFieldByField) {
    Json items = items_of(fixture("news.rss"));
    ASSERT_EQ(items.size(), 2u);  // the third item has neither title nor text
    const Json& a = items[0];
    EXPECT_EQ(a["title"], "Winter Fair - the \"Snow\" edition");
    EXPECT_EQ(a["link"], "https://community.example.com/blogs/entry/1-winter-fair/");
    EXPECT_EQ(a["published"], "Mon, 21 Dec 2026 17:00:00 +0000");
    EXPECT_EQ(a["author"], "Grid Team");
    EXPECT_EQ(a["categories"], Json::array({"Events", "Featured"}));
    EXPECT_EQ(a["text"], "The fair opens on Friday & runs a week.\n\nBring friends - and a coat...");
    // The summary is the text with each run of white space made one space, so the paragraph break
    // disappears.
    EXPECT_EQ(a["summary"], "The fair opens on Friday & runs a week. Bring friends - and a coat...");
    EXPECT_EQ(a["image"], "https://cdn.example.com/thumb.jpg");  // a thumbnail counts whatever its type
    const Json& b = items[1];
    EXPECT_EQ(b["title"], "Server maintenance & restarts");
    EXPECT_EQ(b["text"], "Regions restart on Tuesday.\nExpect a short outage.");
    EXPECT_EQ(b["image"], "https://cdn.example.com/maint.png");  // the audio enclosure is passed over
    // Dates are handed on as written, without being parsed. Missing fields keep their keys, with
    // an empty string or an empty array.
    EXPECT_EQ(b["published"], "not a date");
    EXPECT_EQ(b["author"], "");
    EXPECT_EQ(b["categories"], Json::array());
}

TEST(Feeds, AtomFixtureFieldByField) {
    Json items = items_of(fixture("bloggers.atom"));
    ASSERT_EQ(items.size(), 2u);
    const Json& a = items[0];
    EXPECT_EQ(a["title"], "Sailing the <b>Blake Sea</b>");  // titles keep their tags
    EXPECT_EQ(a["link"], "https://blog.example.net/sailing");
    EXPECT_EQ(a["published"], "2026-12-19T10:00:00Z");
    EXPECT_EQ(a["author"], "Sailor Resident");
    EXPECT_EQ(a["categories"], Json::array());  // term attributes are not read
    EXPECT_EQ(a["text"], "Wind in the sails.Still the same line.\n\nNext block");
    EXPECT_EQ(items[1]["link"], "https://reader.example.com/item/2");
    EXPECT_EQ(items[1]["text"], "Two &amp; three");
}

// The body comes from content:encoded, then description, then summary, and an empty element is
// passed over in favour of the next.
TEST(Feeds, BodyPrecedenceAndHtmlToText) {
    // The XML parser decodes once before the HTML is read, so "1 &gt; 0 &lt;/p&gt;&gt;x" arrives
    // as "1 > 0 </p>>x". The closing paragraph becomes a blank line and the stray ">" signs are
    // dropped, which leaves "1 0", a blank line and "x".
    struct Case {
        std::string inner, text;
    } cases[] = {
        {"<title>t</title><content:encoded>From encoded</content:encoded><description>From description</description>", "From encoded"},
        {"<title>t</title><content:encoded></content:encoded><description>From description</description><summary>S</summary>", "From description"},
        {"<title>t</title><summary>Only summary</summary>", "Only summary"},
        {"<title>t</title><description>&lt;p&gt;One&lt;/p&gt;\n\n\n&lt;p&gt;Two&lt;br&gt;Three&lt;/p&gt;</description>", "One\n\nTwo\nThree"},
        {"<title>t</title><description>a&lt;br/&gt;b&lt;br /&gt;c</description>", "ab\nc"},
        {"<title>t</title><description>1 &gt; 0 &lt;/p&gt;&gt;x</description>", "1 0\n\nx"},
        {"<title>t</title><description>line one\nline two</description>", "line one\nline two"},
        {"<title>t</title><description>&amp;lt;b&amp;gt; shown</description>", "<b> shown"},
    };
    // Tags are removed before entities are decoded. In the last case the parser leaves "&lt;b&gt;
    // shown", which holds no tag yet and so ends as the visible text "<b> shown"; the other order
    // would lose the "<b>".
    for (const auto& c : cases) {
        Json items = items_of(rss_item(c.inner));
        ASSERT_EQ(items.size(), 1u) << c.inner;
        EXPECT_EQ(items[0]["text"], c.text) << c.inner;
    }
}

TEST(Feeds, EntityDecoding) {
    // Typographic quotes, dashes and the ellipsis become ASCII, whether written as references or
    // as characters. A reference to a surrogate, to a number past the Unicode range or with a
    // stray letter in its digits vanishes, while one with a capital X stays as written. What
    // "&amp;" leaves is read again for "&lt;" but not for another "&amp;": "&amp;lt;" ends as "<",
    // and "&amp;amp;" stops at "&amp;".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"it&#8217;s", "it's"},
        {"a&#x2014;b", "a-b"},
        {"x&#xD800;y", "xy"},
        {"x&#12a4;y", "xy"},
        {"x&#X41;y", "x&#X41;y"},
        {"&#x41;&#66;", "AB"},
        {"&amp;lt;", "<"},
        {"&amp;amp;", "&amp;"},
        {"&nbsp;&quot;&apos;&#39;", " \"''"},
        {"\u201Cq\u201D \u2018s\u2019 \u2013 \u2026", "\"q\" 's' - ..."},
        {"&#99999999999;", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

// Bytes that are not UTF-8 and character references to surrogates never reach an item as such.
TEST(Feeds, InvalidTextIsRepaired) {
    // FF can never occur in UTF-8, and C0 AF is an overlong form of "/". Each bad byte becomes one
    // replacement character, EF BF BD, so the category ends up with two.
    auto items = parse_feed("<rss><channel><item><title>Caf\xFF news</title><description>a&#xD800;b</description>"
                            "<category>\xC0\xAF</category></item></channel></rss>");
    ASSERT_TRUE(items) << items.error;
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0]["title"], "Caf\xEF\xBF\xBD news");
    // U+D800 written out as bytes would begin with ED, so finding none shows that the surrogate
    // was not encoded.
    EXPECT_EQ((*items)[0]["text"].get<std::string>().find("\xED"), std::string::npos);
    EXPECT_EQ((*items)[0]["categories"][0], "\xEF\xBF\xBD\xEF\xBF\xBD");
    // dump throws on a string that is not UTF-8, so one unrepaired byte would cost the whole
    // answer.
    EXPECT_NO_THROW((void)items->dump());
}

TEST(Feeds, SummaryLengths) {
    // 260 characters is the longest text returned whole.
    const std::string s260(260, 'a');
    EXPECT_EQ(feed_summary(s260), s260);
    // The limit falls among the c's, so the cut goes back to the space at 200 and the dots follow
    // the last whole word. The d's have no space to go back to and are cut at 260 exactly; the
    // dots come on top of the limit.
    std::string words = std::string(200, 'b') + " " + std::string(60, 'c');  // 261 characters
    EXPECT_EQ(feed_summary(words), std::string(200, 'b') + "...");
    EXPECT_EQ(feed_summary(std::string(261, 'd')), std::string(260, 'd') + "...");
    // A no-break space counts as white space too.
    EXPECT_EQ(feed_summary("  a \n\n b\u00A0c "), "a b c");
}

TEST(Feeds, LinkAndPictureRules) {
    auto entry = [](const std::string& inner) {
        Json items = items_of("<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>t</title>" + inner + "</entry></feed>");
        // A null value makes the comparison fail if the entry was dropped, where indexing an empty
        // list would not be valid.
        return items.empty() ? Json() : items[0];
    };
    // A link without rel counts as the alternate one and wins over an earlier link of another
    // kind.
    EXPECT_EQ(entry("<link rel=\"self\" href=\"A\"/><link href=\"B\"/>")["link"], "B");
    EXPECT_EQ(entry("<link rel=\"self\" href=\"A\"/>")["link"], "A");
    // An alternate link with an empty href is still the choice. A link with no href at all is
    // passed over, as the next case shows, and the first other link that has one is used.
    EXPECT_EQ(entry("<link rel=\"alternate\" href=\"\"/><link href=\"B\"/>")["link"], "");
    EXPECT_EQ(entry("<link/><link rel=\"edit\" href=\"E\"/><link rel=\"x\" href=\"F\"/>")["link"], "E");
    // An enclosure needs a type to count as a picture. A content element does not, though one
    // typed as video is skipped.
    EXPECT_EQ(entry("<enclosure url=\"u\"/>")["image"], "");
    EXPECT_EQ(entry("<content url=\"v.mp4\" type=\"video/mp4\"/><content url=\"c.jpg\"/>")["image"], "c.jpg");
    // With no media element the picture comes from an img tag in the body, whatever the case of
    // its letters. "&amp;amp;" is decoded once by the XML parser and once as HTML, which leaves a
    // plain "&".
    EXPECT_EQ(entry("<summary>&lt;IMG alt=x SRC='p.png?a=1&amp;amp;b=2'&gt;</summary>")["image"], "p.png?a=1&b=2");
}

TEST(Feeds, FortyCandidatesAtMost) {
    // The first "empty" items have a blank title and no text, so they are dropped from the result.
    auto doc = [](int n, int empty) {
        std::string s = "<rss><channel>";
        for (int i = 0; i < n; ++i)
            s += i < empty ? "<item><title> </title></item>" : "<item><title>T" + std::to_string(i) + "</title></item>";
        return s + "</channel></rss>";
    };
    EXPECT_EQ(items_of(doc(55, 0)).size(), 40u);
    // The limit counts items before the blank ones are dropped: 40 of the 55 are read and 3 of
    // those go, leaving 37 that start at T3.
    Json some_empty = items_of(doc(55, 3));
    ASSERT_EQ(some_empty.size(), 37u);
    EXPECT_EQ(some_empty[0]["title"], "T3");
    // A feed without items is a valid, empty answer, and the channel's own title is not taken for
    // one.
    EXPECT_EQ(items_of("<rss><channel><title>none</title></channel></rss>").size(), 0u);
}

TEST(Feeds, RefusedDocuments) {
    // An unbound prefix is refused on an attribute as much as on an element, and a document type
    // declaration whatever it declares.
    const std::string cases[] = {
        "<rss><channel><x:item><title>t</title></x:item></channel></rss>",
        "<rss><channel><item a:b=\"1\"><title>t</title></item></channel></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"boom\">]><rss><channel/></rss>",
        "this is not a feed",
        "<!doctype html><html><body><p>Hello</body></html>",
        "",
    };
    for (const auto& c : cases) {
        auto parsed = parse_feed(c);
        ASSERT_FALSE(parsed) << c;
        EXPECT_EQ(parsed.error.rfind("feed parse failed: ", 0), 0u) << parsed.error;
    }
    // A prefix bound on an ancestor is fine; the binding ends with its element.
    EXPECT_EQ(items_of("<rss xmlns:x=\"u\"><x:item><title>t</title></x:item></rss>").size(), 1u);
    // The prefix is bound on a sibling that has already closed, so it is unbound again at x:item.
    EXPECT_FALSE(parse_feed("<rss><a xmlns:x=\"u\"/><x:item><title>t</title></x:item></rss>"));
}

TEST(Feeds, DestinationFiltering) {
    const std::string body =
        R"([{"maturity":"M"},{"maturity":"A"},{"maturity":"moderate"},{"maturity":"Adult"},)"
        R"({"maturity":"G"},{"maturity":"pg"},{"name":"none"},{"maturity":2},{"maturity":"X"},7,"text"])";
    // Four of the eleven entries are above the ceiling: M, A, moderate and Adult. The seven others
    // stay, among them a missing, numeric or unknown rating and entries that are not objects.
    Json general = destinations_answer("popular", body, 0);
    EXPECT_EQ(general["ok"], true);
    EXPECT_EQ(general["feed"], "popular");
    EXPECT_EQ(general["hidden"], 4);
    EXPECT_EQ(general["items"].size(), 7u);
    EXPECT_EQ(general["items"][0]["maturity"], "G");
    EXPECT_EQ(general["note"], "Moderate and Adult-rated destinations are hidden (Quor -> Settings -> Search).");
    // At 1 the moderate ratings are let in, and just "A" and "Adult" are hidden.
    Json moderate = destinations_answer("popular", body, 1);
    EXPECT_EQ(moderate["hidden"], 2);
    EXPECT_EQ(moderate["note"], "Adult-rated destinations are hidden (Quor -> Settings -> Search).");
    Json adult = destinations_answer("popular", body, 2);
    EXPECT_FALSE(adult.contains("hidden"));
    EXPECT_FALSE(adult.contains("note"));
    EXPECT_EQ(adult["items"].size(), 11u);
    // An object in place of a list is carried whole under "items" and is not filtered, so no count
    // is given.
    Json object = destinations_answer("new", R"({"items":[{"maturity":"A"}]})", 0);
    EXPECT_EQ(object["items"], Json::parse(R"({"items":[{"maturity":"A"}]})"));
    EXPECT_FALSE(object.contains("hidden"));
    // 42 and "text" are valid JSON but neither a list nor an object, so they fare no better than
    // broken input.
    for (const char* bad : {"", "<html></html>", "42", "\"text\"", "[1,"})
        EXPECT_EQ(destinations_answer("new", bad, 1), Json({{"error", "invalid destinations response"}})) << bad;
}
