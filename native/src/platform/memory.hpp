#pragma once
// The process's use of the C library's allocator: how many arenas it may keep, and giving freed
// memory back to the system after a large reply instead of keeping it for the next one.
#include <cstddef>

namespace zoph {

// At start-up, before the runtime's threads exist: the allocator keeps at most a few arenas (by
// default it keeps one per thread, each holding on to what its thread freed), and blocks from
// 256 KiB on are mapped on their own. An explicit MALLOC_ARENA_MAX or MALLOC_MMAP_THRESHOLD_ in
// the environment is left to rule.
void bound_allocator_arenas();

// A reply or document of `bytes` bytes was handed on: from 1 MiB on, the memory freed once it
// is gone is returned to the system shortly afterwards, on a thread of its own, at most once a
// second. Cheap to call for small sizes.
void return_freed_memory_after(std::size_t bytes);

}  // namespace zoph
