// The script editor's native work: re-indenting a 512 KiB script, and turning a syntax document
// of 1,000 functions and 2,000 constants into the editor's vocabulary.
#include <benchmark/benchmark.h>

#include "bridge/scripts/lsl_format.hpp"
#include "bridge/scripts/lsl_syntax.hpp"
#include "core/json.hpp"

namespace {

using namespace zoph;

// The block's real braces balance, four opening and four closing. Those in the string and the two
// comments are decoys: counted as code, they would leave the indentation two levels deeper after
// each copy.
std::string big_script() {
    const std::string block =
        "default\n{\n  state_entry()\n  {\n    llSay(0, \"{ not a brace }\"); // { nor this\n"
        "    /* a comment { */ if (x) {\n      y = 1;\n    } else {\n      y = 2;\n    }\n  }\n}\n";
    // Adds whole blocks while they fit, so the text stays within kScriptMaxBytes and never ends
    // inside a block.
    std::string text;
    while (text.size() + block.size() <= kScriptMaxBytes) text += block;
    return text;
}

void BM_LslFormat512KiB(benchmark::State& state) {
    const std::string text = big_script();
    for (auto _ : state) benchmark::DoNotOptimize(lsl_format(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LslFormat512KiB)->Unit(benchmark::kMillisecond);

void BM_LslSyntaxConversion(benchmark::State& state) {
    Json functions = Json::object(), constants = Json::object();
    // The nested braces make arguments an array of one-key objects, which keeps a before b. The
    // tooltip has spaces at both ends on purpose of the input, not by the conversion.
    for (int i = 0; i < 1000; ++i)
        functions["llFunction" + std::to_string(i)] =
            Json{{"return", "integer"},
                 {"tooltip", "  A function of the benchmark.  "},
                 {"arguments", {{{"a", {{"type", "integer"}, {"tooltip", "First."}}}}, {{"b", {{"type", "string"}, {"tooltip", "Second."}}}}}}};
    // The value is text even though the type says integer: CONSTANT_7 holds "7".
    for (int i = 0; i < 2000; ++i) constants["CONSTANT_" + std::to_string(i)] = Json{{"type", "integer"}, {"value", std::to_string(i)}};
    const Json document{{"functions", functions}, {"constants", constants}, {"types", {{"integer", Json::object()}}}};
    for (auto _ : state) benchmark::DoNotOptimize(lsl_syntax_from_document(document));
}
BENCHMARK(BM_LslSyntaxConversion)->Unit(benchmark::kMillisecond);

}  // namespace
