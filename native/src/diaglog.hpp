#pragma once
// The optional diagnostic log: one file per run in a private per-user folder.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace zoph {

inline constexpr std::string_view kCoreLogTag = "core";
inline constexpr std::string_view kPageLogTag = "page";

// Set once when the log file has been opened; never cleared during the run.
extern std::atomic<bool> DIAGLOG_ENABLED;

inline bool diaglog_enabled() { return DIAGLOG_ENABLED.load(std::memory_order_relaxed); }

// Whether the log is wanted: "--enablelogfiles" among the arguments, else the environment
// variable CORVALE_ENABLE_LOGFILES holding "1" or "true" in any letter case.
bool diaglog_switch_on(int argc, const char* const* argv, const char* env_value);

// The file this run writes (whether or not the log is on).
std::filesystem::path diaglog_path();

// Prepares the folder, sweeps old logs, opens the file, sets DIAGLOG_ENABLED and writes the
// first line. Returns whether the log is on. `dir` overrides the folder (tests).
bool diaglog_start(const std::filesystem::path& dir = {});

// Writes the three "about:" lines (only while the log is on).
void diaglog_write_about(const std::string& display_version);

// Appends one line when the log is on. Line breaks and other control characters in the
// message are escaped, so one call is always one physical line.
void diaglog_write(std::string_view source, std::string_view message);

// Formats one line without the trailing line feed (exposed for tests).
std::string diaglog_format_line(long long unix_ms, std::string_view source, std::string_view message);

// Closes the file and clears the switch (tests only).
void diaglog_reset_for_tests();

}  // namespace zoph
