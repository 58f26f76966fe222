/*
 * Turns RSS and Atom documents into plain-text JSON items, filters destination lists by maturity,
 * and builds and fetches the addresses both come from. parse_feed repairs the bytes, lets pugixml
 * read them, refuses documents with a doctype or unbound prefixes, then collects item elements and
 * reduces each to strings through the small XML and text helpers. Text is handled as code points
 * wherever white space or length matters. The only shared state is the login origin, behind a
 * mutex, and the atomic time limit; the address builders read the origin on each call, so a new
 * login takes effect at once.
 */
#include "bridge/feeds/feeds.hpp"

#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <mutex>

#include "bridge/http/guard.hpp"
#include "bridge/http/http.hpp"
#include "bridge/session/session_prefs.hpp"
#include "codec/text.hpp"
#include "options.hpp"
#include "text_patterns.hpp"


namespace zoph {

namespace {

// ---- UTF-8 and white space ----

std::u32string decode_utf8(std::string_view s) {
    // Invalid input never fails: each byte that cannot start or complete a sequence yields one
    // U+FFFD.
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four.
        // A stray continuation byte gets 0 and is treated as invalid.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // The length is checked before the continuation bytes are read, so a sequence cut off at
        // the end of the input does not read past it.
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Only one byte is skipped, so a valid character right after a broken lead byte survives:
        // E2 28 A1 gives U+FFFD, "(", U+FFFD.
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) codec_text::append_utf8(out, c);
    return out;
}

// The White_Space property.
bool is_space(char32_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Collapses each run of white space to one space. A space is only written when another character
// follows, and only after earlier output, so both ends come out trimmed.
std::u32string join_words(std::u32string_view s) {
    std::u32string out;
    bool pending = false;
    for (char32_t c : s) {
        if (is_space(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(U' ');
        pending = false;
        out.push_back(c);
    }
    return out;
}

std::string trim(std::string_view s) {
    std::u32string u = decode_utf8(s);
    std::size_t b = 0, e = u.size();
    while (b < e && is_space(u[b])) ++b;
    while (e > b && is_space(u[e - 1])) --e;
    return encode_utf8(std::u32string_view(u).substr(b, e - b));
}

// One pass from left to right; inserted text is not searched again. The search text must not be
// empty, or the position would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    // A hit moves pos beyond 0, so 0 means nothing was found and the string stays untouched.
    if (pos == 0) return;
    out.append(s, pos);
    s = std::move(out);
}

// ---- XML ----

std::string_view local_name(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Pre-order walk without recursion (documents may nest deeply).
template <class Enter, class Leave>
void walk_elements(pugi::xml_node root, Enter enter, Leave leave) {
    // The enter callback runs before an element's children and leave after them, both with the
    // depth below root, which is 0.
    pugi::xml_node n = root;
    std::size_t depth = 0;
    auto first_element = [](pugi::xml_node x) {
        while (x && x.type() != pugi::node_element) x = x.next_sibling();
        return x;
    };
    while (n) {
        // A false from enter ends the whole walk at once, with no leave calls for the elements
        // still open.
        if (!enter(n, depth)) return;
        if (pugi::xml_node c = first_element(n.first_child())) {
            n = c;
            ++depth;
            continue;
        }
        // With no child to descend into, climb until some ancestor has a next sibling, calling
        // leave for each element finished. Stopping at depth 0 keeps the walk from reaching root's
        // own siblings.
        for (;;) {
            leave(depth);
            if (depth == 0) return;
            if (pugi::xml_node s = first_element(n.next_sibling())) {
                n = s;
                break;
            }
            n = n.parent();
            --depth;
        }
    }
}

// pugixml reads prefixes as part of the name; a document whose prefixes no declaration in scope
// binds is not a namespace-well-formed document, so we refuse it.
std::optional<std::string> unbound_prefix(pugi::xml_node root) {
    // Used as a stack: enter pushes an element's declarations and leave pops those made at its
    // depth or deeper, so a prefix is visible only inside the element that declares it.
    std::vector<std::pair<std::string, std::size_t>> scope;  // prefix, depth of its declaration
    std::optional<std::string> problem;
    auto bound = [&](std::string_view prefix) {
        // The xml prefix is bound by the XML namespace standard without a declaration.
        if (prefix == "xml") return true;
        for (const auto& p : scope)
            if (p.first == prefix) return true;
        return false;
    };
    auto check = [&](std::string_view name, bool attribute) -> bool {
        auto colon = name.find(':');
        if (colon == std::string_view::npos) return true;
        std::string_view prefix = name.substr(0, colon);
        if (attribute && prefix == "xmlns") return true;
        // Refuses names such as ":a", "a:" and "a:b:c".
        if (prefix.empty() || name.find(':', colon + 1) != std::string_view::npos || colon + 1 == name.size()) {
            problem = "malformed qualified name \"" + std::string(name) + "\"";
            return false;
        }
        if (!bound(prefix)) {
            problem = "unbound namespace prefix \"" + std::string(prefix) + "\"";
            return false;
        }
        return true;
    };
    walk_elements(
        root,
        [&](pugi::xml_node n, std::size_t depth) {
            // Declarations are gathered before any name is checked, because an element may use a
            // prefix it declares itself, whatever the order of its attributes.
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                std::string_view an(a.name());
                if (an.rfind("xmlns:", 0) == 0) scope.emplace_back(std::string(an.substr(6)), depth);
            }
            if (!check(n.name(), false)) return false;
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                if (!check(a.name(), true)) return false;
            return true;
        },
        [&](std::size_t depth) {
            while (!scope.empty() && scope.back().second >= depth) scope.pop_back();
        });
    return problem;
}

// Prefixes are ignored, so "dc:creator" is found as "creator". Without a match the result is a
// null node, on which pugixml calls are harmless, so callers can chain lookups.
pugi::xml_node first_child_named(const pugi::xml_node& element, std::string_view local) {
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
    return {};
}

bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// The text of the element's leading run of text and CDATA nodes.
std::string leading_text(const pugi::xml_node& e) {
    // Stops at the first node of another kind. Comments are kept in the tree by parse_feed, so
    // "a<!-- x -->b" gives only "a".
    std::string out;
    for (pugi::xml_node c = e.first_child(); c && is_text(c); c = c.next_sibling()) out += c.value();
    return out;
}

// The order of the names is the order of preference, whatever the order in the document.
std::string first_nonempty(const pugi::xml_node& item, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        std::string t = child_text(item, name);
        if (!t.empty()) return t;
    }
    return {};
}

// A missing attribute reads as an empty string and so does not count as an image.
bool is_image_type(const pugi::xml_attribute& type) { return std::string_view(type.value()).substr(0, 5) == "image"; }

// Handles both link styles: RSS puts the address in the element's text, Atom in href. The first
// link with text, or with an href whose rel is absent or "alternate", wins.
std::string item_link(const pugi::xml_node& item) {
    std::string fallback;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c.name()) != "link") continue;
        std::string text = is_text(c.first_child()) ? trim(leading_text(c)) : std::string();
        if (!text.empty()) return text;
        pugi::xml_attribute href = c.attribute("href");
        if (!href) continue;
        pugi::xml_attribute rel = c.attribute("rel");
        if (!rel || std::string_view(rel.value()) == "alternate") return href.value();
        // Keeps the first link of another relation, such as "self", in case no better one follows.
        if (fallback.empty()) fallback = href.value();
    }
    return fallback;
}

