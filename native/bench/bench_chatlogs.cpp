// The chat-log tree: listing 5,000 logs of three accounts, appending to one busy group log, and
// reading the tail of a 50 MB log.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chatlogs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zoph;

// The benchmarks run chatlogs calls against real files, laid out as account, "logs", kind and name
// below a temporary root. A TempTree local to the benchmark owns that root, so its files outlast
// the iterations and go when the function returns. The listing and tail trees are filled before
// timing starts, while the append benchmark writes its log inside the timed loop.
constexpr const char* kAccounts[] = {"0f3e5c2a-9b1d-4e7f-a6c8-1d2e3f4a5b6c", "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d",
                                     "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"};

struct TempTree {
    fs::path dir;
    TempTree() {
        std::string t = (fs::temp_directory_path() / "zoph-bench-logs-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs the writable buffer of t
        // rather than a literal.
        dir = ::mkdtemp(t.data());
    }
    ~TempTree() {
        std::error_code ec;
        // With an error code the removal reports failure without throwing, which matters in a
        // destructor.
        fs::remove_all(dir, ec);
    }
};

void BM_ChatLogList5000(benchmark::State& state) {
    TempTree t;
    const char* kinds[] = {"avatars", "groups", "local"};
    for (int i = 0; i < 5000; ++i) {
        // Dividing by 3 first makes the kind change only after all three accounts had a turn, so
        // nine consecutive files cover all nine pairs.
        const fs::path d = t.dir / kAccounts[i % 3] / "logs" / kinds[(i / 3) % 3];
        fs::create_directories(d);
        std::ofstream(d / ("Resident " + std::to_string(i) + ".txt")) << "[2026-01-01 00:00] A: hi\n";
    }
    for (auto _ : state) {
        auto entries = chatlogs::walk_chat_logs(t.dir);
        benchmark::DoNotOptimize(entries.data());
        if (entries.size() != 5000) state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_ChatLogList5000)->Unit(benchmark::kMillisecond);

void BM_ChatLogAppend10000(benchmark::State& state) {
    TempTree t;
    const std::string line = "[2026-01-01 00:00] Busy Resident: a line of ordinary group chatter, about this long.";
    for (auto _ : state) {
        // The log is not reset between iterations, so the second starts with 10,000 lines already
        // there.
        for (int i = 0; i < 10000; ++i) {
            auto r = chatlogs::append(t.dir, kAccounts[0], "groups", "Busy Group", line);
            if (!r.ok) state.SkipWithError(r.error.c_str());
        }
    }
}
BENCHMARK(BM_ChatLogAppend10000)->Unit(benchmark::kMillisecond);

void BM_ChatLogTail50MB(benchmark::State& state) {
    TempTree t;
    const fs::path d = t.dir / kAccounts[0] / "logs" / "groups";
    fs::create_directories(d);
    {
        std::ofstream out(d / "Big.txt", std::ios::binary);
        // 100 bytes a line, times 500,000, gives 50,000,000.
        const std::string line = std::string(99, 'x') + "\n";
        for (int i = 0; i < 500000; ++i) out << line;
    }
    for (auto _ : state) {
        auto r = chatlogs::tail(t.dir, kAccounts[0], "groups", "Big", 100);
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_ChatLogTail50MB)->Unit(benchmark::kMicrosecond);

}  // namespace
