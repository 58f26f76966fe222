/*
 * Gets the region's script vocabulary from the nearest source that has it. lsl_language asks the
 * one-entry memory cache, then a fresh file, then the region over HTTP, then a stale file, and
 * last the built-in lists. A fetched document is reshaped into sorted arrays by
 * lsl_syntax_from_document, stamped with a cache version, then written to the file and kept in
 * memory. The memory entry is guarded by its mutex and matched by capability URL, while the file
 * is chosen by grid name. lsl_language caches only results that name functions.
 */
#include "bridge/scripts/lsl_syntax.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"
#include "platform/xdg.hpp"

namespace zoph {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The member's text when it is a string, else none.
const std::string* text_member(const Json& value, const char* key) {
    const Json* v = json_member(value, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string trimmed_member(const Json& value, const char* key) {
    const std::string* t = text_member(value, key);
    return t ? std::string(trim_ws(*t)) : std::string();
}

// Both values must hold a string under "name"; the three converters passed to entries_of put one
// there.
bool by_name(const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
}

// The entries of one map member of the document, sorted by name as bytes.
Json entries_of(const Json& document, const char* key, Json (*convert)(const std::string&, const Json&)) {
    Json list = Json::array();
    if (!document.is_object()) return list;
    auto it = document.find(key);
    if (it == document.end() || !it->is_object()) return list;
    for (const auto& [name, value] : it->items()) list.push_back(convert(name, value));
    std::stable_sort(list.begin(), list.end(), by_name);
    return list;
}

Json names_of(const Json& document, const char* key) {
    Json list = Json::array();
    if (!document.is_object()) return list;
    auto it = document.find(key);
    if (it == document.end() || !it->is_object()) return list;
    std::vector<std::string> names;
    for (const auto& [name, value] : it->items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (auto& n : names) list.push_back(std::move(n));
    return list;
}

// A result worth keeping names at least one function: an empty vocabulary is a region that
// answered badly, and keeping it would leave the editor without words for days.
bool has_functions(const Json& result) {
    auto it = result.find("functions");
    return it != result.end() && it->is_array() && !it->empty();
}

std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < text.size())
        if (!codec_text::next_code_point(text, i, cp)) return false;
    return true;
}

// There is one slot, so a new URL replaces the entry of the one before.
void remember(AppState& app, const std::string& url, const Json& result) {
    std::lock_guard lock(app.lsl_syntax_cache.mutex);
    app.lsl_syntax_cache.entry = std::make_pair(url, result);
}

}  // namespace

Json lsl_syntax_fallback() {
    return Json{{"ok", true},
                {"fallback", true},
                {"functions", Json::array()},
                {"events", Json::array()},
                {"constants", Json::array()},
                {"types", {"float", "integer", "key", "list", "quaternion", "rotation", "string", "vector"}},
                {"controls", {"default", "do", "else", "for", "if", "jump", "return", "state", "while"}}};
}

// An argument is an object whose key is the argument's name: {"x": {"type": "integer"}} gives name
// "x" and type "integer". With several keys only the first in key order is read.
std::optional<Json> lsl_argument_to_json(const Json& element) {
    if (!element.is_object() || element.empty()) return std::nullopt;
    const auto first = element.items().begin();  // members are held in ascending key order
    const Json& w = first.value();
    return Json{{"name", first.key()}, {"type", string_field(w, "type")}, {"tooltip", trimmed_member(w, "tooltip")}};
}

Json lsl_arguments_to_json(const Json& value) {
    Json args = Json::array();
    if (!value.is_object()) return args;
    auto it = value.find("arguments");
    if (it == value.end() || !it->is_array()) return args;
    for (const auto& e : *it)
        if (auto a = lsl_argument_to_json(e)) args.push_back(std::move(*a));
    return args;
}

Json lsl_functions_to_json(const std::string& name, const Json& value) {
    const std::string* ret = text_member(value, "return");
    return Json{{"name", name},
                {"return", ret ? *ret : std::string("void")},
                {"args", lsl_arguments_to_json(value)},
                {"tooltip", trimmed_member(value, "tooltip")}};
}

Json lsl_events_to_json(const std::string& name, const Json& value) {
    return Json{{"name", name}, {"args", lsl_arguments_to_json(value)}, {"tooltip", trimmed_member(value, "tooltip")}};
}

Json lsl_constants_to_json(const std::string& name, const Json& value) {
    return Json{{"name", name}, {"type", string_field(value, "type")}, {"value", string_field(value, "value")}};
}

Json lsl_syntax_from_document(const Json& document) {
    return Json{{"ok", true},
                {"functions", entries_of(document, "functions", lsl_functions_to_json)},
                {"events", entries_of(document, "events", lsl_events_to_json)},
                {"constants", entries_of(document, "constants", lsl_constants_to_json)},
                {"types", names_of(document, "types")},
                {"controls", names_of(document, "controls")}};
}

std::optional<LslCacheFile> read_lsl_cache_file(const fs::path& file, fs::file_time_type now) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    auto text = read_whole(file);
    if (!text || !valid_utf8(*text)) return std::nullopt;
    Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto version = value.find("cacheVersion");
    // The integer test comes before get, and it also turns away 2.0, which the parser holds as a
    // float.
    if (version == value.end() || !version->is_number_integer() || version->get<std::int64_t>() != 2) return std::nullopt;
    if (!has_functions(value)) return std::nullopt;
    // A write time in the future counts as stale, as does an age of exactly 604800 seconds. Stale
    // contents are still returned, for lsl_language to use when the fetch fails.
    const bool fresh = now >= written && now - written < kLslSyntaxFresh;
    return LslCacheFile{std::move(value), fresh};
}

