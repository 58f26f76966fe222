/*
 * Derives the start-up strings and numbers from a configured product name and a semantic version.
 * The product name yields the channel, and the channel with the version numbers yields the version
 * information, from which the user agent is read, so the order of the steps matters.
 */
#include "shell/startup.hpp"

#include <charconv>

#include "version_info.hpp"

namespace zoph {

std::uint64_t build_number(const SemVer& version) {
    const std::string& b = version.build;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    // The whole text must be digits: "12a" stops at the a and gives 0, while "12" gives 12.
    if (b.empty() || ec != std::errc() || p != b.data() + b.size()) return 0;
    return v;
}

StartupValues startup_values(const std::optional<std::string>& configured_product_name, const SemVer& version) {
    StartupValues s;
    if (!configured_product_name) {
        s.product_name = "Corvale-Viewer";
    } else {
        s.product_name = trim_unicode_space(*configured_product_name);
        // A name that is configured but blank gets a different default from one that is absent.
        if (s.product_name.empty()) s.product_name = "Zoph-Client";
    }
    s.channel = s.product_name + " Release";
    s.major = version.major;
    s.minor = version.minor;
    s.patch = version.patch;
    s.build = build_number(version);
    s.version_info = build_version_info(s.channel, s.major, s.minor, s.patch, s.build);
    const auto& v = s.version_info["version"];
    s.user_agent = "SecondLife/" + (v.is_string() ? v.get<std::string>() : std::string("0.0.0.0")) + " (" + s.channel +
                   "; ZOPH Client)";
    s.display_version = std::to_string(s.major) + "." + std::to_string(s.minor) + "." + std::to_string(s.patch) + " (" +
                        std::to_string(s.build) + ") " + version_variant(s.channel);
    s.title = "Zoph Client " + s.display_version;
    return s;
}

}  // namespace zoph
