// The feeds part of the test grid (news feeds and the destination guide), served on the login
// service's origin as the grid operator's web services would be: an RSS news feed, an RSS status
// history, an Atom blogger stream, the destination guide's five JSON feeds and an events calendar
// page that may be framed. Control lines
// make the next web answer fail or move (feeds status N | slow | big | doctype | html | garbage |
// redirect <location>); every request is printed with its Accept header ("feeds request <path>
// accept=<value>").
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

// Guards g_next, which control writes and answer takes. Hold it only for that exchange; printing
// and building a reply need no lock.
std::mutex g_mutex;
// Empty means the next request is answered normally. There is one slot and no queue: a second
// control line before any request replaces the first, and whichever route calls answer next uses
// it up, whatever its path.
std::string g_next;  // the one-shot fault of the next web answer

// The two items differ on purpose in form. The first has CDATA with character references inside
// it, so they survive XML parsing and need an HTML decode, plus content:encoded beside a shorter
// description and a media:thumbnail. The second has entity-escaped HTML in its description and its
// picture in an enclosure. The raw string ends at the first closing parenthesis followed by a
// quote, so the feed text must not contain that pair.
constexpr const char* kNews = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/" xmlns:media="http://search.yahoo.com/mrss/" xmlns:dc="http://purl.org/dc/elements/1.1/">
<channel>
<title>Grid News</title>
<link>http://127.0.0.1/news</link>
<item>
  <title><![CDATA[Server release notes &#8211; week 51]]></title>
  <link>https://example.com/news/release-51</link>
  <pubDate>Mon, 21 Dec 2026 17:00:00 +0000</pubDate>
  <dc:creator>Grid Team</dc:creator>
  <category>Releases</category><category>Simulators</category><category>Scripting</category><category>Viewers</category><category>Misc</category>
  <description>Short teaser</description>
  <content:encoded><![CDATA[<p>The simulators got a new release &#8217;this week&#8217;.</p><p>Regions restart on Tuesday&nbsp;&amp; Wednesday.</p>]]></content:encoded>
  <media:thumbnail url="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==" />
</item>
<item>
  <title>Holiday events &amp; the winter fair</title>
  <link>https://example.com/news/winter-fair</link>
  <pubDate>Sun, 20 Dec 2026 12:00:00 +0000</pubDate>
  <dc:creator>Events Team</dc:creator>
  <enclosure url="data:image/gif;base64,R0lGODlhAQABAIAAAAUEBAAAACwAAAAAAQABAAACAkQBADs=" type="image/gif" length="43" />
  <description>&lt;p&gt;The winter fair opens &#x2014; come along.&lt;/p&gt;&lt;p&gt;Second paragraph.&lt;/p&gt;</description>
</item>
</channel>
</rss>
)";

// The markup in the description is escaped once: XML parsing yields a paragraph whose strong
// element holds the word Resolved. There is no author, category or picture here.
constexpr const char* kStatus = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0">
<channel>
<title>Grid Status - Incident History</title>
<item>
  <title>Scheduled maintenance</title>
  <link>https://example.com/status/incidents/1</link>
  <pubDate>Tue, 22 Dec 2026 08:00:00 +0000</pubDate>
  <description>&lt;p&gt;&lt;strong&gt;Resolved&lt;/strong&gt; - Logins are back to normal.&lt;/p&gt;</description>
</item>
</channel>
</rss>
)";

// The self link stands before the alternate one, so a reader that takes the first link gets the
// wrong address. Unlike the RSS feeds, the date is in ISO form and the category sits in an
// attribute.
constexpr const char* kBlogs = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
<title>Second Life Bloggers</title>
<entry>
  <title type="html">A walk through the new mainland</title>
  <link rel="self" href="https://example.com/self/1"/>
  <link rel="alternate" href="https://example.com/blog/mainland-walk"/>
  <published>2026-12-19T10:00:00Z</published>
  <author><name>Blogging Resident</name></author>
  <category term="Travel"/>
  <summary type="html">&lt;div&gt;Pictures from a long walk.&lt;br /&gt;Worth the trip.&lt;/div&gt;</summary>
</entry>
</feed>
)";

// `picture`: the address of the place's full-size picture on the grid's own host, or none.
std::string destination(const std::string& name, const std::string& maturity, const std::string& slurl_json,
                        int population, const std::string& categories, const std::string& picture = {}) {
    // The fragment brings its own trailing comma, so the assets array stays valid JSON with or
    // without it; the thumbnail always follows.
    const std::string full = picture.empty() ? std::string() : R"({"type":"fullsize","data":")" + picture + R"("},)";
    // Nothing is escaped here. The name, maturity and picture land inside quotes and must hold no
    // quote or backslash, while slurl_json and categories are spliced in as they are and must
    // already be complete JSON values.
    return R"({"name":")" + name + R"(","description":"A place called )" + name + R"(.","maturity":")" + maturity +
           R"(","slurl":)" + slurl_json + R"(,"population":{"current":)" + std::to_string(population) +
           R"(},"assets":[)" + full +
           R"({"type":"thumbnail","data":"data:image/gif;base64,R0lGODlhAQABAIAAAAUEBAAAACwAAAAAAQABAAACAkQBADs="}],"categories":)" +
           categories + "}";
}

