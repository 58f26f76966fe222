/*
 * Loads a shared library from the running executable's own directory and hands out the table of
 * two function pointers that its entry function returns. The first call does the work under
 * call_once; the pointer and the failure text stay in function statics, so later calls get the
 * same outcome without a second attempt.
 */
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "shell/window_module.hpp"

namespace zoph {

namespace {

constexpr const char* kModuleFile = "zoph-client-window.so";

}  // namespace

const WindowHostEntry* load_window_host(std::string& error) {
    static std::once_flag once;
    static const WindowHostEntry* entry = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            failure = "the client's own path is unknown (" + ec.message() + ")";
            return;
        }
        const std::string path = (exe.parent_path() / kModuleFile).string();
        // The module's own references to the client resolve against the executable's symbols.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror() may return null and forgets its text once read, so it is called a single
            // time, with the path as the fallback.
            const char* why = dlerror();
            failure = "the desktop window module could not be loaded: " + std::string(why ? why : path);
            return;
        }
        auto get = reinterpret_cast<const WindowHostEntry* (*)()>(dlsym(handle, "zoph_window_host_entry"));
        if (!get || !(entry = get())) failure = "the desktop window module has no entry: " + path;
    });
    if (!entry) error = failure;
    return entry;
}

}  // namespace zoph
