// The scanners of outside text on hostile lines of 64,000 characters: a bracket and a link
// followed by spaces, a run of address characters broken by dots, many "<img" without a ">",
// each followed by what the scan must still find, and the linkifier over the first.
#include <benchmark/benchmark.h>

#include "text_patterns.hpp"
#include "urlmatch.hpp"

using namespace zoph;

namespace {

std::string rep(std::string_view unit, std::size_t chars) {
    std::string out;
    while (out.size() + unit.size() <= chars) out += unit;
    return out;
}

void Scan(benchmark::State& st, TextPattern p, const std::string& text) {
    for (auto _ : st) benchmark::DoNotOptimize(pattern_all(p, text));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

BENCHMARK_CAPTURE(Scan, BracketedLinkSpaces, TextPattern::BracketedLink, "[https://a.b/" + rep(" ", 64000) + " [https://c.d/ ok]")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Scan, EmailDottedRun, TextPattern::Email, rep("a.", 32000) + "@" + rep("b1", 32000) + " me@x.org")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Scan, ImgSrcManyTags, TextPattern::ImgSrc, rep("<img", 64000) + "> <img src='x'>")->Unit(benchmark::kMicrosecond);

void LinkifyHostileLine(benchmark::State& st) {
    const std::string text = "[https://a.b/" + rep(" ", 64000) + " see https://c.d/ and me@x.org";
    for (auto _ : st) benchmark::DoNotOptimize(linkify(text));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(LinkifyHostileLine)->Unit(benchmark::kMicrosecond);

}  // namespace
