#include "text_patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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
        case TextPattern::NumericEntity: return R"(&#(x?)([0-9A-Fa-f]+);)";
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

// Runs one match from `offset`; fills `out` and returns true on a match.
bool match_at(TextPattern p, std::string_view text, std::size_t offset, PatternMatch& out) {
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