// Looks at direct children in document order, so an enclosure placed before a thumbnail wins. Only
// when none fits is the HTML body searched for an image.
std::string item_image(const pugi::xml_node& item, std::string_view body) {
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view name = local_name(c.name());
        pugi::xml_attribute url = c.attribute("url");
        pugi::xml_attribute type = c.attribute("type");
        if (name == "thumbnail" && url) return url.value();
        // A content element without a type is accepted as an image, while an enclosure must name
        // an image type, since enclosures also carry audio and other files.
        if (name == "content" && url && (!type || is_image_type(type))) return url.value();
        if (name == "enclosure" && type && is_image_type(type) && url) return url.value();
    }
    // The address was cut from HTML source, where "&" is usually written as "&amp;", so entities
    // are decoded.
    if (auto m = pattern_first(TextPattern::ImgSrc, body)) return decode_html_entities(m->group(1));
    return {};
}

// Each element is tried first as plain text and then through a nested name, the Atom form. An
// author holding only a name element has no leading text, so the second attempt finds it.
std::string item_author(const pugi::xml_node& item) {
    std::string a = child_text(item, "creator");
    if (a.empty()) a = child_text(first_child_named(item, "creator"), "name");
    if (a.empty()) a = child_text(item, "author");
    if (a.empty()) a = child_text(first_child_named(item, "author"), "name");
    return a;
}