// The guide's pictures live on the grid's own host: the gardens' is there, the welcome point's
// is gone (404), as pictures of a real guide now and then are.
constexpr char kGardensPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x0c\x08\x02"
    "\x00\x00\x00\xe4\x85\xaa\xd6\x00\x00\x00\x15\x49\x44\x41\x54\x78\xda\x63\xb0\xe9\x89\x22\x09\x31\x8c\x6a"
    "\x18\xd5\x80\x1d\x01\x00\xc3\x63\xd9\x81\x7e\x16\xb9\xaa\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
// Serves both as a route in kRoutes and as the tail of the address in the guide, so the two cannot
// drift apart. It starts with a slash, so the host put before it must not end in one.
constexpr const char* kGardensPicture = "/destinations/pictures/gardens.png";
constexpr const char* kWelcomePicture = "/destinations/pictures/welcome-point.jpg";

// Builds one guide feed as a JSON array. Feeds differ in the category named after the feed, and
// the popular one also in its first place's name.
std::string destinations(const std::string& feed, const std::string& host) {
    const std::string own = R"({"simple_name":")" + feed + R"(","id":1,"order":99})";
    const std::string portal = R"({"simple_name":"portal_home","id":2,"order":98})";
    // The parent cases differ: this category names itself as parent, nature has none, and clubs
    // names a parent that no place lists as a category.
    const std::string music = R"({"simple_name":"live_music","id":10,"order":5,"parent_name":"live_music"})";
    const std::string nature = R"({"simple_name":"nature","id":11,"order":5})";
    const std::string clubs = R"({"simple_name":"clubs","id":12,"order":7,"parent_name":"night_life"})";
    std::string body = "[";
    body += destination(feed == "popular" ? "Popular Plaza" : "Test Region Gardens", "G",
                        R"("secondlife://Zoph%20Test%20Region/128/130/22")", 3, "[" + own + "," + nature + "]",
                        host + kGardensPicture) + ",";
    // The location is an object with coordinates here, a link string for the places before and
    // after, and an object with only a region name for the last one.
    body += destination("Moonlight Stage", "M", R"({"region_name":"Zoph Test Region","x":100,"y":90,"z":25})", 0,
                        "[" + music + "," + own + "]") + ",";
    body += destination("After Dark Club", "A", R"("secondlife://Zoph%20Test%20Region/40/40/21")", 12, "[" + clubs + "]") + ",";
    body += destination("Welcome Point", "G", R"({"sim_name":"Zoph Test Region"})", 1, "[" + own + "," + portal + "]",
                        host + kWelcomePicture);
    return body + "]";
}

// The length is counted in bytes from the string, so bodies with zero bytes, such as the picture,
// go out whole. The reason phrase is the same for every status.
std::string web_response(int status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The fault of this request (and clears it), or the normal answer.
std::string answer(const CapRequest& request, const std::string& type, const std::string& body) {
    std::string accept;
    // Only these two spellings of the header name match; without either, the printed value is
    // empty.
    for (const auto& [name, value] : request.headers)
        if (name == "Accept" || name == "accept") accept = value;
    std::printf("feeds request %s accept=%s\n", request.target.c_str(), accept.c_str());
    // Output to a pipe is buffered, so without the flush a test waiting for this line could miss
    // it.
    std::fflush(stdout);
    std::string fault;
    {
        std::lock_guard lock(g_mutex);
        // Reading and clearing in one step under the lock keeps two simultaneous requests from
        // both getting the fault.
        fault.swap(g_next);
    }
    if (fault == "slow") return {};  // held without an answer until the client gives up
    // 8 MiB plus 16 bytes of spaces, 8388624 in all, under a normal status and type.
    if (fault == "big") return web_response(200, type, std::string(8u * 1024u * 1024u + 16u, ' '));
    if (fault == "doctype")
        return web_response(200, type, "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x \"y\">]><rss><channel/></rss>");
    if (fault == "html") return web_response(200, "text/html", "<!doctype html><html><body><p>Not here</p></body></html>");
    if (fault == "garbage") return web_response(200, type, "this is not a feed");
    // The prefix is nine characters long, so "redirect /x" gives the location "/x".
    if (fault.starts_with("redirect ")) return "HTTP/1.1 302 Found\r\nLocation: " + fault.substr(9) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Must stay the last fault check: only the three digits that control let through remain, so
    // stoi cannot throw.
    if (!fault.empty()) return web_response(std::stoi(fault), "text/plain", "failed");
    return web_response(200, type, body);
}

std::string news(CapsService&, const CapRequest& r) { return answer(r, "application/rss+xml", kNews); }
std::string status_history(CapsService&, const CapRequest& r) { return answer(r, "application/rss+xml", kStatus); }
std::string blogs(CapsService&, const CapRequest& r) { return answer(r, "application/atom+xml", kBlogs); }
constexpr const char* kCalendar =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Events</title></head>"
    "<body><h1>Events this week</h1><ul><li>Tuesday: Mainland walk</li><li>Friday: Live music at the stage</li></ul></body></html>";
std::string calendar(CapsService&, const CapRequest& r) { return answer(r, "text/html; charset=utf-8", kCalendar); }
// The feed is a template argument because a route holds a plain handler with no room for a
// parameter.
template <const char* Feed>
std::string guide(CapsService& caps, const CapRequest& r) { return answer(r, "application/json", destinations(Feed, caps.url(""))); }
// Bypasses answer, so fetching a picture does not use up a fault meant for a feed.
std::string gardens_picture(CapsService&, const CapRequest&) {
    // The explicit length is needed because the image contains zero bytes; the subtraction drops
    // the literal's terminator.
    return web_response(200, "image/png", std::string(kGardensPng, sizeof kGardensPng - 1));
}

// Named arrays, since a string literal cannot be a template argument itself.
constexpr char kMobile[] = "mobile", kPopular[] = "popular", kNew[] = "new", kEditor[] = "editor", kEvents[] = "events";

// The client asks the reader service for this account's stream (a setting of the build).
#define ZOPH_GRID_BLOGS_PATH "/stream/user/" ZOPH_BLOG_READER_ACCOUNT "/tag/Second%20Life%20Bloggers"

constexpr CapRoute kRoutes[] = {
    {"", "/rss/1-blog-rss.xml", news},
    {"", "/history.rss", status_history},
    {"", ZOPH_GRID_BLOGS_PATH, blogs},
    {"", "/v2/destinations/mobile/", guide<kMobile>},
    {"", "/v2/destinations/popular/", guide<kPopular>},
    {"", "/v2/destinations/new/", guide<kNew>},
    {"", "/v2/destinations/editor/", guide<kEditor>},
    {"", "/v2/destinations/events/", guide<kEvents>},
    {"", kGardensPicture, gardens_picture},
    {"", "/calendar/embed", calendar},
};

// A rejected line returns false before g_next is touched, so a fault set earlier stays in place.
bool control(CapsService&, const std::string& line) {
    std::istringstream in(line);
    std::string word, mode, code;
    in >> word >> mode;
    if (mode == "status") {
        in >> code;
        // "503" passes, "50" and "5x3" do not; answer relies on this when it converts the text.
        if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos) return false;
        mode = code;
    } else if (mode == "redirect") {
        in >> code;
        if (code.empty()) return false;
        // Joined by exactly one space, the form answer matches. Extraction stops at white space,
        // so the location cannot contain a space or line break.
        mode += " " + code;
    } else if (mode != "slow" && mode != "big" && mode != "doctype" && mode != "html" && mode != "garbage") {
        return false;
    }
    std::lock_guard lock(g_mutex);
    g_next = mode;
    return true;
}

constexpr CapsControl kControls[] = {
    {"feeds", control,
     "feeds status NNN | slow | big | doctype | html | garbage | redirect LOCATION\n"
     "                                the next web answer (news, guide, calendar) fails or moves so"},
};

}  // namespace

// The slots are, in order, simulator messages, routes, simulator controls and capability controls;
// this part fills the second and the last.
GridPart feeds_part() { return {{}, kRoutes, {}, kControls}; }

}  // namespace zoph::grid
