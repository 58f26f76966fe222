#include "text_patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "codec/text.hpp"

namespace zoph {

namespace {

constexpr std::size_t kPatternCount = static_cast<std::size_t>(TextPattern::NumericEntity) + 1;
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

std::string build_text(TextPattern p) {
    const std::string simhost = regex_literal_host(ZOPH_SIMHOST_DOMAIN);
    const std::string maphost = regex_literal_host(ZOPH_MAP_WEB_HOST);
    const std::string shorthost = regex_literal_host(ZOPH_SHORT_LINK_HOST);
    switch (p) {
        case TextPattern::SimhostUrl: return R"((?i)^(https?)://simhost-(\d+)/([0-9a-f]+)\.)" + simhost + R"((:\d+)?(/.*)?$)";
        case TextPattern::SimhostPath: return R"((?i)^/([0-9a-f]+)\.)" + simhost + R"((:\d+)?(/cap/.*)$)";
        case TextPattern::SimhostName: return R"((?i)^simhost-\d+$)";
        case TextPattern::UrlScheme: return R"((?i)^[a-z][a-z0-9+.\-]*:)";
        case TextPattern::LlsdKeyUri: return R"((?i)<key>([^<]+)</key>\s*<(?:uri|string)>([^<]+)</(?:uri|string)>)";
        case TextPattern::LlsdKey: return R"((?i)<key>([^<]+)</key>\s*<(?:uri|string)>)";
        case TextPattern::MessagePath: return R"((?i)/(?:trusted-message|message)/([^/?]+))";
        case TextPattern::Email: return R"((?i)\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}\b)";
        case TextPattern::WebUrl: return R"((?i)https?://[^\s<>\]"]+)";
        case TextPattern::Slurl:
            return R"((?i)(?:secondlife://[^\s<>\]"]+|https?://(?:)" + maphost + "|" + shorthost + R"()/secondlife/[^\s<>\]"]+))";
        case TextPattern::BracketedLink: return R"((?i)\[\s*((?:secondlife://|https?://)[^\s\]]+)[ \t]+([^\]]*?)\s*\])";
        case TextPattern::CoordsY: return R"((?i)['"]y['"]\s*:\s*(-?\d+))";
        case TextPattern::CoordsX: return R"((?i)['"]x['"]\s*:\s*(-?\d+))";
        case TextPattern::CoordsError: return R"((?i)['"]error['"]\s*:\s*true)";
        case TextPattern::RegionVar: return R"((?i)var\s+region\s*=\s*['"]([^'"]*)['"])";
        case TextPattern::ImgSrc: return R"((?i)<img[^>]+src\s*=\s*["']([^"']+)["'])";
        case TextPattern::NumericEntity: return R"(&#(x?)([0-9A-Fa-f]++);)";
    }
    return {};
}

struct Compiled {
    std::once_flag once;
    std::string text;
    pcre2_code* code = nullptr;
};

std::array<Compiled, kPatternCount>& slots() {
    static std::array<Compiled, kPatternCount> s;
    return s;
}

Compiled& compiled(TextPattern p) {
    auto& slot = slots()[static_cast<std::size_t>(p)];
    std::call_once(slot.once, [&] {
        slot.text = build_text(p);
        int err = 0;
        PCRE2_SIZE off = 0;
        slot.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(slot.text.data()), slot.text.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
        if (!slot.code) {
            std::fprintf(stderr, "zoph-client: pattern %zu does not compile\n", static_cast<std::size_t>(p));
            std::abort();
        }
        pcre2_jit_compile(slot.code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
    });
    return slot;
}

// Per-thread scratch space, sized for the largest pattern.
struct Scratch {
    pcre2_match_data* data = pcre2_match_data_create(16, nullptr);
    pcre2_match_context* ctx = [] {
        auto* c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, kMatchLimit);
        pcre2_set_depth_limit(c, kDepthLimit);
        return c;
    }();
    ~Scratch() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(ctx);
    }
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// ---- patterns scanned in code ----
// A backtracking engine takes time quadratic (or worse) in the text for these three on hostile
// text (a bracket, a link and a long run of spaces without the closing bracket; a long run of
// address characters broken by dots without an "@"; many "<img" without a ">"), so they are
// scanned in one pass that gives the same matches as their pattern text. Letters are compared
// as ASCII.

bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_word(unsigned char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

bool ascii_iequals_at(std::string_view text, std::size_t i, std::string_view lower) {
    if (i > text.size() || text.size() - i < lower.size()) return false;
    for (std::size_t k = 0; k < lower.size(); ++k)
        if ((static_cast<unsigned char>(text[i + k]) | (ascii_letter(text[i + k]) ? 0x20 : 0)) != static_cast<unsigned char>(lower[k]))
            return false;
    return true;
}

// The length of the white-space character (\s) at i, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i) {
    if (std::size_t n = codec_text::unicode_space_length(text, i)) return n;
    return text.substr(i, 3) == "\xE1\xA0\x8E" ? 3 : 0;  // U+180E
}

// \w at a character boundary i (a letter, digit or "_" of any script), and just before it.
bool word_at(std::string_view text, std::size_t i) {
    if (i >= text.size()) return false;
    if (static_cast<unsigned char>(text[i]) < 0x80) return ascii_word(text[i]);
    static pcre2_code* const code = [] {
        int err = 0;
        PCRE2_SIZE off = 0;
        const std::string_view w = "\\w";
        auto* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(w.data()), w.size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ANCHORED, &err, &off, nullptr);
        if (!c) std::abort();
        return c;
    }();
    auto& s = scratch();
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), i, 0, s.data, s.ctx) > 0;
}

bool word_before(std::string_view text, std::size_t i) {
    if (i == 0) return false;
    std::size_t start = i - 1;
    while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    char32_t cp = 0;
    if (!codec_text::next_code_point(text, next, cp) || next != i) return false;
    return word_at(text, start);
}

// \[\s*((?:secondlife://|https?://)[^\s\]]+)[ \t]+([^\]]*?)\s*\]
bool scan_bracketed_link(std::string_view text, std::size_t offset, PatternMatch& out) {
    const std::size_t n = text.size();
    // The run of link characters last measured, [run_from, run_end): a bracket inside it ends its link there too.
    std::size_t run_from = n, run_end = n;
    for (std::size_t i = offset; (i = text.find('[', i)) != std::string_view::npos; ++i) {
        std::size_t j = i + 1;
        while (std::size_t k = space_at(text, j)) j += k;
        std::size_t scheme = 0;
        for (std::string_view s : {"secondlife://", "https://", "http://"})
            if (ascii_iequals_at(text, j, s)) {
                scheme = s.size();
                break;
            }
        if (scheme == 0) continue;
        const std::size_t from = j + scheme;
        if (from < run_from || from >= run_end) {
            run_from = run_end = from;
            while (run_end < n && text[run_end] != ']' && space_at(text, run_end) == 0) ++run_end;
        }
        const std::size_t url_end = run_end;
        if (url_end == from || url_end == n || (text[url_end] != ' ' && text[url_end] != '\t')) continue;
        std::size_t label = url_end;
        while (label < n && (text[label] == ' ' || text[label] == '\t')) ++label;
        const std::size_t close = text.find(']', label);
        // Every later bracket's label starts here or further on: none of them closes either.
        if (close == std::string_view::npos) return false;
        std::size_t label_end = close;
        for (bool again = true; again && label_end > label;) {
            again = false;
            for (std::size_t k = 1; k <= 3 && k <= label_end - label; ++k)
                if (space_at(text, label_end - k) == k) {
                    label_end -= k;
                    again = true;
                    break;
                }
        }
        out.start = i;
        out.end = close + 1;
        out.groups = {std::string(text.substr(j, url_end - j)), std::string(text.substr(label, label_end - label))};
        return true;
    }
    return false;
}

