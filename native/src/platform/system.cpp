/*
 * Answers questions about the machine, this process and the build, and hands out random bytes.
 * Machine and process facts are read afresh on each call, from the kernel, /proc or
 * /etc/os-release, while the build facts are fixed by the preprocessor. A failed lookup gives 0,
 * "unknown", an empty text or a plain fallback; a random source that cannot start throws instead.
 */
#include "platform/system.hpp"

#include <sodium.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace zoph::platform {

std::uint64_t total_memory_bytes() {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return 0;
    // totalram counts blocks of mem_unit bytes; widening it first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
}

std::uint64_t available_memory_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value >> unit) {
        // The figure is in KiB: a line with 8000 kB is answered as 8192000 bytes.
        if (key == "MemAvailable:") return value * 1024;
    }
    // Without a MemAvailable line the free memory stands in, a lower figure since it leaves out
    // cache the kernel could reclaim.
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return 0;
    return static_cast<std::uint64_t>(si.freeram) * si.mem_unit;
}

unsigned logical_processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<unsigned>(n);
    // hardware_concurrency may answer 0 for "unknown", hence the floor of 1.
    unsigned h = std::thread::hardware_concurrency();
    return h ? h : 1;
}

std::string os_type() { return "Linux"; }

std::string kernel_release() {
    struct utsname u {};
    if (uname(&u) != 0) return "unknown";
    return u.release;
}

std::string os_release_value(std::string_view key) {
    std::ifstream in("/etc/os-release");
    std::string line;
    // The "=" belongs to the prefix so that VERSION does not match a VERSION_ID line.
    const std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            std::string v = line.substr(prefix.size());
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

std::string os_pretty_name() {
    std::string v = os_release_value("PRETTY_NAME");
    return v.empty() ? "Linux" : v;
}

std::uint64_t process_resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            std::uint64_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
        // Skips the rest of the line so that the next token read is a key again.
        in.ignore(4096, '\n');
    }
    return 0;
}

std::string os_version() { return os_pretty_name() + " " + kernel_release(); }

const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

std::string compiler_description() {
#if defined(__clang__)
    return std::string("clang ") + __clang_version__ + " " + __DATE__;
#elif defined(__GNUC__)
    return std::string("gcc ") + __VERSION__ + " " + __DATE__;
#else
    return "unknown";
#endif
}

const char* target_triple() {
#if defined(__x86_64__)
    return "x86_64-pc-linux-gnu";
#elif defined(__aarch64__)
    return "aarch64-unknown-linux-gnu";
#else
    return "unknown-linux-gnu";
#endif
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    // sodium_init returns 1 when it has already run, so repeated calls pass and just a negative
    // result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
    std::vector<std::uint8_t> out(n);
    randombytes_buf(out.data(), out.size());
    return out;
}

std::string random_hex(std::size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (auto b : random_bytes(n)) {
        // High half first: the byte 0xA7 becomes "a7".
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace zoph::platform
