#include "diaglog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "build_config.hpp"
#include "platform/system.hpp"
#include "platform/xdg.hpp"
#include "codec/text.hpp"

namespace zoph {

std::atomic<bool> DIAGLOG_ENABLED{false};

namespace {

constexpr std::uint64_t kMaxLogBytes = 64ull * 1024 * 1024;
constexpr auto kSweepAge = std::chrono::seconds(259200);
// Within one second a line repeated word for word is written once and then counted, and at
// most this many different lines are written.
constexpr long long kWindowMs = 1000;
constexpr std::size_t kMaxLinesPerWindow = 500;
// ... and at most this many bytes of lines, so long lines (event bodies) cannot fill the file
// in minutes either: at this rate the size cap takes over half an hour of flood to reach.
constexpr std::size_t kMaxBytesPerWindow = 32768;

// Each line goes to the file as it is formed, under the one mutex, so that the lines are whole
// and in order and a crash loses at most the line being written. A write hands the line to the
// kernel and does not wait for the disk.
struct LogFile {
    std::mutex mutex;
    int fd = -1;
    std::uint64_t written = 0;  // bytes given to the file in this run
    bool capped = false;

    // The current second: each different line once, with how often it came again.
    long long window_start = 0;
    std::vector<std::pair<std::string, std::uint64_t>> window;  // source '\0' message, repeats
    std::unordered_map<std::string, std::size_t> window_index;
    std::size_t window_bytes = 0;
    std::uint64_t window_left_out = 0;
};

LogFile& log_file() {
    static auto* f = new LogFile;  // lives to the end of the process: lines may come from exit handlers
    return *f;
}

std::function<long long()>& clock_override() {
    static std::function<long long()> c;
    return c;
}

std::filesystem::path& dir_override() {
    static std::filesystem::path p;
    return p;
}

std::filesystem::path log_dir() {
    return dir_override().empty() ? platform::diaglog_dir() : dir_override();
}

long long system_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a lost line is not reported
        off += static_cast<std::size_t>(n);
    }
}

long long now_ms() { return clock_override() ? clock_override()() : system_ms(); }

// Writes one line (caller holds the mutex); the size cap ends the log with a notice.
void emit(LogFile& f, long long at, std::string_view source, std::string_view message) {
    if (f.capped || f.fd < 0) return;
    std::string line = diaglog_format_line(at, source, message);
    line += '\n';
    if (f.written + line.size() > kMaxLogBytes) {
        f.capped = true;
        line = diaglog_format_line(at, kCoreLogTag, "diaglog: size limit reached, later lines are dropped") + "\n";
    }
    f.written += line.size();
    write_all(f.fd, line);
}

// Ends the current second when it is over (or at once when `now_anyway`): the count of each
// repeated line, then the number of lines left out.
void close_window(LogFile& f, long long now, bool now_anyway = false) {
    if (f.window.empty() || (!now_anyway && now < f.window_start + kWindowMs)) return;
    const long long at = std::min(now, f.window_start + kWindowMs);
    for (const auto& [key, repeats] : f.window) {
        if (repeats == 0) continue;
        const auto nul = key.find('\0');
        emit(f, at, std::string_view(key).substr(0, nul),
                key.substr(nul + 1) + " (repeated " + std::to_string(repeats) +
                    (repeats == 1 ? " more time" : " more times") + " within 1 s)");
    }
    if (f.window_left_out > 0)
        emit(f, at, kCoreLogTag,
                "diaglog: " + std::to_string(f.window_left_out) + " more lines within 1 s were left out");
    f.window.clear();
    f.window_index.clear();
    f.window_bytes = 0;
    f.window_left_out = 0;
}

bool is_log_name(const std::string& name) {
    return name.size() > 16 && name.rfind("zoph-client-", 0) == 0 && name.ends_with(".log");
}

void sweep(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return;
    const auto limit = std::filesystem::file_time_type::clock::now() - kSweepAge;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        if (!is_log_name(entry.path().filename().string())) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        std::error_code tec;
        auto t = entry.last_write_time(tec);
        if (tec || t >= limit) continue;
        std::filesystem::remove(entry.path(), tec);
    }
}


}  // namespace

