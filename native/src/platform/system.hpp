#pragma once
// Facts about the machine and the system's random source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zoph::platform {

std::uint64_t total_memory_bytes();
std::uint64_t available_memory_bytes();
unsigned logical_processors();
std::string os_type();     // "Linux"
std::string os_version();  // e.g. "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"
std::string os_pretty_name();  // PRETTY_NAME of /etc/os-release, or the kernel's name
std::string kernel_release();
const char* build_arch();  // the architecture this build targets, e.g. "x86_64"
std::string compiler_description();
const char* target_triple();
std::vector<std::uint8_t> random_bytes(std::size_t n);
std::uint32_t process_id();

}  // namespace zoph::platform