bool block_tag(std::string_view word) {
    static constexpr std::string_view kBlocks[] = {"p",  "br", "li", "tr", "h1", "h2",  "h3",    "h4",      "h5",
                                                   "h6", "ul", "ol", "hr", "div", "table", "section", "article",
                                                   "blockquote"};
    for (auto b : kBlocks)
        if (b == word) return true;
    return false;
}

// The buffer is what stood between "<" and ">". Leading slashes are skipped so that closing tags
// break lines too, and attributes are cut off: "/DIV" is tested as "div", and "p class=x" as "p".
bool tag_breaks_line(std::string_view buffer) {
    std::size_t i = 0;
    while (i < buffer.size() && buffer[i] == '/') ++i;
    std::string t = ascii_lower(trim(buffer.substr(i)));
    std::size_t end = 0;
    while (end < t.size() && !is_space(static_cast<unsigned char>(t[end]))) ++end;
    return block_tag(std::string_view(t).substr(0, end));
}

// A non-empty x selects hexadecimal: "41" with x is 65, without it 41.
std::optional<char32_t> numeric_reference(const std::string& x, const std::string& digits) {
    const int base = x.empty() ? 10 : 16;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) return std::nullopt;
        v = v * base + static_cast<std::uint64_t>(d);
        // Leaving here keeps a long run of digits from wrapping the 64-bit value round to a valid
        // character.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // Surrogates and values above 0x10FFFF are not characters and have no UTF-8 form.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
}

}  // namespace

// ---- the items ----

std::string normalize_feed_name(std::string_view name) { return ascii_lower(trim(name)); }

// Considers the first child of that name only. A null element, a missing child and a child that
// starts with something other than text all give an empty string.
std::string child_text(const pugi::xml_node& element, std::string_view local) {
    if (!element) return {};
    pugi::xml_node c = first_child_named(element, local);
    if (!c || !is_text(c.first_child())) return {};
    return trim(leading_text(c));
}

// Categories that keep their value in an attribute, as Atom does with term, have no text and are
// skipped. Duplicates are kept.
std::vector<std::string> category_texts(const pugi::xml_node& element) {
    std::vector<std::string> out;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c.name()) != "category" || !is_text(c.first_child())) continue;
        std::string t = trim(leading_text(c));
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// Numeric references are decoded before the table runs, so a curly quote written as "&#8217;"
// still ends up as a plain apostrophe.
std::string decode_html_entities(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (const PatternMatch& m : pattern_all(TextPattern::NumericEntity, text)) {
        out.append(text.substr(pos, m.start - pos));
        // A reference that names no valid character is dropped from the text.
        if (auto cp = numeric_reference(m.group(1), m.group(2))) codec_text::append_utf8(out, *cp);
        pos = m.end;
    }
    out.append(text.substr(pos));
    // The order of the rows matters: "&amp;" comes before "&lt;" and the others, so the doubly
    // escaped "&amp;lt;" first becomes "&lt;" and then "<".
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"},
        {"\u2013", "-"}, {"\u2014", "-"}, {"\u2018", "'"}, {"\u2019", "'"}, {"\u201C", "\""}, {"\u201D", "\""},
        {"\u2026", "..."}};
    for (const auto& [from, to] : kNamed) replace_all(out, from, to);
    return out;
}