// \b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}\b, without case
bool scan_email(std::string_view text, std::size_t offset, PatternMatch& out) {
    auto local = [](unsigned char c) { return ascii_letter(c) || ascii_digit(c) || (c != 0 && std::strchr("._%+-", c)); };
    auto domain = [](unsigned char c) { return ascii_letter(c) || ascii_digit(c) || c == '.' || c == '-'; };
    const std::size_t n = text.size();
    for (std::size_t at = offset; (at = text.find('@', at)) != std::string_view::npos; ++at) {
        std::size_t s = at;
        while (s > offset && local(text[s - 1])) --s;
        // The address starts at the first word boundary of the run before the "@".
        std::size_t start = at;
        for (std::size_t q = s; q < at; ++q)
            if ((q == s ? word_before(text, q) : ascii_word(text[q - 1])) != ascii_word(text[q])) {
                start = q;
                break;
            }
        if (start == at) continue;
        std::size_t stop = at + 1;
        while (stop < n && domain(text[stop])) ++stop;
        // The last "." (with at least one character before it) followed by two letters or more
        // that end at a word boundary; right to left, as the run of letters after each is known.
        std::size_t letters_end = stop;
        for (std::size_t k = stop; k-- > at + 1;) {
            const unsigned char c = text[k];
            if (ascii_letter(c)) {
                if (k + 1 == stop || !ascii_letter(text[k + 1])) letters_end = k + 1;
                continue;
            }
            if (c != '.' || k < at + 2 || k + 1 == stop || !ascii_letter(text[k + 1])) continue;
            if (letters_end - (k + 1) >= 2 && !word_at(text, letters_end)) {
                out.start = start;
                out.end = letters_end;
                out.groups.clear();
                return true;
            }
        }
    }
    return false;
}

// <img[^>]+src\s*=\s*["']([^"']+)["'], without case
bool scan_img_src(std::string_view text, std::size_t offset, PatternMatch& out) {
    const std::size_t n = text.size();
    auto quote = [](char c) { return c == '"' || c == '\''; };
    std::size_t i = offset;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        if (!ascii_iequals_at(text, i, "<img")) {
            ++i;
            continue;
        }
        const std::size_t tag_end = std::min(text.find('>', i + 4), n);
        // The last "src" of the tag that is followed by a quoted value wins; a later "<img" in
        // the same tag has fewer to choose from, so none of them matches if this one does not.
        for (std::size_t c = tag_end >= i + 8 ? tag_end - 3 : i + 4; c >= i + 5; --c) {
            if (!ascii_iequals_at(text, c, "src")) continue;
            std::size_t j = c + 3;
            while (std::size_t k = space_at(text, j)) j += k;
            if (j >= n || text[j] != '=') continue;
            ++j;
            while (std::size_t k = space_at(text, j)) j += k;
            if (j >= n || !quote(text[j])) continue;
            const std::size_t value = j + 1;
            std::size_t end = value;
            while (end < n && !quote(text[end])) ++end;
            if (end == value || end == n) continue;
            out.start = i;
            out.end = end + 1;
            out.groups = {std::string(text.substr(value, end - value))};
            return true;
        }
        i = tag_end;
    }
    return false;
}

// Runs one match from `offset`; fills `out` and returns true on a match.
bool match_at(TextPattern p, std::string_view text, std::size_t offset, PatternMatch& out) {
    if (p == TextPattern::BracketedLink) return scan_bracketed_link(text, offset, out);
    if (p == TextPattern::Email) return scan_email(text, offset, out);
    if (p == TextPattern::ImgSrc) return scan_img_src(text, offset, out);
    auto& c = compiled(p);
    auto& s = scratch();
    int rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, s.data, s.ctx);
    if (rc <= 0) return false;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
    uint32_t groups = 0;
    pcre2_pattern_info(c.code, PCRE2_INFO_CAPTURECOUNT, &groups);
    out.start = ov[0];
    out.end = ov[1];
    out.groups.assign(groups, std::nullopt);
    for (uint32_t g = 1; g <= groups; ++g) {
        if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
            out.groups[g - 1] = std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    return true;
}

}  // namespace

std::string regex_literal_host(std::string_view host) {
    std::string out;
    for (char c : host) {
        if (c == '.') out += "\\.";
        else out += c;
    }
    return out;
}

const std::string& pattern_text(TextPattern p) { return compiled(p).text; }

bool pattern_test(TextPattern p, std::string_view text) {
    PatternMatch m;
    return match_at(p, text, 0, m);
}

std::optional<PatternMatch> pattern_first(TextPattern p, std::string_view text) {
    PatternMatch m;
    if (!match_at(p, text, 0, m)) return std::nullopt;
    return m;
}

std::vector<PatternMatch> pattern_all(TextPattern p, std::string_view text) {
    std::vector<PatternMatch> out;
    std::size_t offset = 0;
    while (offset <= text.size()) {
        PatternMatch m;
        if (!match_at(p, text, offset, m)) break;
        std::size_t next = m.end;
        if (m.end == m.start) {
            // Step over one whole UTF-8 character after an empty match.
            next = m.end + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        }
        out.push_back(std::move(m));
        offset = next;
    }
    return out;
}

}  // namespace zoph
