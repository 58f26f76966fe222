#include "options.hpp"

#include <atomic>
#include <charconv>
#include <cstring>

namespace zoph {

namespace {
std::atomic<bool> g_allow_private{false};
}

bool allow_private_hosts() { return g_allow_private.load(std::memory_order_relaxed); }
void set_allow_private_hosts(bool on) { g_allow_private.store(on); }

bool parse_options(int argc, const char* const* argv, Options& out, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i] ? argv[i] : "";
        if (a == "--enablelogfiles") {
            out.enable_log_files = true;
        } else if (a == "--serve") {
            out.serve = true;
        } else if (a == "--allow-private-hosts") {
            out.allow_private_hosts = true;
        } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
            std::string_view v;
            if (a == "--port") {
                if (i + 1 >= argc) {
                    error = "--port needs a number";
                    return false;
                }
                v = argv[++i];
            } else {
                v = a.substr(7);
            }
            unsigned port = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (ec != std::errc() || p != v.data() + v.size() || port > 65535) {
                error = "--port needs a number from 0 to 65535";
                return false;
            }
            out.port = static_cast<std::uint16_t>(port);
        } else {
            error = "unknown argument: " + std::string(a);
            return false;
        }
    }
    if (out.port != 0 && !out.serve) {
        error = "--port goes with --serve";
        return false;
    }
    return true;
}

}  // namespace zoph