// Tags are removed before entities are decoded; in the other order an escaped "&lt;b&gt;" meant as
// visible text would be stripped as a tag.
std::string html_to_text(std::string_view body) {
    std::string stripped;
    std::string tag;
    bool in_tag = false;
    for (char c : body) {
        // A "<" starts the tag buffer afresh, even inside a tag, and text after one that is never
        // closed is left out.
        if (c == '<') {
            tag.clear();
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
            if (tag_breaks_line(tag)) stripped.push_back('\n');
        } else if (in_tag) {
            tag.push_back(c);
        } else {
            stripped.push_back(c);
        }
    }
    std::u32string decoded = decode_utf8(decode_html_entities(stripped));
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    // A line without words becomes one empty line, but not at the start or after another empty
    // one. "<p>A</p><p>B</p>" is stripped to "\nA\n\nB\n" and ends as "A", an empty line and "B";
    // trailing empty lines are removed below.
    for (;;) {
        std::size_t lf = decoded.find(U'\n', start);
        std::u32string_view line = std::u32string_view(decoded).substr(start, lf == std::u32string::npos ? std::u32string::npos : lf - start);
        std::u32string words = join_words(line);
        if (!words.empty()) lines.push_back(std::move(words));
        else if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        if (lf == std::u32string::npos) break;
        start = lf + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += encode_utf8(lines[i]);
    }
    return out;
}

// Lengths are counted in code points, so a multi-byte character is never split.
std::string feed_summary(std::string_view text) {
    std::u32string words = join_words(decode_utf8(text));
    if (words.size() <= 260) return encode_utf8(words);
    std::u32string cut = words.substr(0, 260);
    // Cuts back to the last space to avoid ending in the middle of a word; a single word longer
    // than 260 characters has no space and is cut at 260.
    if (auto space = cut.rfind(U' '); space != std::u32string::npos) cut.resize(space);
    while (!cut.empty() && is_space(cut.back())) cut.pop_back();
    return encode_utf8(cut) + "...";
}

namespace {

// Every text of an item as valid UTF-8: character references the XML reader wrote out as
// surrogates become U+FFFD (the document's own bytes are repaired before it is read).
void repair_texts(Json& value) {
    if (value.is_string()) value = lossy_utf8(value.get_ref<const std::string&>());
    else if (value.is_array() || value.is_object())
        for (auto& v : value) repair_texts(v);
}

}  // namespace

