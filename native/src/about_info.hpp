#pragma once
// What the about pane shows: the embedded documents, the package lists, the facts of this build
// and of the machine, and the memory figures.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zoph::about {

// The documents as compiled in.
std::string_view license_text();
std::string_view readme_text();
std::string_view help_text();
std::string_view privacy_text();
std::string_view native_lock_text();
std::string_view web_manifest_text();

// Removes the "<!-- play:skip -->" and "<!-- /play:skip -->" markers (a marker alone on its line
// takes the line with it); the text between them stays.
std::string strip_play_skip(std::string_view text);
// The byte span removed for one marker at [start, end).
std::pair<std::size_t, std::size_t> expand_to_line_bounds(std::string_view text, std::size_t start, std::size_t end);

struct PackageEntry {
    std::string name;
    std::string version;
    bool operator==(const PackageEntry&) const = default;
};

// Stable, by name then version, bytewise.
void sort_package_entries(std::vector<PackageEntry>& entries);
// The [[package]] tables of a lock file, the core's own package left out, sorted.
std::vector<PackageEntry> lock_file_packages(std::string_view lock);
// "dependencies" and "devDependencies" of a package.json, "^"/"~" stripped, sorted.
std::vector<PackageEntry> manifest_packages(std::string_view manifest);
// The text after "version " on the template's first version line; empty without one.
std::string template_version(std::string_view message_template);
Json package_entries_json(const std::vector<PackageEntry>& entries);
// The answer of app_packages.
Json package_list();

struct MemoryStats {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t process = 0;
};
MemoryStats read_memory_stats();

// "Name version (edition)" by the about rule: an empty or "unknown" version and an empty
// edition are left out.
std::string os_text(std::string_view type, std::string_view version, std::string_view edition);

// The about record for an application configuration ({"productName", "bundle": {...}}, any
// member may be missing); the system facts and memory are read from the machine.
Json build_about_info(const Json& config);
// The configuration this build carries.
Json embedded_config();

}  // namespace zoph::about
