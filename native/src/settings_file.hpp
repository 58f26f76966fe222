#pragma once
// The settings file: one JSON object in settings.json inside the per-user data folder, read and
// written whole for the front end's storage. The core never interprets its members.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "core/json.hpp"

namespace zoph::settings {

inline constexpr std::size_t kMaxSettingsBytes = 1048576;
inline constexpr int kMaxDepth = 128;

// The stored object as text: two-space indent, keys in byte order, UTF-8, no final newline.
std::string pretty_text(const Json& value);

// Text of a path for the page: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text_for_page(const std::filesystem::path& p);

// Strict reading: one JSON value with only space, tab, CR and LF around it, no byte-order
// mark, nesting at most kMaxDepth. Nothing for an unreadable text.
std::optional<Json> parse_strict(std::string_view bytes);

struct Loaded {
    Json settings = Json::object();
    // Set when an existing file could not be used and was renamed to this path.
    std::optional<std::filesystem::path> kept_aside;
};

// Reads settings.json in dir. A missing file gives an empty object. A file that exists but is
// not a readable object is renamed aside first (so no later save replaces it) and an empty
// object is answered; when it cannot be renamed the load fails with the reason.
CommandResult load(const std::filesystem::path& dir, Loaded* out);

// Writes the text whole into dir/name: into name + ".tmp" (0600), flushed to disk, then renamed
// over the file. Empty on success, else "Could not write WHAT: ..." or "Could not replace WHAT: ...".
std::string write_private_file(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                               std::string_view what);

// Replaces settings.json in dir with the object: the whole text into settings.json.tmp (0600),
// flushed to disk, then renamed over the file. An existing unreadable file is kept aside first.
CommandResult save(const std::filesystem::path& dir, const Json& value);

}  // namespace zoph::settings
