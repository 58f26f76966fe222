#pragma once
// The values start-up works out from the configuration: product name, channel, version
// information, user agent, display version and window title.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "shell/app_context.hpp"

namespace zoph {

struct StartupValues {
    std::string product_name;
    std::string channel;
    std::uint64_t major = 0, minor = 0, patch = 0, build = 0;
    Json version_info;
    std::string user_agent;
    std::string display_version;
    std::string title;
};

// The build metadata as an unsigned 64-bit decimal number; 0 when absent, not a number or too large.
std::uint64_t build_number(const SemVer& version);

StartupValues startup_values(const std::optional<std::string>& configured_product_name, const SemVer& version);

}  // namespace zoph
