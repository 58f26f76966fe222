#pragma once
// The optional diagnostic log: one file per run in a private per-user folder.
#include <atomic>
#include <filesystem>
#include <functional>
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
// message are escaped, and so is the backslash that starts an escape ("\\" for a backslash, so
// a typed "\n" is never read as a line break): one call is always one physical line. The line
// is written to the file at once (a crash loses at most the line being written). Within one
// second a line that repeats an earlier one word for word is counted instead of written, and
// the count follows when the second is over (" (repeated N more times within 1 s)"); past 500
// different lines, or 32 KiB of them, in a second the rest are counted too; the file stops at
// 64 MiB with a line that says so.
void diaglog_write(std::string_view source, std::string_view message);

// Writes the counts of the current second's repeated lines now (also run at exit).
void diaglog_flush();

// Formats one line without the trailing line feed (exposed for tests).
std::string diaglog_format_line(long long unix_ms, std::string_view source, std::string_view message);

// Closes the file and clears the switch (tests only).
void diaglog_reset_for_tests();

// Replaces the clock that stamps lines and times the seconds of the summary (tests only;
// nullptr restores the system clock).
void diaglog_set_clock_for_tests(std::function<long long()> clock);

}  // namespace zoph
