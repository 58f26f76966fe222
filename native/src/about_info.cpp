#include "about_info.hpp"

#include <algorithm>

#include "build_config.hpp"
#include "codec/template.hpp"
#include "codec/text.hpp"
#include "platform/system.hpp"
#include "version_info.hpp"

namespace zoph::generated {
extern const unsigned char kDocLicense[];
extern const std::size_t kDocLicenseSize;
extern const unsigned char kDocReadme[];
extern const std::size_t kDocReadmeSize;
extern const unsigned char kDocHelp[];
extern const std::size_t kDocHelpSize;
extern const unsigned char kDocPrivacy[];
extern const std::size_t kDocPrivacySize;
extern const unsigned char kNativeLock[];
extern const std::size_t kNativeLockSize;
extern const unsigned char kWebManifest[];
extern const std::size_t kWebManifestSize;
}  // namespace zoph::generated

namespace zoph::about {

namespace {

std::string_view bytes_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

constexpr std::string_view kOpenMarker = "<!-- play:skip -->";
constexpr std::string_view kCloseMarker = "<!-- /play:skip -->";
constexpr std::string_view kOwnPackage = "corvale-viewer";

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// Every line of a text, split at LF, a final CR dropped, trimmed.
std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(trim_unicode_space(line));
        start = end + 1;
    }
    return lines;
}

