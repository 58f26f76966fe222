#include "platform/memory.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zoph {

namespace {

constexpr int kArenaLimit = 2;
constexpr std::size_t kLargeReplyBytes = 1 << 20;
constexpr int kMappedBlockBytes = 256 << 10;
// Long enough for the reply's own copies (the tree, its text, the socket's buffer) to be freed.
constexpr auto kTrimDelay = std::chrono::milliseconds(500);
constexpr auto kTrimInterval = std::chrono::seconds(1);

struct Trimmer {
    std::mutex mutex;
    std::condition_variable wake;
    bool due = false;

    void request() {
        {
            std::lock_guard lock(mutex);
            due = true;
        }
        wake.notify_one();
    }

    [[noreturn]] void run() {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return due; });
                due = false;
            }
            std::this_thread::sleep_for(kTrimDelay);
            malloc_trim(0);
            std::this_thread::sleep_for(kTrimInterval);
        }
    }
};

Trimmer& trimmer() {
    // Started on first use and never stopped: it only sleeps between trims.
    static Trimmer* t = [] {
        auto* made = new Trimmer;
        std::thread([made] { made->run(); }).detach();
        return made;
    }();
    return *t;
}

}  // namespace

void bound_allocator_arenas() {
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kArenaLimit);
    // Large blocks (answers written as text, pages of a listing) are mapped on their own and given
    // back when freed. By default the threshold rises with every large block freed, after which
    // such blocks come from the heap and the small, long-lived allocations made between them
    // (object and folder records) pin its pages, so that trimming cannot return them.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

void return_freed_memory_after(std::size_t bytes) {
    if (bytes < kLargeReplyBytes) return;
    trimmer().request();
}

}  // namespace zoph
