#pragma once
// The memory figures of this machine and process as /proc gives them, read apart from the code
// under test: a figure in kB of a /proc file ("MemTotal:" of /proc/meminfo), in bytes; 0 when absent.
#include <cstdint>
#include <fstream>
#include <string>

namespace zoph::testing {

inline std::uint64_t proc_bytes(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string word;
    while (in >> word) {
        if (word == key) {
            std::uint64_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

inline std::uint64_t resident_bytes() { return proc_bytes("/proc/self/status", "VmRSS:"); }

}  // namespace zoph::testing
