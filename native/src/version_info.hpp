#pragma once
// The version information of this build: channel, version texts and numbers.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

// {channel, semver, version, loginBuild, displayVersion, major, minor, patch, build, variant}.
Json build_version_info(std::string_view channel, std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                        std::uint64_t build);

// build_version_info of `name` (trimmed; "Zoph-Client" when empty) + " Release", with the
// built-in version text split at dots (a part that is not a number counts as 0) and build 0.
Json default_version_info(std::string_view name);

// The channel text after its first space; all of it without a space.
std::string version_variant(std::string_view channel);

// `text` without Unicode white space at both ends (UTF-8).
std::string trim_unicode_space(std::string_view text);

}  // namespace zoph
