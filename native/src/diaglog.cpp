#include "diaglog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/system.hpp"
#include "platform/xdg.hpp"

namespace zoph {

std::atomic<bool> DIAGLOG_ENABLED{false};

namespace {

constexpr std::uint64_t kMaxLogBytes = 64ull * 1024 * 1024;
constexpr auto kSweepAge = std::chrono::seconds(259200);

struct LogFile {
    std::mutex mutex;  // held for one line; nothing else is locked under it
    int fd = -1;
    std::uint64_t written = 0;
    bool capped = false;
};

LogFile& log_file() {
    static LogFile f;
    return f;
}

std::filesystem::path& dir_override() {
    static std::filesystem::path p;
    return p;
}

std::filesystem::path log_dir() {
    return dir_override().empty() ? platform::diaglog_dir() : dir_override();
}

long long now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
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

void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a lost line is not reported
        off += static_cast<std::size_t>(n);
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
    if (v.size() != 4) return false;
    const char* t = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != t[i]) return false;
    }
    return true;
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
    DIAGLOG_ENABLED.store(true);
    diaglog_write(kCoreLogTag, "diaglog started");
    return true;
}

void diaglog_write_about(const std::string& display_version) {
    if (!diaglog_enabled()) return;
    diaglog_write(kCoreLogTag, "about: Corvale Viewer " + display_version + " [release] lto=true opt=3");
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
        if (c == '\n') line += "\\n";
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
    std::string line = diaglog_format_line(now_ms(), source, message);
    line += '\n';
    if (f.written + line.size() > kMaxLogBytes) {
        f.capped = true;
        line = diaglog_format_line(now_ms(), kCoreLogTag, "diaglog: size limit reached, later lines are dropped") + "\n";
    }
    write_all(f.fd, line);
    f.written += line.size();
}

void diaglog_reset_for_tests() {
    auto& f = log_file();
    std::lock_guard lock(f.mutex);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    f.written = 0;
    f.capped = false;
    DIAGLOG_ENABLED.store(false);
    dir_override().clear();
}

}  // namespace zoph
