#include "urlmatch.hpp"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "codec/text.hpp"
#include "text_patterns.hpp"

namespace zoph {

namespace {

using codec_text::trim_unicode;

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool host_test(const std::string& url) {
    auto host = url_host(url);
    return host && is_trusted_host(*host);
}

const char* kind_name(LinkKind k) {
    switch (k) {
        case LinkKind::Slurl: return "slurl";
        case LinkKind::Http: return "http";
        case LinkKind::Email: return "email";
    }
    return "http";
}

// Pluses become spaces before the escapes are decoded, so an escaped plus survives: "Da+Isle%2B"
// gives "Da Isle+".
std::string percent_decode_plus(std::string_view piece) {
    std::string s(piece);
    std::replace(s.begin(), s.end(), '+', ' ');
    std::string bytes;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size();) {
        // An incomplete or malformed escape is copied as it stands, so "50%" stays "50%"; "%41"
        // gives 4 * 16 + 1 = 65, the letter A.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 3;
        } else {
            bytes.push_back(s[i]);
            ++i;
        }
    }
    // Read as UTF-8, each invalid sequence replaced by U+FFFD.
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        // Length 0 marks a byte that cannot lead a sequence: a continuation byte, 0xC0 and 0xC1
        // (overlong forms only), and those above 0xF4 (beyond U+10FFFF).
        std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        if (ok) {
            for (std::size_t k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) ok = false;
            if (ok && len == 3) {
                auto b1 = static_cast<unsigned char>(bytes[i + 1]);
                // The second byte settles two cases the lead byte leaves open: after 0xE0 a value
                // below 0xA0 is overlong, after 0xED one from 0xA0 up encodes a surrogate.
                if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0)) ok = false;
            }
            if (ok && len == 4) {
                auto b1 = static_cast<unsigned char>(bytes[i + 1]);
                if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90)) ok = false;
            }
        }
        if (ok) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte keeps the valid text behind a broken sequence: E2 82 41 gives
            // two replacement characters, then "A".
            ++i;
        }
    }
    return out;
}

std::optional<long long> decimal(std::string_view p) {
    if (p.empty()) return std::nullopt;
    std::string_view digits = p;
    bool neg = false;
    if (digits[0] == '+' || digits[0] == '-') {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars refuses a leading plus, so the text is rebuilt with only a minus kept. A number
    // too large for long long gives none.
    std::string text = (neg ? "-" : "") + std::string(digits);
    long long v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// The web forms may lie anywhere in the text, so a hit settles the kind of a link, not its trust;
// linkify still tests the host of such a link.
bool is_slurl_url(const std::string& url) {
    std::string lower = ascii_lower(url);
    return lower.rfind("secondlife://", 0) == 0 ||
           lower.find(ascii_lower(ZOPH_MAP_WEB_HOST) + "/secondlife/") != std::string::npos ||
           lower.find(ascii_lower(ZOPH_SHORT_LINK_HOST) + "/secondlife/") != std::string::npos;
}

}  // namespace

const std::vector<std::string>& trusted_domains() {
    static const std::vector<std::string> domains = [] {
        std::vector<std::string> out;
        std::stringstream in(ZOPH_TRUSTED_DOMAINS);
        std::string d;
        // Lower case is needed because is_trusted_host compares exactly. An empty entry would
        // match a host that ends in a dot, so it is dropped.
        while (std::getline(in, d, ','))
            if (!d.empty()) out.push_back(ascii_lower(d));
        return out;
    }();
    return domains;
}

std::optional<std::string> url_host(std::string_view url) {
    std::string_view rest = url;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
    if (auto p = rest.find_first_of("#/?\\"); p != std::string_view::npos) rest = rest.substr(0, p);
    if (auto p = rest.rfind('@'); p != std::string_view::npos) rest = rest.substr(p + 1);
    if (auto p = rest.find(':'); p != std::string_view::npos) rest = rest.substr(0, p);
    if (rest.empty()) return std::nullopt;
    return ascii_lower(rest);
}

bool is_trusted_host(std::string_view host) {
    for (const auto& d : trusted_domains()) {
        if (host == d) return true;
        if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
    }
    return false;
}

Json classify_url(std::string_view input) {
    const Json refused = {{"allowed", false}, {"trusted", false}, {"normalized", ""}};
    std::string_view text = trim_unicode(input);
    if (text.empty()) return refused;
    std::string normalized;
    if (text.find("://") != std::string_view::npos || text.rfind("mailto:", 0) == 0) {
        normalized = text;
    } else {
        auto colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            normalized = "https://" + std::string(text);
        } else if (std::all_of(text.begin(), text.begin() + colon, is_scheme_char)) {
            normalized = text;
        } else {
            normalized = "https://" + std::string(text);
        }
    }
    std::string scheme = ascii_lower(normalized.substr(0, normalized.find(':') + 1));
    static const char* allowed[] = {"http:", "https:", "mailto:", "secondlife:", "x-secondlife:"};
    if (std::none_of(std::begin(allowed), std::end(allowed), [&](const char* a) { return scheme == a; })) return refused;
    bool trusted = ascii_lower(normalized).rfind("secondlife://", 0) == 0 || host_test(normalized);
    return {{"allowed", true}, {"trusted", trusted}, {"normalized", normalized}};
}

