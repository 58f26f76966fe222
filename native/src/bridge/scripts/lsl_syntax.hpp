#pragma once
// The region's LSL vocabulary for the script editor: the LSLSyntax document reduced to a compact
// result, kept in memory per capability URL and in one file per grid for 7 days, with a small
// built-in result when nothing else can be had.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;

// The cache file of a grid (its lower-case name; empty when unknown): "lsl-syntax-<grid>.json"
// for a plain name, the name's hash in place of one with other characters.
std::string lsl_syntax_file_name(std::string_view grid);
inline constexpr std::chrono::seconds kLslSyntaxFresh{604800};

// The built-in result: types and control words only, marked `fallback`.
Json lsl_syntax_fallback();
// One member (name, value) of the document's `functions`, `events` or `constants` map.
Json lsl_functions_to_json(const std::string& name, const Json& value);
Json lsl_events_to_json(const std::string& name, const Json& value);
Json lsl_constants_to_json(const std::string& name, const Json& value);
// The argument entries of a function or event value.
Json lsl_arguments_to_json(const Json& value);
// One element of an `arguments` array, or none when it is skipped.
std::optional<Json> lsl_argument_to_json(const Json& element);
// The whole document turned into a result (without `cacheVersion`).
Json lsl_syntax_from_document(const Json& document);

// What the cache file gave: its result and whether it is still fresh at `now`.
struct LslCacheFile {
    Json result;
    bool fresh = false;
};
// Reads the cache file; none when it is missing, unreadable, not UTF-8, not JSON, not an
// object with the integer `cacheVersion` 2, or holds no functions.
std::optional<LslCacheFile> read_lsl_cache_file(const std::filesystem::path& file,
                                                std::filesystem::file_time_type now);
// Writes the result through a temporary file and a rename, mode 0600; false on failure.
bool write_lsl_cache_file(const std::filesystem::path& file, const Json& result);

// The command's body. `data_dir` is the application-data folder (none: no file is used).
boost::asio::awaitable<Outcome<Json>> lsl_language(std::shared_ptr<AppState> app,
                                                   std::optional<std::filesystem::path> data_dir);

}  // namespace zoph
