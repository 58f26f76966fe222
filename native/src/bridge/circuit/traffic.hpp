#pragma once
// Process-wide traffic counters of the circuits (UDP) and the HTTP engine: only ever increased,
// never reset. Defined with the circuits (circuit.cpp).
#include <atomic>
#include <cstdint>

namespace zoph {

extern std::atomic<std::uint64_t> UDP_BYTES_IN;
extern std::atomic<std::uint64_t> UDP_BYTES_OUT;
extern std::atomic<std::uint64_t> HTTP_BYTES_IN;
extern std::atomic<std::uint64_t> HTTP_BYTES_OUT;

}  // namespace zoph
