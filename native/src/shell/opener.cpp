#include "shell/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "diaglog.hpp"

extern char** environ;

namespace zoph {

namespace {

std::mutex g_mutex;
std::function<std::optional<std::string>(const std::string&)> g_launcher;

// xdg-open answers at once when it cannot open a link (no handler for the scheme, no browser);
// once it has handed the link to a program it may keep running with that program. So a failure
// is what it reports within this time; still running after it counts as opened.
constexpr auto kHandOffWait = std::chrono::milliseconds(1500);
constexpr auto kHandOffPoll = std::chrono::milliseconds(20);

std::string xdg_open_failure(int status) {
    if (WIFSIGNALED(status)) return "the system's URL handler stopped before opening the link";
    switch (WEXITSTATUS(status)) {
        case 3: return "no program on this system opens this kind of link";
        case 4: return "the program that opens links on this system failed to open it";
        default: return "the system's URL handler could not open the link (xdg-open ended with code " +
                        std::to_string(WEXITSTATUS(status)) + ")";
    }
}

std::optional<std::string> spawn_xdg_open(const std::string& url) {
    // The URL is one argument of its own; it begins with its scheme, never with "-".
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    // The handler (and the browser it may start) inherits none of our sockets or files.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::string("could not start the system's URL handler: ") + std::strerror(rc);
    const auto deadline = std::chrono::steady_clock::now() + kHandOffWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
            return xdg_open_failure(status);
        }
        if (done < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere: nothing to report
        std::this_thread::sleep_for(kHandOffPoll);
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

// A mail link keeps what a mail needs: its address, and a subject and a body (in the order
// given); every other field (cc, bcc, an attachment, a fragment) stays behind.
void keep_mail_fields(boost::urls::url& u) {
    std::string query;
    for (auto param : u.encoded_params()) {
        std::string key;
        for (char c : param.key.decode()) key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (key != "subject" && key != "body") continue;
        if (!query.empty()) query += '&';
        query += std::string_view(param.key);
        if (param.has_value) query += "=" + std::string(std::string_view(param.value));
    }
    if (query.empty()) u.remove_query();
    else u.set_encoded_query(query);
    u.remove_fragment();
}

}  // namespace

std::optional<std::string> checked_open_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);  // a URI always has a scheme: never relative
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    u.normalize_scheme();
    const auto scheme = u.scheme();
    if (scheme == "http" || scheme == "https") {
        if (!u.has_authority() || u.host().empty()) return std::nullopt;
    } else if (scheme == "mailto" || scheme == "tel") {
        if (u.has_authority() || u.path().empty()) return std::nullopt;
        if (scheme == "mailto") keep_mail_fields(u);
    } else {
        return std::nullopt;
    }
    std::string out(u.buffer());
    if (out.empty() || out.front() == '-') return std::nullopt;
    return out;
}

std::optional<std::string> open_url(std::string_view url) {
    auto checked = checked_open_url(url);
    if (!checked) return std::string("the opener does not open this URL: only absolute mailto:, tel:, http: and https: URLs are allowed");
    std::function<std::optional<std::string>(const std::string&)> launcher;
    {
        std::lock_guard lock(g_mutex);
        launcher = g_launcher;
    }
    diaglog_write(kCoreLogTag, "opener: opening a " + std::string(boost::urls::url_view(*checked).scheme()) + " URL");
    return launcher ? launcher(*checked) : spawn_xdg_open(*checked);
}

void set_url_launcher_for_tests(std::function<std::optional<std::string>(const std::string&)> launcher) {
    std::lock_guard lock(g_mutex);
    g_launcher = std::move(launcher);
}

}  // namespace zoph
