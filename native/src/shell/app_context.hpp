#pragma once
// The application context: the configuration the shell builds the application from. Its values
// are generated at build time (assets_data); it is made once, on a thread of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoph {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // after "-", empty when none
    std::string build;  // after "+", empty when none
};

// Strict MAJOR.MINOR.PATCH[-PRE][+BUILD] (no leading zeros, identifiers of [0-9A-Za-z-]).
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Zoph Client";
    int width = 1480, height = 900;
    int min_width = 1040, min_height = 680;
};

struct AppContext {
    std::optional<std::string> product_name;
    std::string identifier;
    std::string version_text;
    SemVer version;
    std::vector<WindowConfig> windows;
};

// Builds the context from the generated values; throws std::runtime_error on a malformed one.
AppContext build_app_context();

// Builds it on a new thread with an 8 MiB stack and waits for it. A failure ends the process
// with exit code 101 after one line on standard error.
AppContext build_app_context_on_context_thread();

}  // namespace zoph
