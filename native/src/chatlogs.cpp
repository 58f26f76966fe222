/*
 * Appends, reads back, deletes and lists chat logs held as text files in folders by account and
 * kind. Account ids and conversation names go through parse_log_account and log_file_name before
 * they become parts of a path, so append, tail and delete_logs work out the same file for the same
 * conversation. append writes into the lower-case account folder; tail and delete_logs also search
 * other folders whose names parse to the same account, and tail turns to the shared tree last.
 * Nothing is remembered between calls: each one goes back to the disk. The commands report trouble
 * as a failed CommandResult, while walk_chat_logs leaves out what it cannot read.
 */
#include "chatlogs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bridge/session/chat_log_lines.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "version_info.hpp"

namespace zoph::chatlogs {

namespace fs = std::filesystem;

namespace {

// log_kind_dir refuses any kind not in this list, so a caller's kind cannot bring path parts of
// its own. walk_chat_logs visits these folders only.
constexpr std::string_view kKinds[] = {"avatars", "groups", "local"};
constexpr std::string_view kNilId = "00000000-0000-0000-0000-000000000000";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool known_kind(std::string_view kind) { return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds); }

// Reads errno, so it must be called before a close or another system call that could overwrite the
// reason.
std::string os_error() { return std::strerror(errno); }

// mkdir -p with every created level 0700 (chmod after mkdir, so the umask cannot widen or narrow it).
bool make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    // Parents come first. The recursion stops at a folder that exists, or at a path that is its
    // own parent, such as "/".
    if (dir.has_parent_path() && dir.parent_path() != dir && !make_private_dirs(dir.parent_path())) return false;
    // Only levels created here get the mode; a folder that was there before keeps the one it has.
    if (::mkdir(dir.c_str(), 0700) == 0) return ::chmod(dir.c_str(), 0700) == 0;
    // Another thread or process may have made the folder since the check above. That counts as
    // success, but a plain file of that name does not.
    return errno == EEXIST && fs::is_directory(dir, ec);
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Eight hex digits of the SHA-256 digest of the whole name: names that would otherwise share a
// file (cut alike, or nothing left after trimming) keep files of their own.
std::string name_digest(std::string_view name) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        // High half first: the byte 0xA3 gives "a3", and four bytes give the eight digits.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

// The longest prefix of whole characters of at most `bytes` bytes.
std::string_view whole_characters(std::string_view s, std::size_t bytes) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t next = i;
        codec_text::next_code_point(s, next, cp);
        // A character that would end past the limit is left out whole. With a limit of 91, a
        // three-byte character starting at offset 90 would end at 93, so 90 bytes are kept.
        if (next > bytes) break;
        keep = i = next;
    }
    return s.substr(0, keep);
}

// A text of dots only comes back empty, so "." and ".." do not survive as names.
std::string trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return std::string(s);
}

