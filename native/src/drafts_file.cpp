/*
 * Keeps editor drafts as JSON files, one per key, in a folder under the data directory. Saving
 * checks the key and the size before it touches the disk, then writes the file and deletes the
 * oldest others beyond the limit. Loading goes through the same folder listing and skips files
 * that read_draft refuses. The key is stored inside the file as well, because loading takes it
 * from there and not from the file name.
 */
#include "drafts_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/xdg.hpp"
#include "settings_file.hpp"

namespace zoph::drafts {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "drafts";
constexpr std::string_view kSuffix = ".json";

// Keys are the editors' own names (a prefix and an item id): letters, digits and ": . _ -".
bool good_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyBytes) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
               c == '_' || c == '-';
    });
}

// The key's bytes in hex: one file per key, and no key can name a path.
std::string file_name(std::string_view key) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Two digits per byte, so a:1 becomes 613a31.json, and keys that differ only in letter case
    // still get different names.
    for (unsigned char c : key) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out + std::string(kSuffix);
}

std::optional<Json> read_draft(const fs::path& file) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is refused even if it leads to a regular
    // file. A failed file_size returns the largest value and is refused too. The size is tested
    // before reading so that a huge file never reaches memory.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) > kMaxDraftBytes * 2) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = settings::parse_strict(bytes);
    if (!doc || !doc->is_object() || !doc->contains("key") || !(*doc)["key"].is_string() || !doc->contains("value"))
        return std::nullopt;
    if (!good_key((*doc)["key"].get_ref<const std::string&>())) return std::nullopt;
    return doc;
}

// The draft files, oldest written first.
std::vector<fs::path> draft_files(const fs::path& dir) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    // A folder that does not exist sets ec, so the list is empty and loading answers with no
    // drafts.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != kSuffix || !it->is_regular_file(ec)) continue;
        found.emplace_back(it->last_write_time(ec), p);
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace

CommandResult load_all(const fs::path& data_dir) {
    Json drafts = Json::object();
    for (const auto& file : draft_files(data_dir / kFolder)) {
        // Files come oldest first, so if two hold the same key the later written value stays.
        if (auto doc = read_draft(file)) drafts[(*doc)["key"].get<std::string>()] = std::move((*doc)["value"]);
    }
    return Json{{"ok", true}, {"drafts", std::move(drafts)}};
}

CommandResult save(const fs::path& data_dir, const std::string& key, const Json& value) {
    if (!good_key(key)) return CommandResult::fail("Bad draft key");
    std::string text;
    try {
        // The strict handler throws on text that is not valid UTF-8; the catch turns that into a
        // failed result before anything is written.
        text = Json{{"key", key}, {"value", value}}.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return CommandResult::fail("Bad draft");
    }
    if (text.size() > kMaxDraftBytes) return CommandResult::fail("Draft too large");
    const fs::path dir = data_dir / kFolder;
    std::string reason;
    if (!platform::ensure_private_dir(dir, &reason)) return CommandResult::fail("Could not create the drafts folder: " + reason);
    const std::string name = file_name(key);
    if (auto error = settings::write_private_file(dir, name, text, "the draft"); !error.empty())
        return CommandResult::fail(error);
    auto files = draft_files(dir);
    // The draft just saved is taken out of the list, so the pruning below cannot delete it even
    // when file times are equal.
    std::erase_if(files, [&](const fs::path& p) { return p.filename() == name; });
    std::error_code ec;
    // Leaves room for the new file: with a limit of 3 and 3 others, only i = 0 passes, so one is
    // removed and 2 remain beside it.
    for (std::size_t i = 0; i + kMaxDrafts <= files.size(); ++i) fs::remove(files[i], ec);
    return Json{{"ok", true}};
}

CommandResult remove(const fs::path& data_dir, const std::string& key) {
    if (!good_key(key)) return CommandResult::fail("Bad draft key");
    std::error_code ec;
    // Removing a draft that does not exist still answers ok, with deleted 0.
    const bool gone = fs::remove(data_dir / kFolder / file_name(key), ec);
    return Json{{"ok", true}, {"deleted", gone ? 1 : 0}};
}

}  // namespace zoph::drafts
