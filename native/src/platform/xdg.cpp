/*
 * Works out the per-user folders from the environment and, as a separate step, makes a folder
 * private. The path functions just compose a path and create nothing; ensure_private_dir does the
 * creating and checking.
 */
#include "platform/xdg.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zoph::platform {

namespace {

std::filesystem::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::filesystem::path xdg(const char* var, const char* fallback) {
    // A relative or empty value is ignored and the folder under the home directory is used, as the
    // XDG rules ask for absolute paths.
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    return home_dir() / fallback;
}

}  // namespace

std::filesystem::path app_data_dir() { return xdg("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }

std::filesystem::path app_cache_dir() { return xdg("XDG_CACHE_HOME", ".cache") / kAppIdentifier; }

std::filesystem::path diaglog_dir() { return xdg("XDG_STATE_HOME", ".local/state") / kAppIdentifier / "diaglog"; }

bool ensure_private_dir(const std::filesystem::path& dir, std::string* reason) {
    auto fail = [&](std::string why) {
        if (reason) *reason = std::move(why);
        return false;
    };
    std::error_code ec;
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        // An error here is not reported at once: mkdir below then fails and supplies the reason.
        std::filesystem::create_directories(dir.parent_path(), ec);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::string("cannot create: ") + std::strerror(errno));
    struct stat st {};
    // lstat looks at the name itself, so a link to a folder fails the next check.
    if (::lstat(dir.c_str(), &st) != 0) return fail(std::string("cannot inspect: ") + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("not a folder");
    if (st.st_uid != ::geteuid()) return fail("owned by another user");
    // Mode 0755 masked with 077 leaves 055 and triggers the chmod; 0700 leaves 0.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail("cannot make private");
    return true;
}

}  // namespace zoph::platform