std::string trim_link_end(std::string_view url) {
    std::string s(url);
    while (!s.empty()) {
        char c = s.back();
        if (std::string_view("!\"',.:;>?]").find(c) != std::string_view::npos) {
            s.pop_back();
        } else if (c == ')' && s.find('(') == std::string::npos) {
            s.pop_back();
        } else {
            break;
        }
    }
    return s;
}

std::string slurl_label(std::string_view url) {
    std::string lower = ascii_lower(url);
    std::string path;
    if (lower.rfind("secondlife://", 0) == 0) {
        std::string rest_lower = lower.substr(13);
        // Links under "app" name no region, so the whole URL serves as the label.
        if (rest_lower.rfind("/app/", 0) == 0 || rest_lower.rfind("app/", 0) == 0) return std::string(url);
        path = std::string(url.substr(13));
    } else {
        auto p = lower.find("/secondlife/");
        if (p == std::string::npos) return std::string(url);
        path = std::string(url.substr(p + 12));
    }
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
        auto slash = path.find('/', from);
        pieces.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    std::string region = percent_decode_plus(pieces[0]);
    std::vector<long long> coords;
    // At most three pieces after the region are read, and those that are not numbers are left out:
    // "Isle/128/64/" ends in an empty piece and gives "Isle (128, 64)".
    for (std::size_t i = 1; i < pieces.size() && i <= 3; ++i)
        if (auto v = decimal(pieces[i])) coords.push_back(*v);
    if (coords.size() == 3)
        return region + " (" + std::to_string(coords[0]) + ", " + std::to_string(coords[1]) + ", " + std::to_string(coords[2]) + ")";
    if (coords.size() == 2) return region + " (" + std::to_string(coords[0]) + ", " + std::to_string(coords[1]) + ")";
    return region;
}

Json linkify(std::string_view text) {
    std::vector<LinkMatch> found;
    for (const auto& m : pattern_all(TextPattern::BracketedLink, text)) {
        LinkMatch r;
        r.start = m.start;
        r.end = m.end;
        // Only the URL is trimmed; the range stays the whole match, so the brackets leave the text
        // together with the link.
        r.url = trim_link_end(m.group(1));
        std::string label(trim_unicode(m.group(2)));
        if (!label.empty()) r.label = label;
        r.kind = is_slurl_url(r.url) ? LinkKind::Slurl : LinkKind::Http;
        r.bracketed = true;
        r.priority = 0;
        found.push_back(std::move(r));
    }
    auto plain_pass = [&](TextPattern p, LinkKind kind, unsigned priority) {
        for (const auto& m : pattern_all(p, text)) {
            LinkMatch r;
            r.start = m.start;
            r.url = trim_link_end(text.substr(m.start, m.end - m.start));
            // The end follows the trimmed URL, so punctuation cut from it returns as plain text. A
            // URL trimmed to nothing ends where it starts, and the walk below skips it.
            r.end = r.start + r.url.size();
            r.kind = kind;
            r.priority = priority;
            found.push_back(std::move(r));
        }
    };
    // A map link can match both patterns at the same start; the lower priority number sorts first
    // and makes it a location link.
    plain_pass(TextPattern::Slurl, LinkKind::Slurl, 1);
    plain_pass(TextPattern::WebUrl, LinkKind::Http, 2);
    for (const auto& m : pattern_all(TextPattern::Email, text)) {
        LinkMatch r;
        r.start = m.start;
        r.end = m.end;
        std::string address(text.substr(m.start, m.end - m.start));
        r.url = "mailto:" + address;
        r.label = address;
        r.kind = LinkKind::Email;
        r.priority = 3;
        found.push_back(std::move(r));
    }
    std::stable_sort(found.begin(), found.end(), [](const LinkMatch& a, const LinkMatch& b) {
        return a.start != b.start ? a.start < b.start : a.priority < b.priority;
    });

    Json segments = Json::array();
    std::size_t cursor = 0;
    for (const auto& r : found) {
        // The cursor is the end of the text already given out. After a bracketed link over 0 to
        // 30, the web match inside it at 1 starts before the cursor and is dropped.
        if (r.start < cursor || r.end <= r.start) continue;
        if (r.start > cursor) segments.push_back({{"type", "text"}, {"text", std::string(text.substr(cursor, r.start - cursor))}});
        bool trusted = false;
        // An e-mail link takes neither branch and stays untrusted.
        if (r.kind == LinkKind::Slurl) trusted = ascii_lower(r.url).rfind("secondlife://", 0) == 0 || host_test(r.url);
        else if (r.kind == LinkKind::Http) trusted = host_test(r.url);
        std::string label = r.label ? *r.label : r.kind == LinkKind::Slurl ? slurl_label(r.url) : r.url;
        segments.push_back({{"type", "link"},
                            {"url", r.url},
                            {"label", label},
                            {"trusted", trusted},
                            {"kind", kind_name(r.kind)},
                            {"bracketed", r.bracketed}});
        cursor = r.end;
    }
    if (cursor < text.size()) segments.push_back({{"type", "text"}, {"text", std::string(text.substr(cursor))}});
    return {{"segments", segments}};
}

}  // namespace zoph
