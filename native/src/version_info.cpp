/*
 * Builds the program's version record as JSON from a channel text and four numbers. The default
 * record trims the product name, splits the built-in version text at its dots and passes both on
 * to build_version_info, where the text forms and the number fields come from the same arguments
 * and so agree.
 */
#include "version_info.hpp"

#include <charconv>

namespace zoph {

namespace {

// Length of the white-space character at the start of `s`, or 0.
std::size_t space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
    for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                 "\xE2\x81\x9F", "\xE3\x80\x80"})
        if (auto n = is(seq)) return n;
    // U+2000 to U+200A
    if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

std::size_t space_at_end(std::string_view s) {
    // Tries the last one, two and three bytes, and accepts a suffix only if it is exactly one
    // white-space character. For U+3000 (E3 80 80) the first two tries fail and the third returns
    // 3; for "a b" the suffix " b" gives 1, not 2, and nothing is cut.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (space_at_start(s.substr(s.size() - len)) == len) return len;
    return 0;
}

std::uint64_t number_or_zero(std::string_view part) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The whole part must be digits that fit: "3-beta", an empty part and an overflowing number
    // all count as 0.
    return (ec == std::errc() && p == part.data() + part.size() && !part.empty()) ? v : 0;
}

constexpr std::string_view kBuiltInVersion = ZOPH_VERSION;

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    while (auto n = space_at_start(text)) text.remove_prefix(n);
    while (auto n = space_at_end(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string version_variant(std::string_view channel) {
    auto sp = channel.find(' ');
    return std::string(sp == std::string_view::npos ? channel : channel.substr(sp + 1));
}

Json build_version_info(std::string_view channel, std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                        std::uint64_t build) {
    const std::string semver = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    const std::string variant = version_variant(channel);
    return Json{
        {"channel", std::string(channel)},
        {"semver", semver},
        {"version", semver + "." + std::to_string(build)},
        {"loginBuild", build},
        {"displayVersion", semver + " (" + std::to_string(build) + ") " + variant},
        {"major", major},
        {"minor", minor},
        {"patch", patch},
        {"build", build},
        {"variant", variant},
    };
}

Json default_version_info(std::string_view name) {
    std::string product = trim_unicode_space(name);
    if (product.empty()) product = "Zoph-Client";
    std::uint64_t parts[3] = {0, 0, 0};
    std::string_view v = kBuiltInVersion;
    for (int i = 0; i < 3; ++i) {
        auto dot = v.find('.');
        // Without a dot the rest of the text is the part, and the loop ends: "1.2" gives 1, 2 and
        // the preset 0. Text after a third dot is not read.
        parts[i] = number_or_zero(v.substr(0, dot));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return build_version_info(product + " Release", parts[0], parts[1], parts[2], 0);
}

}  // namespace zoph