bool write_lsl_cache_file(const fs::path& file, const Json& result) {
    const fs::path dir = file.parent_path();
    if (!platform::ensure_private_dir(dir)) return false;
    // The temporary file sits in the target's own folder because rename replaces a file atomically
    // only within one file system.
    const fs::path temp = dir / (file.filename().string() + ".tmp");
    const std::string text = result.dump();
    // O_TRUNC clears a leftover from an interrupted write, and O_NOFOLLOW makes the open fail when
    // the temporary name is a symbolic link.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The mode given to open applies only when the file is created, so a leftover file needs its
    // mode set here.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

std::string lsl_syntax_file_name(std::string_view grid) {
    if (grid.empty()) return "lsl-syntax-unknown.json";
    // A plain name goes into the file name as it is: "my.grid" gives lsl-syntax-my.grid.json.
    // Capitals, spaces, slashes, a leading dot or more than 64 bytes lead to the hashed form, so
    // no path separator gets into the name.
    const bool plain = grid.size() <= 64 && grid.front() != '.' && std::all_of(grid.begin(), grid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    if (plain) return "lsl-syntax-" + std::string(grid) + ".json";
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : grid) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return "lsl-syntax-grid-" + std::string(hex) + ".json";
}

asio::awaitable<Outcome<Json>> lsl_language(std::shared_ptr<AppState> app, std::optional<fs::path> data_dir) {
    auto circuit = app->current_session();
    if (!circuit) co_return Outcome<Json>::fail("No active session");
    auto url = circuit->cap_url("LSLSyntax");
    if (!url) co_return Outcome<Json>::ok(lsl_syntax_fallback());
    {
        // The lock lives in this block only, so it is released before the first suspension below.
        std::lock_guard lock(app->lsl_syntax_cache.mutex);
        if (app->lsl_syntax_cache.entry && app->lsl_syntax_cache.entry->first == *url)
            co_return Outcome<Json>::ok(app->lsl_syntax_cache.entry->second);
    }
    std::optional<fs::path> file;
    std::optional<LslCacheFile> cached;
    // With no folder, file and cached stay empty, and the later steps that write the file or fall
    // back to it are passed over.
    if (data_dir && !data_dir->empty()) {
        std::string grid;
        {
            std::lock_guard lock(app->grid_mutex);
            grid = app->grid;
        }
        file = *data_dir / lsl_syntax_file_name(grid);
        cached = read_lsl_cache_file(*file, fs::file_time_type::clock::now());
        if (cached && cached->fresh) {
            // The copy for memory must be made before the result is moved out in the return.
            remember(*app, *url, cached->result);
            co_return Outcome<Json>::ok(std::move(cached->result));
        }
    }
    HttpRequest req;
    req.method = "GET";
    req.url = *url;
    req.content_type = "application/llsd+xml";
    req.timeout = std::chrono::seconds(60);
    req.user_agent = app->user_agent;
    req.block_private_targets = true;
    req.pin = (co_await resolve_pinned_address(req.url, std::string())).first;
    auto outcome = co_await execute_http_request(std::move(req));
    std::optional<Json> result;
    // None of the failure branches returns: they leave result empty, so control reaches the stale
    // file and then the built-in lists.
    if (!outcome) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "scripts: LSLSyntax fetch failed: " + outcome.error);
    } else if (outcome->status < 200 || outcome->status > 299) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "scripts: LSLSyntax HTTP " + std::to_string(outcome->status));
    } else if (auto decoded = decode_response_body(outcome->body, outcome->content_type); decoded.ok) {
        Json converted = lsl_syntax_from_document(decoded.value);
        // The stamp goes in before the file is written, since read_lsl_cache_file turns away
        // anything without the integer 2 here.
        converted["cacheVersion"] = 2;
        if (has_functions(converted)) result = std::move(converted);
        else if (diaglog_enabled()) diaglog_write(kCoreLogTag, "scripts: LSLSyntax document without functions");
    }
    if (result) {
        if (file) write_lsl_cache_file(*file, *result);
        remember(*app, *url, *result);
        co_return Outcome<Json>::ok(std::move(*result));
    }
    if (cached) {
        // Once remembered, a stale result answers later calls for this URL from memory, with no
        // new fetch as long as the entry stands. A file eight days old can serve this way.
        remember(*app, *url, cached->result);
        co_return Outcome<Json>::ok(std::move(cached->result));
    }
    // Neither remembered nor written, so the next call tries the region again.
    co_return Outcome<Json>::ok(lsl_syntax_fallback());
}

}  // namespace zoph
