#include "shell/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "codec/text.hpp"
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

// What an address list keeps unencoded besides the unreserved characters.
constexpr std::string_view kAddressKept = "@,+";

bool holds_percent_escape(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
        if (text[i] == '%' && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return true;
    return false;
}

// A mail link keeps what a mail needs: its addresses, and a subject and a body (in the order
// given); every other field (cc, bcc, an attachment) and a fragment stay behind. A mail program
// may decode a link before it parses it, so the link is read decoded, as such a program reads it:
// an encoded "?", "&" or "#" brings in no field of its own. What is kept goes out encoded again.
// A link that still holds an encoding once decoded (encoded twice), that is not UTF-8 once
// decoded, or that has no address, opens nothing.
std::optional<std::string> kept_mail_link(const boost::urls::url_view_base& u) {
    std::string text = u.encoded_path().decode();
    if (u.has_query()) text += "?" + u.encoded_query().decode();
    text.erase(std::min(text.find('#'), text.size()));
    if (holds_percent_escape(text) || lossy_utf8(text) != text) return std::nullopt;
    const std::string_view decoded = text;
    const std::size_t query = decoded.find('?');
    const std::string_view address = decoded.substr(0, query);
    if (address.empty()) return std::nullopt;
    std::string out = "mailto:" + percent_encoded(address, kAddressKept);
    if (query == std::string_view::npos) return out;
    char separator = '?';
    std::string_view rest = decoded.substr(query + 1);
    while (true) {
        const std::size_t end = rest.find('&');
        const std::string_view field = rest.substr(0, end);
        const std::size_t equals = field.find('=');
        const std::string_view key = field.substr(0, equals);
        if (ascii_iequals(key, "subject") || ascii_iequals(key, "body")) {
            out += separator;
            out += percent_encoded(key);
            if (equals != std::string_view::npos) out += "=" + percent_encoded(field.substr(equals + 1));
            separator = '&';
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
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
    } else {
        return std::nullopt;
    }
    std::string out(u.buffer());
    if (scheme == "mailto") {
        auto kept = kept_mail_link(u);
        if (!kept) return std::nullopt;
        out = std::move(*kept);
    }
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