// Checks run from the whole document down to its names, and any failure refuses the feed; an
// accepted document without usable items gives an empty array.
Outcome<Json> parse_feed(std::string_view raw) {
    // The repaired copy is what gets parsed, so the offset in an error message refers to it, not
    // to the raw bytes.
    const std::string document = lossy_utf8(raw);
    pugi::xml_document doc;
    // parse_doctype puts the declaration in the tree; without it pugixml would skip it silently
    // and the check below would find nothing.
    const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;
    pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
    if (!parsed) return Outcome<Json>::fail("feed parse failed: " + std::string(parsed.description()) + " at offset " +
                                            std::to_string(parsed.offset));
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype) return Outcome<Json>::fail("feed parse failed: a document type declaration is not accepted");
    pugi::xml_node root = doc.document_element();
    if (!root) return Outcome<Json>::fail("feed parse failed: no root element");
    // Prefixes are verified here because all later lookups go by local name alone.
    if (auto problem = unbound_prefix(root)) return Outcome<Json>::fail("feed parse failed: " + *problem);

    std::vector<pugi::xml_node> candidates;
    walk_elements(
        root,
        [&](pugi::xml_node n, std::size_t) {
            std::string_view name = local_name(n.name());
            if (name == "item" || name == "entry") candidates.push_back(n);
            // Stops the walk at the limit. Candidates are counted before empty ones are dropped,
            // so 40 candidates can give fewer than 40 items.
            return candidates.size() < kMaxFeedItems;
        },
        [](std::size_t) {});

    Json items = Json::array();
    for (const pugi::xml_node& item : candidates) {
        // Full bodies come before short descriptions, so the summary is cut from the longest form
        // the feed is likely to offer.
        std::string body = first_nonempty(item, {"encoded", "content", "description", "summary"});
        std::string text = html_to_text(body);
        std::string title = decode_html_entities(child_text(item, "title"));
        // An entry with neither title nor text has nothing to show, even if it has a link.
        if (title.empty() && text.empty()) continue;
        Json categories = Json::array();
        for (auto& c : category_texts(item)) categories.push_back(std::move(c));
        // The image lookup gets the HTML body, not the text, because html_to_text has already
        // removed the img tags there.
        items.push_back(Json{{"title", title},
                             {"link", item_link(item)},
                             {"published", first_nonempty(item, {"pubDate", "published", "updated", "date"})},
                             {"author", item_author(item)},
                             {"categories", std::move(categories)},
                             {"summary", feed_summary(text)},
                             {"text", text},
                             {"image", item_image(item, body)}});
    }
    repair_texts(items);
    return Outcome<Json>::ok(std::move(items));
}

// ---- the destination guide ----

bool is_destination_feed(std::string_view f) {
    return f == "mobile" || f == "popular" || f == "new" || f == "editor" || f == "events";
}

// The maturity filter works on arrays; an object is passed on whole as the items.
Json destinations_answer(const std::string& feed, std::string_view body, std::uint8_t max_level) {
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value
    // and ends in the error answer.
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded() || !(value.is_array() || value.is_object())) return Json{{"error", "invalid destinations response"}};
    Json answer{{"ok", true}, {"feed", feed}};
    if (value.is_object()) {
        answer["items"] = std::move(value);
        return answer;
    }
    Json kept = Json::array();
    std::size_t hidden = 0;
    for (auto& item : value) {
        if (item.is_object()) {
            auto m = item.find("maturity");
            if (m != item.end() && m->is_string()) {
                // Only a recognised level above the maximum hides a place; one with a missing or
                // unknown maturity is kept. With max_level 1, a place of level 2 is hidden and one
                // of level 1 stays.
                auto level = parse_maturity_level(m->get_ref<const std::string&>());
                if (level && *level > max_level) {
                    ++hidden;
                    continue;
                }
            }
        }
        kept.push_back(std::move(item));
    }
    answer["items"] = std::move(kept);
    // The count and the note appear only when something was filtered out.
    if (hidden > 0) {
        answer["hidden"] = hidden;
        if (max_level == 0) answer["note"] = "Moderate and Adult-rated destinations are hidden (Preferences › General).";
        else if (max_level == 1) answer["note"] = "Adult-rated destinations are hidden (Preferences › General).";
    }
    return answer;
}

// ---- where the services are ----

namespace {

// Guards g_login_origin, which a login may replace while an address is being built; readers take a
// copy through login_origin and hold the lock no longer than that.
std::mutex g_origin_mutex;
std::string g_login_origin;  // empty: the configured hosts
std::atomic<long> g_timeout_ms{25000};

std::string login_origin() {
    std::lock_guard lock(g_origin_mutex);
    return g_login_origin;
}

// No name is resolved: "localhost" is not an address literal and gives false. The brackets of an
// IPv6 host such as "[::1]" are removed because make_address does not take them.
bool loopback_or_private_literal(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(host, ec);
    return !ec && (a.is_loopback() || is_private_address(a));
}

// https anywhere; plain http only to this machine or a private literal, and only when the
// command line allows private hosts (the local test grid).
std::optional<std::string> refuse_url(const std::string& url) {
    // The result is the refusal text, and nullopt means the address may be fetched.
    auto p = parse_url(url);
    if (!p || p->host.empty()) return "invalid address";
    if (p->scheme == "https") return std::nullopt;
    if (p->scheme == "http" && allow_private_hosts() && loopback_or_private_literal(p->host)) return std::nullopt;
    return "only https addresses are fetched";
}

}  // namespace