// "-" and eight lower-case hex digits at the end: the form of a name that carries its digest.
bool ends_like_digest(std::string_view s) {
    // Nine is the dash and its eight digits. "x-0123abcd" matches; "x-0123ABCD" does not, since
    // name_digest writes lower case only.
    if (s.size() < 9 || s[s.size() - 9] != '-') return false;
    for (char c : s.substr(s.size() - 8))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Compares the whole name, without regard to ASCII letter case: "con" and "Com1" match, "console"
// and "COM10" do not.
bool reserved_device_name(std::string_view s) {
    std::string up;
    for (char c : s) up += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
    return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links
}

// The folders on disk of an account: its lower-case name first, then folders whose names differ
// only in letter case (written by another program on a case-sensitive file system).
std::vector<std::string> account_folders_on_disk(const fs::path& data, const std::string& account) {
    // The lower-case name goes in whether or not its folder exists; delete_logs relies on it being
    // at the front.
    std::vector<std::string> out{account};
    std::error_code ec;
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        const std::string folder = it->path().filename().string();
        // Linked folders are left out, so a search stays within real folders of the data folder.
        if (folder != account && !it->is_symlink(e2) && it->is_directory(e2) && parse_log_account(folder) == account)
            out.push_back(folder);
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_log_account(std::string_view text) {
    std::string id = trim_unicode_space(text);
    if (id.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The dashes stand after 8, 12, 16 and 20 digits, which makes the groups 8-4-4-4-12. What
        // passes holds hex digits and dashes only, so it can serve as a single folder name.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex(id[i])) return std::nullopt;
        if (id[i] >= 'A' && id[i] <= 'F') id[i] = char(id[i] + 32);
    }
    if (id == kNilId) return std::nullopt;
    return id;
}

std::optional<fs::path> log_kind_dir(const fs::path& data, std::string_view account, std::string_view kind) {
    if (!known_kind(kind)) return std::nullopt;
    fs::path dir = data;
    // The account is joined as it is, and an absolute path would replace the data folder. Callers
    // here pass a parsed id, a folder name read from the disk, or the empty text for the shared
    // tree.
    if (!account.empty()) dir /= std::string(account);
    return dir / "logs" / std::string(kind);
}

std::string log_file_name(std::string_view name) {
    std::string mapped;
    // Whether a character was turned into "_" or dropped: the name then no longer tells itself
    // apart from others ("a/b", "a:b" and "a_b" all read "a_b").
    bool altered = false;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        char32_t cp = 0;
        // The test for ASCII must come before the cast to char: U+012F cut to one byte is 0x2F, a
        // slash, and would be replaced by mistake.
        if (!codec_text::next_code_point(name, i, cp) || is_control(cp) ||
            (cp < 0x80 && std::string_view("\"*/:<>?\\|").find(char(cp)) != std::string_view::npos)) {
            mapped += '_';
            altered = true;
            continue;
        }
        // Marks and overrides of writing direction would make a file name read other than it is.
        if (is_direction_control(cp)) {
            altered = true;
            continue;
        }
        mapped.append(name.substr(start, i - start));
    }
    // The second trimming of blanks takes those the dots were shielding: " . abc" becomes ". abc",
    // then " abc", then "abc".
    std::string s = trim_unicode_space(trim_dots(trim_unicode_space(mapped)));
    // Blanks and dots trimmed from the ends alter the name too (" abc", "abc." and "abc" differ).
    if (s != mapped) altered = true;
    // "-" and the digest: 9 bytes.
    if (s.size() > kMaxNameBytes) s = std::string(whole_characters(s, kMaxNameBytes - 9)) + "-" + name_digest(name);
    else if (!s.empty() && (altered || ends_like_digest(s))) {
        // An altered name carries the digest of what it was; so does an ordinary name that ends
        // as such a name would, so that no ordinary name ever takes an altered one's file.
        s = std::string(whole_characters(s, kMaxNameBytes - 9)) + "-" + name_digest(name);
    }
    // An empty rest skips the digest step above and gets a readable stem here: "..." becomes
    // "unnamed-" and its digest.
    if (s.empty()) s = name.empty() ? "unnamed" : "unnamed-" + name_digest(name);
    // Tested after the digest is added: "con" becomes "_con", while "con." has already become
    // "con-" and eight digits and needs no underscore.
    if (reserved_device_name(s)) s.insert(s.begin(), '_');
    return s + ".txt";
}

std::optional<fs::path> sanitize_log_name(const fs::path& data, std::string_view account, std::string_view kind,
                                          std::string_view name) {
    auto dir = log_kind_dir(data, account, kind);
    if (!dir) return std::nullopt;
    const std::string file = log_file_name(name);
    const fs::path path = *dir / file;
    // The last guard: the file must be one component directly inside its kind folder.
    if (file.find('/') != std::string::npos || file == "." || file == ".." || path.parent_path() != *dir)
        return std::nullopt;
    return path;
}

std::optional<fs::path> chat_log_file_path(const fs::path& data, std::string_view account, std::string_view kind,
                                           std::string_view name) {
    auto path = sanitize_log_name(data, account, kind, name);
    // The folders are made only once the kind and name have passed, so a refused target leaves
    // nothing on disk.
    if (!path || !path->has_parent_path() || !make_private_dirs(path->parent_path())) return std::nullopt;
    return path;
}

CommandResult append(const fs::path& data, std::string_view agent, std::string_view kind, std::string_view name,
                     std::string_view line) {
    // The limit is on the line as given, before it is put in safe form and gets its newline: 8192
    // bytes pass, 8193 are refused.
    if (line.size() > kMaxLineBytes) return CommandResult::fail("Log line too long");
    // The empty id is refused here, which keeps appends out of the shared tree.
    auto account = parse_log_account(agent);
    if (!account) return CommandResult::fail("Bad log account");
    auto path = chat_log_file_path(data, *account, kind, name);
    if (!path) return CommandResult::fail("Bad log target");

    // The records the core makes are in this form already; a line from elsewhere is put in it.
    std::string record = chat_log_safe_text(line);
    record += '\n';

    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the file itself is a link. The umask can take bits from the 0600 given here, and an
    // existing file keeps its old mode, hence the fchmod below.
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return CommandResult::fail("Could not open the log file: " + os_error());
    ::fchmod(fd, 0600);
    // A record cut short by a failing write (a full disk) is taken back, so that the file holds
    // whole records only and the record can be written again.
    const off_t start = ::lseek(fd, 0, SEEK_END);
    std::size_t done = 0;
    // write may take only part of the record, so the loop goes on from the first byte not yet
    // written.
    while (done < record.size()) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is saved first, because ftruncate and close may change errno.
            const std::string why = n == 0 ? std::string("nothing was written") : os_error();
            // If a file of 500 bytes took 30 bytes of an 80-byte record before the failure, it is
            // cut back to 500. This counts on a single writer: bytes appended by another since the
            // lseek would be cut off too.
            if (done > 0 && start >= 0) {
                [[maybe_unused]] const int undone = ::ftruncate(fd, start);
            }
            ::close(fd);
            return CommandResult::fail("Could not write the log file: " + why);
        }
        done += std::size_t(n);
    }
    // Some file systems report a delayed write error only on close, so its result counts as part
    // of the write.
    if (::close(fd) != 0) return CommandResult::fail("Could not write the log file: " + os_error());
    return Json{{"ok", true}};
}

