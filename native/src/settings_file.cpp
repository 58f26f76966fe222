/*
 * Reads and writes the settings as one whole JSON object, and never overwrites a file it could not
 * understand. load and save both classify the existing file through read_file, and one that is
 * unusable is moved away by keep_aside. A save first checks the value in memory, then prepares the
 * folder, then hands the text to write_private_file, which fills a temporary file and renames it
 * into place. The limits on size and nesting are checked before a value reaches the parser or the
 * printer.
 */
#include "settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codec/text.hpp"
#include "platform/xdg.hpp"

namespace zoph::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "settings.json";

// Gives texts such as "Permission denied (os error 13)".
std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

// Copies well-formed UTF-8 sequences unchanged and puts a replacement mark for each byte that does
// not start one. The result is for display: two different paths may give the same text, so it
// cannot be turned back into a path.
std::string path_text_for_page(const fs::path& p) {
    const std::string& raw = p.native();
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // The lead byte tells the length: 0xC3 shifted right by 5 is 6, so two bytes. A
        // continuation byte, or one from 0xF8 on, gives 0 and is rejected.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the path is refused before its missing bytes are read.
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 0x2;
        // 0xC0 and 0xC1 could only encode ASCII in two bytes, an overlong form UTF-8 forbids.
        if (ok && len == 2 && c < 0xC2) ok = false;
        if (ok && len == 3) {
            unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(raw[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(raw[i + 2]) & 0x3Fu);
            // Values below 0x800 are overlong and D800 to DFFF are surrogates. ED A0 80, for
            // instance, decodes to D800 and is rejected.
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            unsigned cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(raw[i + 1]) & 0x3Fu) << 12) |
                          ((static_cast<unsigned char>(raw[i + 2]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(raw[i + 3]) & 0x3Fu);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing by one byte, not by the claimed length, keeps a good character that
            // follows a broken lead byte. ED A0 80 therefore yields three marks.
            ++i;
        }
    }
    return out;
}

namespace {

// Missing and Unusable must stay apart: the first means a fresh start, the second a file whose
// content has to be kept.
enum class FileState { Missing, Object, Unusable };

// Reads the file: Missing when it does not exist, Object with the value, or Unusable (cannot
// be read, not JSON, not an object).
FileState read_file(const fs::path& file, Json* value, std::string* why) {
    std::error_code ec;
    auto st = fs::symlink_status(file, ec);
    // The link itself is examined, so a dangling link is not Missing; opening it fails and makes
    // it Unusable.
    if (ec || st.type() == fs::file_type::not_found) return FileState::Missing;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (why) *why = os_error(errno);
        return FileState::Unusable;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        if (why) *why = "read error";
        return FileState::Unusable;
    }
    auto parsed = parse_strict(bytes);
    if (!parsed || !parsed->is_object()) {
        if (why) *why = "not a JSON object";
        return FileState::Unusable;
    }
    // save passes no value, since it needs just the state.
    if (value) *value = std::move(*parsed);
    return FileState::Object;
}

// Renames an unusable settings file to settings.json.bad-<ms> (with -N when taken).
bool keep_aside(const fs::path& dir, const fs::path& file, fs::path* kept, std::string* why) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string base = std::string(kFileName) + ".bad-" + std::to_string(ms);
    // Tries the plain name, then the endings -1 to -99, and gives up after that.
    for (int n = 0; n < 100; ++n) {
        fs::path target = dir / (n == 0 ? base : base + "-" + std::to_string(n));
        std::error_code ec;
        // Looking at the link itself makes a dangling link count as a taken name too.
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        // link + unlink never replaces an existing name; rename is the fallback for folders.
        if (::link(file.c_str(), target.c_str()) == 0) {
            ::unlink(file.c_str());
        } else if (::rename(file.c_str(), target.c_str()) != 0) {
            if (why) *why = os_error(errno);
            return false;
        }
        ::chmod(target.c_str(), 0600);
        if (kept) *kept = target;
        return true;
    }
    if (why) *why = "no free name for the copy";
    return false;
}

