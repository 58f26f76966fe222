// Landmarks: the list rows built from a walk of 2,000 landmark items (a tenth of them a second
// link to the same landmark, names in mixed case and scripts), and 2,000 landmark texts read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/map/landmarks.hpp"
#include "bridge/util.hpp"

using namespace zoph;

namespace {

// Each i ending in 9 reuses the asset id of i - 1, so items 8 and 9 share an asset under different
// item ids and names, and n = 2000 gives 1,800 distinct assets. 7919 shares no factor with 2000,
// so the name suffixes are 0 to 1999 shuffled without repeats: items 0, 1 and 2 end in 0, 1919 and
// 1838.
std::vector<Json> landmark_items(int n) {
    static const char* kNames[] = {"Moss Bank plaza", "\xc3\x89cole du Nord", "sandbox", "Harbour", "\xd0\x9c\xd0\xbe\xd1\x80\xd0\xb5"};
    std::vector<Json> items;
    items.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        char item[40], asset[40];
        std::snprintf(item, sizeof item, "b1000001-0000-4000-8000-%012d", i);
        std::snprintf(asset, sizeof asset, "C2000002-0000-4000-8000-%012d", i % 10 == 9 ? i - 1 : i);
        items.push_back(Json{{"item_id", item}, {"asset_id", asset}, {"type", 3},
                             {"name", std::string(kNames[i % 5]) + " " + std::to_string((i * 7919) % n)}});
    }
    return items;
}

void LandmarkListTwoThousand(benchmark::State& st) {
    const std::vector<Json> items = landmark_items(2000);
    std::size_t rows = 0;
    for (auto _ : st) {
        auto out = landmark_rows(items);
        rows = out.size();
        benchmark::DoNotOptimize(out);
    }
    st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(LandmarkListTwoThousand)->Unit(benchmark::kMillisecond);

void LandmarkTextsTwoThousand(benchmark::State& st) {
    std::vector<std::string> texts;
    // The two forms alternate: i = 4 gives a version 1 text at 256004 256128 25, and i = 7 a
    // version 2 text with a region id ending in 7 and local_pos 12.5 200 7.
    for (int i = 0; i < 2000; ++i)
        texts.push_back(i % 2 ? "Landmark version 2\nregion_id 5a1e0000-0000-4000-8000-00000000000" + std::to_string(i % 10) +
                                    "\nlocal_pos 12.5 200 " + std::to_string(i % 300) + "\n"
                              : "Landmark version 1\nposition " + std::to_string(256000 + i) + " 256128 25\n");
    // One iteration parses the whole set, so the reported time is for 2,000 texts.
    for (auto _ : st)
        for (const std::string& t : texts) benchmark::DoNotOptimize(parse_landmark_text(t));
}
BENCHMARK(LandmarkTextsTwoThousand)->Unit(benchmark::kMillisecond);

}  // namespace
