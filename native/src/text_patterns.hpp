#pragma once
// The core's shared regular expressions: compiled once on first use, then shared by every
// thread. Each takes time linear in the text it scans: the patterns are written so that they
// cannot backtrack more, and the three a backtracking engine cannot run in linear time (the
// bracketed link, e-mail addresses, image sources) are scanned in code with the same matches as
// their pattern text. The match and depth limits stay as a last bound.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoph {

enum class TextPattern {
    SimhostUrl,        // (?i)^(https?)://simhost-(\d+)/([0-9a-f]+)\.<simhost domain>(:\d+)?(/.*)?$
    SimhostPath,       // (?i)^/([0-9a-f]+)\.<simhost domain>(:\d+)?(/cap/.*)$
    SimhostName,       // (?i)^simhost-\d+$
    UrlScheme,         // (?i)^[a-z][a-z0-9+.\-]*:
    LlsdKeyUri,        // capability name and URL pairs in LLSD XML
    LlsdKey,           // capability names in LLSD XML
    MessagePath,       // message name in a simulator's HTTP post path
    Email,
    WebUrl,
    Slurl,             // location links: secondlife:// or the map / short-link hosts
    BracketedLink,     // [url label]
    CoordsY,
    CoordsX,
    CoordsError,
    RegionVar,
    ImgSrc,
    NumericEntity,
};

// One match: the whole match's byte range and each group's text (absent groups are nullopt).
struct PatternMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::string>> groups;  // groups[0] is group 1

    // A group's text, empty when the group is absent.
    std::string group(std::size_t n) const {
        if (n == 0 || n > groups.size() || !groups[n - 1]) return {};
        return *groups[n - 1];
    }
};

// The pattern's text (with the configured hosts put in).
const std::string& pattern_text(TextPattern p);

bool pattern_test(TextPattern p, std::string_view text);
std::optional<PatternMatch> pattern_first(TextPattern p, std::string_view text);
// Every match, left to right. The stretches between sequences that are no UTF-8 are matched one
// by one, so a pattern used here must not anchor (^, $) nor look behind.
std::vector<PatternMatch> pattern_all(TextPattern p, std::string_view text);

// A host name as a regex literal: every dot escaped.
std::string regex_literal_host(std::string_view host);

}  // namespace zoph