// write may accept just part of the text, so the loop goes on from where it stopped. A call
// interrupted by a signal is repeated.
bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The rename is an entry in the folder, so the folder is flushed as well for it to survive a power
// loss. A failure is not reported, as the new file is already in place.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// What stands in the way of writing `value` (nested `depth` deep) as the file: nesting beyond what
// a read takes back, or more text than the file may hold. Counts at least the indent and the
// texts of every line, stopping as soon as the budget is spent, so that neither the depth nor
// the length of the value reaches the pretty printer unchecked.
const char* unwritable(const Json& value, int depth, std::size_t& budget) {
    auto spend = [&budget](std::size_t n) {
        // Comparing before subtracting keeps the unsigned budget from wrapping round.
        if (n > budget) return false;
        budget -= n;
        return true;
    };
    // A value at depth 3 costs 7: six spaces of indent and one more character for its line.
    if (!spend(2 * static_cast<std::size_t>(depth) + 1)) return "Settings too large";
    if (value.is_string() && !spend(value.get_ref<const std::string&>().size())) return "Settings too large";
    if (!value.is_structured()) return nullptr;
    // The outermost container has depth 0, so 128 nested containers pass and the 129th is refused.
    if (depth + 1 > kMaxDepth) return "Settings nested too deeply";
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_object() && !spend(it.key().size())) return "Settings too large";
        if (const char* why = unwritable(*it, depth + 1, budget)) return why;
    }
    return nullptr;
}

}  // namespace

std::string pretty_text(const Json& value) {
    // The strict handler throws when a string is not valid UTF-8; save turns that into a failed
    // result.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
}

std::optional<Json> parse_strict(std::string_view bytes) {
    // The JSON parser would skip a byte-order mark silently, so it has to be refused here.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
        return std::nullopt;
    }
    // Measured on the raw text, before the parser builds nested values from it.
    if (codec_text::json_nesting_depth(bytes) > kMaxDepth) return std::nullopt;
    // The flags turn off exceptions and comments, so bad text comes back as a discarded value.
    Json v = Json::parse(bytes.begin(), bytes.end(), nullptr, false, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

CommandResult load(const fs::path& dir, Loaded* out) {
    const fs::path file = dir / kFileName;
    Json value;
    std::string why;
    // Filled locally and handed over at the end, so a failed load leaves the caller's object as it
    // was.
    Loaded result;
    switch (read_file(file, &value, &why)) {
        case FileState::Missing:
            break;
        case FileState::Object:
            result.settings = std::move(value);
            break;
        case FileState::Unusable: {
            fs::path kept;
            std::string rename_why;
            if (!keep_aside(dir, file, &kept, &rename_why)) {
                return CommandResult::fail("The settings file is unreadable (" + why +
                                           ") and could not be kept aside: " + rename_why);
            }
            result.kept_aside = kept;
            break;
        }
    }
    if (out) *out = std::move(result);
    return Json{{"ok", true}};
}

std::string write_private_file(const fs::path& dir, const std::string& name, const std::string& text,
                               std::string_view what) {
    // The temporary file sits in the same folder because rename cannot cross file systems.
    const fs::path file = dir / name;
    const fs::path temp = dir / (name + ".tmp");
    // O_TRUNC clears what an interrupted write left behind, and O_NOFOLLOW refuses a link planted
    // under the temporary name.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "Could not write " + std::string(what) + ": " + os_error(errno);
    // The mode given to open applies just to a newly created file, so fchmod sets it on a leftover
    // one too. The chain stops at the first failure, which keeps that step's errno.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    // Saved now because close may overwrite errno.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The rename has not happened yet, so an existing file still has its old content.
    if (!ok) return "Could not write " + std::string(what) + ": " + os_error(err);
    if (::rename(temp.c_str(), file.c_str()) != 0) return "Could not replace " + std::string(what) + ": " + os_error(errno);
    sync_dir(dir);
    return {};
}

CommandResult save(const fs::path& dir, const Json& value) {
    // The checks that need no disk come first: a refused value creates no folder and moves no
    // file.
    if (!value.is_object()) return CommandResult::fail("Settings must be an object");
    std::size_t budget = kMaxSettingsBytes;
    if (const char* why = unwritable(value, 0, budget)) return CommandResult::fail(why);
    std::string text;
    try {
        text = pretty_text(value);
    } catch (const std::exception& e) {
        return CommandResult::fail(std::string("Bad settings: ") + e.what());
    }
    // The budget was a lower estimate without punctuation, escapes or the digits of numbers, so
    // the finished text is measured again.
    if (text.size() > kMaxSettingsBytes) return CommandResult::fail("Settings too large");
    std::string reason;
    if (!platform::ensure_private_dir(dir, &reason)) {
        return CommandResult::fail("Could not create the data directory: " + reason);
    }
    const fs::path file = dir / kFileName;

    // A file that cannot be read back is never silently replaced.
    std::string why;
    if (read_file(file, nullptr, &why) == FileState::Unusable) {
        std::string rename_why;
        if (!keep_aside(dir, file, nullptr, &rename_why)) {
            return CommandResult::fail("Could not keep the unreadable settings file: " + rename_why);
        }
    }

    if (auto error = write_private_file(dir, kFileName, text, "settings"); !error.empty()) return CommandResult::fail(error);
    return Json{{"ok", true}};
}

}  // namespace zoph::settings