bool diaglog_switch_on(int argc, const char* const* argv, const char* env_value) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--enablelogfiles") == 0) return true;
    }
    if (!env_value) return false;
    std::string_view v(env_value);
    if (v == "1") return true;
    return ascii_iequals(v, "true");
}

std::filesystem::path diaglog_path() {
    return log_dir() / ("zoph-client-" + std::to_string(platform::process_id()) + ".log");
}

bool diaglog_start(const std::filesystem::path& dir) {
    if (!dir.empty()) dir_override() = dir;
    auto folder = log_dir();
    if (!platform::ensure_private_dir(folder)) return false;
    sweep(folder);
    int fd = ::open(diaglog_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    ::fchmod(fd, 0600);
    {
        auto& f = log_file();
        std::lock_guard lock(f.mutex);
        if (f.fd >= 0) ::close(f.fd);
        f.fd = fd;
        f.written = 0;
        f.capped = false;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit([] { diaglog_flush(); }); });
    DIAGLOG_ENABLED.store(true);
    diaglog_write(kCoreLogTag, "diaglog started");
    return true;
}

void diaglog_write_about(const std::string& display_version) {
    if (!diaglog_enabled()) return;
    // The same build facts as About.
    diaglog_write(kCoreLogTag, "about: " + std::string(build_config::kProductName) + " " + display_version + " [" +
                                   std::string(build_config::kProfile) + "] lto=" + (build_config::kLto ? "true" : "false") +
                                   " opt=" + std::string(build_config::kOptLevel));
    diaglog_write(kCoreLogTag, "about: compiler [" + platform::compiler_description() + "] target " + platform::target_triple());
    diaglog_write(kCoreLogTag, "about: os " + platform::os_type() + " " + platform::os_version() + " arch " +
                                   platform::build_arch() + " cpus " + std::to_string(platform::logical_processors()) +
                                   " memTotal " + std::to_string(platform::total_memory_bytes() / 1048576) + "MB");
}

std::string diaglog_format_line(long long unix_ms, std::string_view source, std::string_view message) {
    std::string line = std::to_string(unix_ms);
    line += " [";
    line.append(source);
    line += "] ";
    line.reserve(line.size() + message.size());
    for (char ch : message) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') line += "\\\\";
        else if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else if (c < 0x20 && c != '\t') {
            static const char* hex = "0123456789abcdef";
            line += "\\x";
            line += hex[c >> 4];
            line += hex[c & 0xF];
        } else line += ch;
    }
    return line;
}

void diaglog_write(std::string_view source, std::string_view message) {
    if (!diaglog_enabled()) return;
    auto& f = log_file();
    std::lock_guard lock(f.mutex);
    if (f.fd < 0 || f.capped) return;
    const long long now = now_ms();
    close_window(f, now);
    if (f.window.empty()) f.window_start = now;
    std::string key;
    key.reserve(source.size() + 1 + message.size());
    key.append(source);
    key += '\0';
    key.append(message);
    if (auto it = f.window_index.find(key); it != f.window_index.end()) {
        ++f.window[it->second].second;
        return;
    }
    if (f.window.size() >= kMaxLinesPerWindow || (!f.window.empty() && f.window_bytes + key.size() > kMaxBytesPerWindow)) {
        ++f.window_left_out;
        return;
    }
    f.window_bytes += key.size();
    f.window_index.emplace(key, f.window.size());
    f.window.emplace_back(std::move(key), 0);
    emit(f, now, source, message);
}

void diaglog_flush() {
    auto& f = log_file();
    std::lock_guard lock(f.mutex);
    close_window(f, now_ms(), true);
}

void diaglog_set_clock_for_tests(std::function<long long()> clock) {
    auto& f = log_file();
    std::lock_guard lock(f.mutex);
    clock_override() = std::move(clock);
}

void diaglog_reset_for_tests() {
    auto& f = log_file();
    std::lock_guard lock(f.mutex);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    f.written = 0;
    f.capped = false;
    f.window.clear();
    f.window_index.clear();
    f.window_bytes = 0;
    f.window_left_out = 0;
    clock_override() = nullptr;
    DIAGLOG_ENABLED.store(false);
    dir_override().clear();
}

}  // namespace zoph
