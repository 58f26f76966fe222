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
    pcre2_code* code = nullptr;      // for any text
    pcre2_code* stretch = nullptr;   // for well-formed UTF-8 text only, matched without checking it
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
        slot.stretch = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(slot.text.data()), slot.text.size(),
                                     PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
        if (!slot.code || !slot.stretch) {
            std::fprintf(stderr, "zoph-client: pattern %zu does not compile\n", static_cast<std::size_t>(p));
            std::abort();
        }
        // Each falls back to the interpreter when the compiler to machine code is unavailable.
        pcre2_jit_compile(slot.code, PCRE2_JIT_COMPLETE);
        pcre2_jit_compile(slot.stretch, PCRE2_JIT_COMPLETE);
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

// The length of the well-formed UTF-8 character at i, 0 for a sequence that is not one (which the
// patterns never match, so no match reaches across it).
std::size_t char_at(std::string_view text, std::size_t i) {
    auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned c = b(0);
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
    if (i >= text.size()) return 0;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// The first position from i on that is `stop` or where no well-formed character starts.
std::size_t valid_until(std::string_view text, std::size_t i, char stop) {
    while (i < text.size() && text[i] != stop)
        if (std::size_t n = char_at(text, i)) i += n;
        else break;
    return i;
}

// The length of the white-space character (\s) at i, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i) {
    if (std::size_t n = codec_text::unicode_space_length(text, i)) return n;
    return text.substr(i, 3) == "\xE1\xA0\x8E" ? 3 : 0;  // U+180E
}

// \w at a character boundary i (a letter, digit or "_" of any script), and just before it. The
// engine is given that one character alone, so that each test costs the same on any text.
bool word_at(std::string_view text, std::size_t i) {
    const std::size_t n = char_at(text, i);
    if (n == 0) return false;
    if (n == 1) return ascii_word(text[i]);
    static pcre2_code* const code = [] {
        int err = 0;
        PCRE2_SIZE off = 0;
        const std::string_view w = "\\w";
        auto* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(w.data()), w.size(), PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &err,
                                &off, nullptr);
        if (!c) std::abort();
        pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
        return c;
    }();
    auto& s = scratch();
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data() + i), n, 0, PCRE2_NO_UTF_CHECK, s.data, s.ctx) > 0;
}

bool word_before(std::string_view text, std::size_t i) {
    for (std::size_t k = 1; k <= 4 && k <= i; ++k)
        if (char_at(text, i - k) == k) return word_at(text, i - k);
    return false;
}

// \[\s*((?:secondlife://|https?://)[^\s\]]+)[ \t]+([^\]]*?)\s*\]
bool scan_bracketed_link(std::string_view text, std::size_t offset, PatternMatch& out) {
    const std::size_t n = text.size();
    // The run of link characters last measured, [run_from, run_end): a bracket inside it ends its link there too.
    std::size_t run_from = n, run_end = n;
    // Where the label last looked at, from label_from on, closes and stops being text: a later
    // label starting inside that stretch ends at the same places.
    std::size_t label_from = n, close = n, bad = n;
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
            while (run_end < n && text[run_end] != ']' && space_at(text, run_end) == 0)
                if (std::size_t k = char_at(text, run_end)) run_end += k;
                else break;
        }
        const std::size_t url_end = run_end;
        if (url_end == from || url_end == n || (text[url_end] != ' ' && text[url_end] != '\t')) continue;
        std::size_t label = url_end;
        while (label < n && (text[label] == ' ' || text[label] == '\t')) ++label;
        if (label < label_from || label > bad) {
            label_from = label;
            close = std::min(text.find(']', label), n);
            bad = valid_until(text, label, ']');
        }
        // Every later bracket's label starts here or further on: none of them closes either.
        if (close == n) return false;
        // Nor does one before a sequence that is no character: the next chance lies after it.
        if (bad < close) {
            i = bad;
            continue;
        }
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
        const std::size_t tag_end = valid_until(text, i + 4, '>');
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
            while (end < n && !quote(text[end]))
                if (std::size_t k = char_at(text, end)) end += k;
                else break;
            if (end == value || end == n || !quote(text[end])) continue;
            out.start = i;
            out.end = end + 1;
            out.groups = {std::string(text.substr(value, end - value))};
            return true;
        }
        i = tag_end;
    }
    return false;
}

// One match of a compiled pattern in `subject` from `offset` (with the engine's `options`); the
// offsets in `out` count from `base` on.
bool engine_match(const pcre2_code* code, std::string_view subject, std::size_t offset, uint32_t options,
                  std::size_t base, PatternMatch& out) {
    auto& s = scratch();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, options, s.data, s.ctx);
    if (rc <= 0) return false;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    out.start = base + ov[0];
    out.end = base + ov[1];
    out.groups.assign(groups, std::nullopt);
    for (uint32_t g = 1; g <= groups; ++g) {
        if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
            out.groups[g - 1] = std::string(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    return true;
}

bool scanned_in_code(TextPattern p) {
    return p == TextPattern::BracketedLink || p == TextPattern::Email || p == TextPattern::ImgSrc;
}

// Runs one match from `offset`; fills `out` and returns true on a match.
bool match_at(TextPattern p, std::string_view text, std::size_t offset, PatternMatch& out) {
    if (p == TextPattern::BracketedLink) return scan_bracketed_link(text, offset, out);
    if (p == TextPattern::Email) return scan_email(text, offset, out);
    if (p == TextPattern::ImgSrc) return scan_img_src(text, offset, out);
    return engine_match(compiled(p).code, text, offset, 0, 0, out);
}

// Every match from `offset` on in `text`, left to right, each found by `find(at, match)`.
template <class Find>
void each_match(std::string_view text, std::size_t offset, std::size_t base, std::vector<PatternMatch>& out, Find find) {
    while (offset <= text.size()) {
        PatternMatch m;
        if (!find(offset, m)) break;
        std::size_t next = m.end - base;
        if (m.end == m.start) {
            // Step over one whole UTF-8 character after an empty match.
            next = m.end - base + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        }
        out.push_back(std::move(m));
        offset = next;
    }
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
    if (scanned_in_code(p)) {
        each_match(text, 0, 0, out, [&](std::size_t at, PatternMatch& m) { return match_at(p, text, at, m); });
        return out;
    }
    // Matching text that may hold sequences which are no UTF-8, the engine reads the rest of the
    // text again at every call, so that many matches would cost time quadratic in its length. No
    // match crosses such a sequence: the well-formed stretches between them are matched one by
    // one, without that reading.
    const pcre2_code* code = compiled(p).stretch;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t to = from;
        while (std::size_t k = char_at(text, to)) to += k;
        const std::string_view stretch = text.substr(from, to - from);
        if (!stretch.empty())
            each_match(stretch, 0, from, out, [&](std::size_t at, PatternMatch& m) {
                return engine_match(code, stretch, at, PCRE2_NO_UTF_CHECK, from, m);
            });
        from = to + 1;
    }
    return out;
}

}  // namespace zoph