std::string strip_trailing_quotes(std::string_view s) {
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

std::string text_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string or_default(std::string value, std::string_view fallback) {
    return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string_view license_text() { return bytes_text(generated::kDocLicense, generated::kDocLicenseSize); }
std::string_view readme_text() { return bytes_text(generated::kDocReadme, generated::kDocReadmeSize); }
std::string_view help_text() { return bytes_text(generated::kDocHelp, generated::kDocHelpSize); }
std::string_view privacy_text() { return bytes_text(generated::kDocPrivacy, generated::kDocPrivacySize); }
std::string_view native_lock_text() { return bytes_text(generated::kNativeLock, generated::kNativeLockSize); }
std::string_view web_manifest_text() { return bytes_text(generated::kWebManifest, generated::kWebManifestSize); }

std::pair<std::size_t, std::size_t> expand_to_line_bounds(std::string_view text, std::size_t start, std::size_t end) {
    const std::size_t nl = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    const std::size_t ls = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t after = text.find('\n', end);
    const std::size_t le = after == std::string_view::npos ? text.size() : after + 1;
    if (!blank(text.substr(ls, start - ls)) || !blank(text.substr(end, le - end))) return {start, end};
    return {ls, le};
}

std::string strip_play_skip(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t cursor = 0;
    for (;;) {
        const std::size_t o1 = text.find(kOpenMarker, cursor);
        if (o1 == std::string_view::npos) break;
        const std::size_t o2 = o1 + kOpenMarker.size();
        const std::size_t c1 = text.find(kCloseMarker, o2);
        spans.push_back(expand_to_line_bounds(text, o1, o2));
        if (c1 == std::string_view::npos) {
            cursor = o2;
            continue;
        }
        const std::size_t c2 = c1 + kCloseMarker.size();
        spans.push_back(expand_to_line_bounds(text, c1, c2));
        cursor = c2;
    }
    if (spans.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    for (auto [s, e] : spans) {
        if (s > p) out.append(text.substr(p, s - p));
        p = std::max(p, e);
    }
    if (p < text.size()) out.append(text.substr(p));
    return out;
}

void sort_package_entries(std::vector<PackageEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const PackageEntry& a, const PackageEntry& b) {
        return a.name != b.name ? a.name < b.name : a.version < b.version;
    });
}

std::vector<PackageEntry> lock_file_packages(std::string_view lock) {
    std::vector<PackageEntry> out;
    std::optional<std::string> pending;
    for (const std::string& line : trimmed_lines(lock)) {
        if (line == "[[package]]") {
            pending.reset();
        } else if (line.starts_with("name = \"")) {
            pending = strip_trailing_quotes(std::string_view(line).substr(8));
        } else if (line.starts_with("version = \"") && pending) {
            out.push_back({std::move(*pending), strip_trailing_quotes(std::string_view(line).substr(11))});
            pending.reset();
        }
    }
    std::erase_if(out, [](const PackageEntry& e) { return e.name == kOwnPackage; });
    sort_package_entries(out);
    return out;
}

std::vector<PackageEntry> manifest_packages(std::string_view manifest) {
    std::vector<PackageEntry> out;
    const Json root = Json::parse(manifest, nullptr, false);
    if (!root.is_object()) return out;
    for (const char* member : {"dependencies", "devDependencies"}) {
        auto it = root.find(member);
        if (it == root.end() || !it->is_object()) continue;
        for (const auto& [name, value] : it->items()) {
            std::string_view v = value.is_string() ? value.get_ref<const std::string&>() : std::string_view();
            while (!v.empty() && (v.front() == '^' || v.front() == '~')) v.remove_prefix(1);
            out.push_back({name, std::string(v)});
        }
    }
    sort_package_entries(out);
    return out;
}

std::string template_version(std::string_view message_template) {
    for (const std::string& line : trimmed_lines(message_template))
        if (line.starts_with("version ")) return line.substr(8);
    return {};
}

Json package_entries_json(const std::vector<PackageEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(Json{{"name", e.name}, {"version", e.version}});
    return out;
}

Json package_list() {
    return Json{{"ok", true},
                {"native", package_entries_json(lock_file_packages(native_lock_text()))},
                {"web", package_entries_json(manifest_packages(web_manifest_text()))},
                {"templateVersion", template_version(embedded_message_template_text())}};
}

MemoryStats read_memory_stats() {
    MemoryStats m;
    m.total = platform::total_memory_bytes();
    const std::uint64_t available = platform::available_memory_bytes();
    m.used = m.total > available ? m.total - available : 0;
    m.process = platform::process_resident_bytes();
    return m;
}

std::string os_text(std::string_view type, std::string_view version, std::string_view edition) {
    std::string out(type);
    if (!version.empty() && ascii_lower(version) != "unknown") out += " " + std::string(version);
    if (!edition.empty()) out += " (" + std::string(edition) + ")";
    return out;
}

Json embedded_config() { return Json{{"productName", std::string(build_config::kProductName)}}; }

Json build_about_info(const Json& config) {
    const Json bundle = config.is_object() && config.contains("bundle") ? config["bundle"] : Json();
    std::string name = or_default(text_member(config, "productName"), "Corvale Viewer");
    std::replace(name.begin(), name.end(), '-', ' ');
    const std::string homepage = or_default(text_member(bundle, "homepage"), build_config::kHomepage);
    const MemoryStats mem = read_memory_stats();

    Json info = default_version_info(text_member(config, "productName"));
    if (!info.is_object()) return Json();
    info["name"] = name;
    info["edition"] = nullptr;
    info["disclaimer"] = "This software is not provided or supported by the operator of Second Life.";
    info["dedication"] = std::string(build_config::kDedication);
    info["catchphrase"] = or_default(text_member(bundle, "longDescription"), "A lightweight buzz into the infinite grid.");
    info["description"] = or_default(text_member(bundle, "shortDescription"), "Minimalist client for Second Life");
    info["author"] = or_default(text_member(bundle, "publisher"), build_config::kAuthor);
    info["homepage"] = homepage;
    info["contact"] = Json{{"agentId", std::string(build_config::kContactId)},
                           {"label", std::string(build_config::kContactLabel)}};
    info["support"] = Json{{"issues", homepage + "/issues"}, {"discussions", homepage + "/discussions"}};
    info["sourceUrl"] = homepage;
    info["build"] = Json{{"profile", std::string(build_config::kProfile)},
                         {"optLevel", std::string(build_config::kOptLevel)},
                         {"lto", build_config::kLto},
                         {"compiler", std::string(build_config::kCompiler)},
                         {"target", std::string(build_config::kTarget)},
                         {"host", std::string(build_config::kHost)},
                         {"buildEpoch", std::string(build_config::kBuildEpoch)},
#ifdef NDEBUG
                         {"debugAssertions", false}};
#else
                         {"debugAssertions", true}};
#endif
    info["system"] = Json{{"os", "linux"},
                          {"osVersion", os_text(or_default(platform::os_release_value("NAME"), "Linux"), platform::os_release_value("VERSION_ID"),
                                                platform::os_release_value("VERSION_CODENAME"))},
                          {"arch", platform::build_arch()},
                          {"cpus", platform::logical_processors()},
                          {"memTotal", mem.total},
                          {"memUsed", mem.used},
                          {"memProcess", mem.process}};
    return info;
}

}  // namespace zoph::about
