#pragma once
// Facts about the machine and the system's random source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zoph::platform {

std::uint64_t total_memory_bytes();
std::uint64_t available_memory_bytes();
unsigned logical_processors();
std::string os_type();     // "Linux"
std::string os_version();  // e.g. "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"
std::string os_pretty_name();  // PRETTY_NAME of /etc/os-release, or the kernel's name
std::string kernel_release();
// One value of /etc/os-release (quotes removed), empty when missing.
std::string os_release_value(std::string_view key);
// The resident set of this process (VmRSS), 0 when unknown.
std::uint64_t process_resident_bytes();
const char* build_arch();  // the architecture this build targets, e.g. "x86_64"
std::string compiler_description();
const char* target_triple();
std::vector<std::uint8_t> random_bytes(std::size_t n);
// `n` random bytes in lower-case hexadecimal (2n characters): a secret for an address or header.
std::string random_hex(std::size_t n);
std::uint32_t process_id();

}  // namespace zoph::platform