CommandResult tail(const fs::path& data, std::string_view agent, std::string_view kind, std::string_view name,
                   std::optional<std::int64_t> lines) {
    auto account = parse_log_account(agent);
    if (!account) return CommandResult::fail("Bad log account");
    std::int64_t count = lines.value_or(kDefaultTailLines);
    // A request for 0 or -5 lines gives 1, and one for 500 gives 100.
    count = std::clamp<std::int64_t>(count, 1, kMaxTailLines);

    std::optional<fs::path> file;
    auto folders = account_folders_on_disk(data, *account);
    // The empty name stands for the shared tree and goes last, so an account's own file wins. The
    // first file found is the only one read; logs are not merged.
    folders.emplace_back();
    for (const std::string& acc : folders) {
        auto p = sanitize_log_name(data, acc, kind, name);
        if (p && regular_file(*p)) {
            file = p;
            break;
        }
    }
    // A conversation without a log is no error. A bad kind ends here too, as sanitize_log_name
    // gives no path for it.
    if (!file) return Json{{"ok", true}, {"lines", Json::array()}};

    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CommandResult::fail("Could not read the log file: " + os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::string why = os_error();
        ::close(fd);
        return CommandResult::fail("Could not read the log file: " + why);
    }
    const auto size = std::uint64_t(st.st_size);
    // Only the end of the file is read: for 100000 bytes, reading starts at 34464.
    off_t offset = size > kTailWindowBytes ? off_t(size - kTailWindowBytes) : 0;
    std::string bytes;
    bytes.resize(kTailWindowBytes);
    std::size_t got = 0;
    while (got < kTailWindowBytes) {
        const ssize_t n = ::pread(fd, bytes.data() + got, kTailWindowBytes - got, offset + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = os_error();
            ::close(fd);
            return CommandResult::fail("Could not read the log file: " + why);
        }
        // The end of the file came before the window was full, as with any file smaller than the
        // window.
        if (n == 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    bytes.resize(got);

    const std::string text = lossy_utf8(bytes);
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        // Text after the last newline still counts as a line.
        if (last) end = text.size();
        std::string_view l(text.data() + start, end - start);
        if (!last && !l.empty() && l.back() == '\r') l.remove_suffix(1);
        // Blank lines are dropped before counting, so they use up none of the requested lines.
        if (!trim_unicode_space(l).empty()) kept.emplace_back(l);
        start = end + 1;
    }
    // The window may open in the middle of a line or a character, so the first line kept is given
    // up, even if it happens to be whole. The result can therefore be shorter than asked: of
    // records of 8193 bytes with their newline, only 7 fit whole in 65536 bytes.
    if (size > kTailWindowBytes && !kept.empty()) kept.erase(kept.begin());
    Json out = Json::array();
    // The comparison keeps the unsigned subtraction from wrapping. With 25 lines kept and 10 asked
    // for, output starts at index 15.
    const std::size_t from = kept.size() > std::size_t(count) ? kept.size() - std::size_t(count) : 0;
    for (std::size_t i = from; i < kept.size(); ++i) out.push_back(std::move(kept[i]));
    return Json{{"ok", true}, {"lines", std::move(out)}};
}

CommandResult delete_logs(const fs::path& data, std::string_view agent, std::string_view kind,
                          const std::optional<std::string>& name) {
    // An empty agent means the shared tree alone; with an account given, the shared tree is not
    // touched.
    std::vector<std::string> folders{std::string()};
    if (!agent.empty()) {
        auto parsed = parse_log_account(agent);
        if (!parsed) return CommandResult::fail("Bad log account");
        folders = account_folders_on_disk(data, *parsed);
    }
    // Whether log_kind_dir gives a path depends on the kind alone, so this one check lets the loop
    // below dereference its result for every folder.
    if (!log_kind_dir(data, folders.front(), kind)) return CommandResult::fail("Bad log kind");

    std::uint64_t deleted = 0;
    if (name) {
        auto path = chat_log_file_path(data, folders.front(), kind, *name);
        if (!path) return CommandResult::fail("Bad log target");
        // Other folders are tried only while no file has been found. At most one file is deleted,
        // even if several folders hold the name.
        for (std::size_t i = 1; i < folders.size() && !regular_file(*path); ++i) {
            auto other = sanitize_log_name(data, folders[i], kind, *name);
            if (other && regular_file(*other)) path = other;
        }
        if (regular_file(*path)) {
            std::error_code ec;
            if (!fs::remove(*path, ec) || ec) return CommandResult::fail("Could not delete the log: " + ec.message());
            deleted = 1;
        }
    } else {
        for (const std::string& folder : folders) {
            std::error_code ec;
            // A missing folder sets ec, and the loop simply does not run.
            for (fs::directory_iterator it(*log_kind_dir(data, folder, kind), ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code e2;
                // is_regular_file looks through links, so they need a test of their own to be left
                // in place.
                if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
                // A file that cannot be removed is passed over and not counted; the command still
                // reports ok.
                if (fs::remove(it->path(), e2) && !e2) ++deleted;
            }
        }
    }
    return Json{{"ok", true}, {"deleted", deleted}};
}

std::vector<ChatLogEntry> walk_chat_logs(const fs::path& data) {
    // (normalised id, folder name on disk); the shared tree first.
    std::vector<std::pair<std::string, std::string>> accounts;
    std::error_code ec;
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
        const std::string folder = it->path().filename().string();
        // The folder name is kept beside the id because the path needs the spelling on disk, while
        // entries carry the lower-case id. Two folders differing in case thus list under one
        // agent.
        if (auto id = parse_log_account(folder)) accounts.emplace_back(*id, folder);
    }
    std::sort(accounts.begin(), accounts.end());
    accounts.insert(accounts.begin(), {std::string(), std::string()});

    std::vector<ChatLogEntry> entries;
    for (const auto& [id, folder] : accounts) {
        for (std::string_view kind : kKinds) {
            const fs::path dir = log_kind_dir(data, folder, kind).value();
            std::error_code e;
            for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
                std::error_code e2;
                if (it->is_symlink(e2) || it->is_directory(e2) || e2) continue;
                // File names on disk can be any bytes; the conversion makes them valid text for
                // the JSON list.
                const std::string file = lossy_utf8(it->path().filename().string());
                if (file.size() < 4 || !file.ends_with(".txt")) continue;
                const auto size = it->file_size(e2);
                if (e2) continue;
                // The name is the one on disk, digest included, and may differ from the
                // conversation's name: "a/b" is listed as "a_b-" and eight digits.
                entries.push_back({id, std::string(kind), file.substr(0, file.size() - 4), size});
            }
        }
    }
    // Lower-case names are worked out once here, not again in each comparison; keys[i] belongs to
    // entries[i].
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode_lower(entries[i].name), i);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Positions are sorted, not the entries, so the keys stay matched during the sort. Being
    // stable, it leaves names that differ only in case, such as "Bob" and "bob", in the order they
    // were found.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = entries[a];
        const auto& y = entries[b];
        if (x.agent != y.agent) return x.agent < y.agent;
        if (x.kind != y.kind) return x.kind < y.kind;
        return keys[a].first < keys[b].first;
    });
    std::vector<ChatLogEntry> sorted;
    sorted.reserve(entries.size());
    // Each position occurs once in the order, so no entry is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    return sorted;
}

Json list_json(const std::vector<ChatLogEntry>& entries) {
    // Starting from an array makes an empty list come out as [] and not null.
    Json logs = Json::array();
    for (const auto& e : entries)
        logs.push_back(Json{{"agent", e.agent}, {"kind", e.kind}, {"name", e.name}, {"bytes", e.bytes}});
    return logs;
}

}  // namespace zoph::chatlogs