// The main and beta grids, and a login address that cannot be used, leave the origin empty, which
// also clears the one from an earlier login.
void set_feed_origin_from_login(std::string_view login_url, std::string_view grid) {
    std::string origin;
    if (grid != "agni" && grid != "aditi") {
        if (auto p = parse_url(login_url); p && !p->host.empty() && (p->scheme == "https" || p->scheme == "http")) {
            origin = p->scheme + "://" + p->host;
            // An explicit port is part of the origin; the path of the login address is dropped.
            if (p->port) origin += ":" + std::to_string(*p->port);
        }
    }
    std::lock_guard lock(g_origin_mutex);
    g_login_origin = std::move(origin);
}

std::string feed_url(std::string_view f) {
    const std::string grid = login_origin();
    // Only the origin is swapped after a login through a login URL; the path stays the same.
    auto at = [&](std::string_view configured, std::string_view path) {
        return (grid.empty() ? std::string(configured) : grid) + std::string(path);
    };
    if (f == "zavora-news") return at(ZOPH_NEWS_FEED_ORIGIN, "/rss/1-blog-rss.xml");
    if (f == "grid-status") return at(ZOPH_STATUS_FEED_ORIGIN, "/history.rss");
    if (f == "blogs")
        return at(ZOPH_BLOG_READER_ORIGIN, "/stream/user/" ZOPH_BLOG_READER_ACCOUNT "/tag/Second%20Life%20Bloggers");
    return {};
}

// The name goes into the path as it stands, so it should be one that is_destination_feed accepts.
std::string destinations_url(std::string_view f) {
    const std::string grid = login_origin();
    return (grid.empty() ? std::string(ZOPH_WEB_API_ORIGIN) : grid) + "/v2/destinations/" + std::string(f) + "/";
}

std::string events_calendar_url(std::string_view grid) {
    if (auto named = events_calendar_setting(); !named.empty()) return named;
    return grid.empty() || grid == "agni" ? std::string(ZOPH_EVENTS_CALENDAR_URL) : std::string();
}

// Affects fetches started later; a running one has already copied its limit.
void set_feed_timeout_for_tests(std::chrono::milliseconds limit) { g_timeout_ms = static_cast<long>(limit.count()); }

// The core's guarded client does the fetch: the address guard and a pin on the first URL and on
// every redirect, no redirect from https to http, and one text for a server that cannot be reached.
// One co_return only: GCC 12 mis-destroys the temporaries of early co_returns in coroutines.
boost::asio::awaitable<Outcome<WebText>> fetch_web_text(std::string url, std::string accept, std::string user_agent) {
    using R = Outcome<WebText>;
    // Holds the outcome of every branch so that the coroutine can end in its single co_return; a
    // refused address fills it and skips the request.
    std::optional<R> result;
    if (auto refusal = refuse_url(url)) result = R::fail(*refusal);
    if (!result) {
        HttpRequest req;
        req.method = "GET";
        req.url = std::move(url);
        req.accept = std::move(accept);
        req.user_agent = std::move(user_agent);
        req.timeout = std::chrono::milliseconds(g_timeout_ms.load());
        req.max_body = kMaxFeedBytes;
        req.block_private_targets = true;
        req.opaque_transport_errors = true;
        auto outcome = co_await execute_http_request(std::move(req));
        // The HTTP status is handed on without being judged, so callers must check it before using
        // the body.
        if (outcome) result = R::ok(WebText{outcome->status, std::move(outcome->body)});
        else if (std::string_view(outcome.error).starts_with(kResponseTooLarge))
            result = R::fail("the answer is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
        else result = R::fail(outcome.error);
    }
    co_return std::move(*result);
}

}  // namespace zoph
