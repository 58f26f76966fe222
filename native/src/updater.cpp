/*
 * Finds a newer release at the configured endpoints, verifies its minisign signature and replaces
 * the running executable with it. build() checks the configuration and splits the public key;
 * check() fetches a JSON manifest and yields a record, or nothing when no newer version is
 * offered; download_and_install() takes that record, fetches the package and passes it to
 * install(). There the order matters: status, signature, signed version, and the disk write last.
 * Failures travel as texts, in an Outcome or, for the signature and file steps, in a plain string
 * that is empty on success.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/http/http.hpp"
#include "build_config.hpp"
#include "codec/text.hpp"
#include "core/json.hpp"
#include "options.hpp"
#include "platform/system.hpp"
#include "version_info.hpp"

namespace zoph::updater {

namespace fs = std::filesystem;

namespace {

const char* reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// 404 becomes "404 Not Found", while 418 stays "418" because its phrase is empty.
// check_failure_message looks for "404" and "not found", so the wording matters to it.
std::string status_text(long status) {
    std::string s = std::to_string(status);
    if (const char* r = reason_phrase(status); *r) s += std::string(" ") + r;
    return s;
}

bool loopback_host(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// https, or http to a loopback host while private hosts are allowed (a local test service).
bool allowed_url(std::string_view url, bool* plain_http) {
    *plain_http = false;
    // The scheme alone is 8 characters long, so at least one character must follow it.
    if (url.starts_with("https://")) return url.size() > 8;
    if (!url.starts_with("http://") || !allow_private_hosts()) return false;
    std::string_view rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.find('@') != std::string_view::npos) return false;
    if (!host.starts_with("[")) host = host.substr(0, host.find(':'));
    else host = host.substr(0, host.find(']') + 1);
    *plain_http = true;
    return loopback_host(host);
}

// One GET through the core's guarded client: the address guard and a pin on the first URL and
// on every redirect, never from https to http, no proxy of the environment. Fails with a text for
// a refused URL or a transfer error.
boost::asio::awaitable<Outcome<Fetched>> fetch(std::string url, const char* accept, std::uint64_t cap,
                                               std::chrono::seconds timeout) {
    using R = Outcome<Fetched>;
    bool plain = false;
    std::optional<R> result;
    // A refused URL fills the result here, which skips the request below.
    if (!allowed_url(url, &plain)) result = R::fail("Update addresses must use https: " + url);
    if (!result) {
        HttpRequest req;
        req.method = "GET";
        req.url = url;
        req.accept = accept;
        req.user_agent = "zoph-client-updater/" + std::string(ZOPH_VERSION);
        req.timeout = timeout;
        req.max_body = cap;
        req.keep_bytes = true;
        req.block_private_targets = true;
        req.opaque_transport_errors = true;
        auto got = co_await execute_http_request(std::move(req));
        // Any HTTP status counts as a fetched answer, a 404 too; fetch_manifest and install judge
        // the status themselves.
        if (got) result = R::ok(Fetched{got->status, std::move(got->body)});
        else if (std::string_view(got.error).starts_with(kResponseTooLarge))
            result = R::fail("The update service sent more than the allowed size.");
        else if (got.error == kServerUnreachable) result = R::fail("The update service could not be reached.");
        else result = R::fail("The update service could not be reached: " + got.error);
    }
    co_return std::move(*result);
}

std::optional<std::vector<unsigned char>> base64_bytes(std::string_view text) {
    auto bytes = codec_text::strict_base64(trim_unicode_space(text));
    if (!bytes) return std::nullopt;
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// The lines of a text without their CR, empty ones dropped.
std::vector<std::string> text_lines(std::string_view text) {
    // "a\r\n\r\nb" gives "a" and "b"; the last line needs no newline. Because blank lines vanish,
    // verify_minisign can address its four lines by fixed index.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(start, end - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!l.empty()) lines.emplace_back(l);
        start = end + 1;
    }
    return lines;
}

// The release named in a trusted comment ("... version:0.13.0 ..."), empty when none.
std::string signed_version(std::string_view comment) {
    std::size_t at = 0;
    while ((at = comment.find("version:", at)) != std::string_view::npos) {
        // The marker counts only at the start or after a blank, so "fileversion:1" is passed over.
        // From "timestamp:1 version:0.13.0 file:x" the result is "0.13.0", cut at the next blank;
        // the first marker that counts wins.
        if (at == 0 || comment[at - 1] == ' ' || comment[at - 1] == '\t') {
            std::string_view v = comment.substr(at + 8);
            return std::string(v.substr(0, v.find_first_of(" \t")));
        }
        at += 8;
    }
    return {};
}

// A missing key and a value that is not a string both give an empty text, which read_manifest then
// refuses as a missing version, address or signature.
std::string text_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string os_error() { return std::strerror(errno); }

// An empty `pre` means a full release: parse_version refuses a dash with nothing after it, so the
// two cases cannot be confused. Build metadata is not kept and so plays no part in comparisons.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;
};

// MAJOR.MINOR.PATCH with an optional "-pre" and "+build" ("v" in front allowed).
std::optional<Version> parse_version(std::string_view s) {
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    // The build part goes before the dash is looked for; otherwise "1.2.3+a-b" would be read as a
    // pre-release "b".
    s = s.substr(0, s.find('+'));
    Version v;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(s.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        s = s.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = s.find('.');
        const std::string_view digits = s.substr(0, dot);
        if (digits.empty() || digits.size() > 18 || (i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        for (char c : digits)
            if (c < '0' || c > '9') return std::nullopt;
        *parts[i] = std::stoull(std::string(digits));
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    }
    return v;
}

// Writes the verified bytes into a new private folder beside the executable by exclusive
// create, then renames them over it. The folder is removed again in every case.
std::string put_in_place(const fs::path& executable, const std::string& bytes) {
    // The staging folder sits in the executable's own directory so that both are normally on one
    // file system, as rename() cannot move a file across two.
    const fs::path dir = executable.parent_path();
    std::string templ = (dir / ".zoph-update-XXXXXX").string();
    // mkdtemp writes the name it chose over the X characters, so `templ` holds the real folder
    // path only after this call.
    if (!::mkdtemp(templ.data())) return "Could not prepare the update: " + os_error();
    const fs::path folder = templ;
    const fs::path staged = folder / executable.filename();
    // Errors are ignored here: after a successful rename the staged name no longer exists and only
    // the empty folder is left to remove.
    auto cleanup = [&] {
        std::error_code ec;
        fs::remove(staged, ec);
        fs::remove(folder, ec);
    };
    ::chmod(folder.c_str(), 0700);
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        // The error text is taken before cleanup(), whose own system calls may overwrite errno.
        const std::string why = os_error();
        cleanup();
        return "Could not write the update: " + why;
    }
    std::size_t done = 0;
    // write() may take fewer bytes than asked, so the loop goes on from `done`. An interrupted
    // call is repeated; any other stop leaves `done` short, which the size comparison below turns
    // into a failure.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    struct stat st {};
    // The old file's permissions carry over without write access for group and others and without
    // set-id bits, and the owner always gets full access: 0775 becomes 0755, 0644 becomes 0744. If
    // the old file cannot be examined, 0755 is used.
    const mode_t mode = ::stat(executable.c_str(), &st) == 0 ? (st.st_mode & 0755) | 0700 : 0755;
    // fchmod sets the exact mode, which the umask could have narrowed at open(). fsync puts the
    // contents on disk before the rename gives them the executable's name.
    const bool written = done == bytes.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // close() stands first in the condition so that the descriptor is released even when writing
    // has already failed.
    if (::close(fd) != 0 || !written) {
        const std::string why = os_error();
        cleanup();
        return "Could not write the update: " + why;
    }
    // Renaming swaps the directory entry in one step, so the path holds either the old or the new
    // program in full. The running process keeps its old file; opening that file for writing would
    // be refused while it executes.
    if (::rename(staged.c_str(), executable.c_str()) != 0) {
        const std::string why = os_error();
        cleanup();
        return "Could not install the update: " + why;
    }
    cleanup();
    return {};
}

}  // namespace

std::string check_failure_message(std::string_view failure) {
    const std::string hint =
        "Update feed not found. On GitHub, this release must not be marked pre-release, or "
        "/releases/latest/latest.json will 404.";
    // The tests run from specific to general: a text with "404", then an empty one, then "not
    // found" in any letter case. Other texts, such as one ending in "503 Service Unavailable", are
    // shown behind a fixed prefix.
    if (failure.find("404") != std::string_view::npos) return hint;
    if (failure.empty()) return "Could not check for updates.";
    if (ascii_lower(failure).find("not found") != std::string::npos) return hint;
    return "Could not check for updates: " + std::string(failure);
}

// Gives nothing unless at least one endpoint and a key are built in. Endpoints stand one per line,
// and their order is the order in which fetch_manifest tries them.
std::optional<UpdateConfig> embedded_update_config() {
    UpdateConfig c;
    for (const std::string& line : text_lines(build_config::kUpdateEndpoints)) {
        std::string url = trim_unicode_space(line);
        if (!url.empty()) c.endpoints.push_back(std::move(url));
    }
    c.public_key = trim_unicode_space(build_config::kUpdatePublicKey);
    if (c.endpoints.empty() || c.public_key.empty()) return std::nullopt;
    return c;
}

UpdaterEnv running_env() {
    UpdaterEnv env;
    env.arch = platform::build_arch();
    env.current_version = ZOPH_VERSION;
    std::error_code ec;
    // On an error the path stays empty, and Updater::build then refuses the environment.
    env.executable = fs::read_symlink("/proc/self/exe", ec);
    return env;
}

std::string fill_placeholders(std::string url, const UpdaterEnv& env) {
    const std::pair<std::string_view, const std::string*> subs[] = {
        {"{{target}}", &env.target},
        {"{{arch}}", &env.arch},
        {"{{current_version}}", &env.current_version},
        {"{{bundle_type}}", &env.bundle_type},
    };
    for (const auto& [key, value] : subs) {
        // The search resumes behind the inserted value, so a value that contains its own
        // placeholder cannot make the loop run forever.
        for (std::size_t at = url.find(key); at != std::string::npos; at = url.find(key, at + value->size()))
            url.replace(at, key.size(), *value);
    }
    return url;
}

// No result means that one of the texts is not a version, which callers must keep apart from
// false, the answer for an equal or older candidate. Parts compare as numbers: 0.13.0 is newer
// than 0.9.5, since 13 > 9.
std::optional<bool> version_newer(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    if (!a || !b) return std::nullopt;
    if (a->major != b->major) return a->major > b->major;
    if (a->minor != b->minor) return a->minor > b->minor;
    if (a->patch != b->patch) return a->patch > b->patch;
    // With equal numbers, a release beats its own pre-release: 1.2.0 is newer than 1.2.0-rc1.
    if (a->pre.empty() != b->pre.empty()) return a->pre.empty();
    return a->pre > b->pre;
}

// Checks two signatures with the same key: one over the package and one over the trusted comment.
// `key_id` must hold 8 bytes and `key` 32, as Updater::build cuts them; their sizes are not
// checked here.
std::string verify_minisign(std::string_view message, std::string_view minisig_text,
                            const std::vector<unsigned char>& key_id, const std::vector<unsigned char>& key,
                            std::string* trusted_comment) {
    const auto lines = text_lines(minisig_text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return "The package signature is malformed.";
    auto sig = base64_bytes(lines[1]);
    auto global = base64_bytes(lines[3]);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The second
    // signature is the bare 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return "The package signature is malformed.";
    // "ED" signs the 64-byte BLAKE2b hash of the package, "Ed" the package itself; the two need
    // different input to the check below.
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return "The package signature is malformed.";
    if (!std::equal(key_id.begin(), key_id.end(), sig->begin() + 2))
        return "The package was signed with another key.";
    const unsigned char* signature = sig->data() + 10;
    int bad = 0;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.data());
    } else {
        bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                          key.data());
    }
    if (bad) return "The package signature does not match.";
    const std::string comment = lines[2].substr(kTrusted.size());
    // The second signature covers the first one's 64 bytes followed by the comment, which ties the
    // comment to this package: one taken from another release's signature would not match.
    std::string signed_part(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
    signed_part += comment;
    if (crypto_sign_verify_detached(global->data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                    signed_part.size(), key.data()))
        return "The package signature's trusted comment does not match.";
    // The comment is handed out only after both checks pass, so a caller's string stays untouched
    // on failure.
    if (trusted_comment) *trusted_comment = comment;
    return {};
}

Outcome<Updater> Updater::build(const UpdateConfig& config, UpdaterEnv env) {
    // sodium_init() returns 1 when the library is already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0) return Outcome<Updater>::fail("The signature library could not be started.");
    if (config.endpoints.empty()) return Outcome<Updater>::fail("No update endpoint is set.");
    if (env.arch.empty() || env.arch == "unknown") return Outcome<Updater>::fail("Unsupported processor architecture.");
    if (env.executable.empty() || !env.executable.has_parent_path())
        return Outcome<Updater>::fail("The running executable could not be found.");
    Updater u;
    for (const auto& e : config.endpoints) {
        bool plain = false;
        // The address is checked with its placeholders filled in but stored unfilled;
        // fetch_manifest fills it again for each request, and fetch repeats the check.
        if (!allowed_url(fill_placeholders(e, env), &plain))
            return Outcome<Updater>::fail("Update endpoints must use https.");
        u.endpoints_.push_back(e);
    }
    // The key's base64 line: the last line that is not a comment.
    std::string line;
    // Both a bare base64 line and a complete key file with its comment line are accepted.
    for (const auto& l : text_lines(config.public_key))
        if (!l.starts_with("untrusted comment:")) line = l;
    auto key = base64_bytes(line);
    // A key has 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. The
    // algorithm reads "Ed" here even when packages are signed in the "ED" form.
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return Outcome<Updater>::fail("The update public key is not a minisign key.");
    u.key_id_.assign(key->begin() + 2, key->begin() + 10);
    u.key_.assign(key->begin() + 10, key->end());
    u.env_ = std::move(env);
    return Outcome<Updater>::ok(std::move(u));
}

boost::asio::awaitable<Outcome<std::optional<UpdateRecord>>> Updater::check() const {
    co_return read_manifest(co_await fetch_manifest());
}

boost::asio::awaitable<Outcome<Fetched>> Updater::fetch_manifest() const {
    std::string failure = "No update endpoint answered.";
    std::optional<Fetched> answer;
    // The first endpoint with a 2xx status wins, and if none has one, the last failure is
    // reported. The contents are judged later in read_manifest, so a malformed manifest does not
    // lead on to the next endpoint.
    for (const auto& e : endpoints_) {
        auto got = co_await fetch(fill_placeholders(e, env_), "application/json", kMaxManifestBytes, std::chrono::seconds(30));
        if (!got) {
            failure = got.error;
            continue;
        }
        if (got->status >= 200 && got->status <= 299) {
            answer = std::move(*got);
            break;
        }
        failure = "Update manifest request failed with status: " + status_text(got->status);
    }
    co_return answer ? Outcome<Fetched>::ok(std::move(*answer)) : Outcome<Fetched>::fail(failure);
}

Outcome<std::optional<UpdateRecord>> Updater::read_manifest(Outcome<Fetched> answer) const {
    using Result = Outcome<std::optional<UpdateRecord>>;
    if (!answer) return Result::fail(answer.error);
    // 204 is the service's way to say there is no update; it has no body to parse, so it must be
    // handled first.
    if (answer->status == 204) return Result::ok(std::nullopt);

    // With exceptions turned off, a parse error gives a discarded value, which is no object
    // either, so one test covers both cases.
    const Json manifest = Json::parse(answer->body, nullptr, false);
    if (!manifest.is_object()) return Result::fail("The update manifest is not valid JSON.");
    UpdateRecord record;
    record.version = text_of(manifest, "version");
    auto newer = version_newer(record.version, env_.current_version);
    if (!newer) return Result::fail("The update manifest has no valid version.");
    if (!*newer) return Result::ok(std::nullopt);
    if (auto n = manifest.find("notes"); n != manifest.end() && n->is_string()) record.notes = n->get<std::string>();
    const std::string platform = env_.target + "-" + env_.arch;
    // Without a "platforms" member the manifest itself carries the address and signature. With
    // one, the entry must be present under "target-arch"; the contains() test has to come first
    // because operator[] on a const object requires an existing key.
    const Json* entry = &manifest;
    if (auto p = manifest.find("platforms"); p != manifest.end()) {
        if (!p->is_object() || !p->contains(platform))
            return Result::fail("The update manifest has no package for " + platform + ".");
        entry = &(*p)[platform];
    }
    if (!entry->is_object()) return Result::fail("The update manifest has no package for " + platform + ".");
    record.url = text_of(*entry, "url");
    record.signature = text_of(*entry, "signature");
    if (record.url.empty() || record.signature.empty())
        return Result::fail("The update manifest has no package for " + platform + ".");
    return Result::ok(std::move(record));
}

// The record is taken by value so that the coroutine owns it while the transfer is suspended.
boost::asio::awaitable<Outcome<bool>> Updater::download_and_install(UpdateRecord record) const {
    co_return install(record, co_await fetch(record.url, "application/octet-stream", env_.max_package_bytes,
                                             std::chrono::seconds(600)));
}

Outcome<bool> Updater::install(const UpdateRecord& record, Outcome<Fetched> got) const {
    if (!got) return Outcome<bool>::fail(got.error);
    if (got->status < 200 || got->status > 299)
        return Outcome<bool>::fail("`Download request failed with status: " + status_text(got->status) + "`");

    // The manifest holds the whole signature file as base64, so there are two layers: this call
    // recovers the text, and verify_minisign decodes the base64 lines within it.
    auto minisig = base64_bytes(record.signature);
    if (!minisig) return Outcome<bool>::fail("The package signature is malformed.");
    std::string comment;
    const std::string why = verify_minisign(got->body, std::string_view(reinterpret_cast<const char*>(minisig->data()), minisig->size()),
                                            key_id_, key_, &comment);
    if (!why.empty()) return Outcome<bool>::fail(why);
    // The manifest is not signed: the release is taken from the signed comment.
    const std::string version = signed_version(comment);
    // This repeats the version test of read_manifest on signed data, so an older package with a
    // valid signature is refused even if the manifest calls it new. A comment that names no
    // version gives an empty text, which does not parse and is refused too.
    auto newer = version_newer(version, env_.current_version);
    if (!newer || !*newer) return Outcome<bool>::fail("The signed package is not newer than the running version.");

    const std::string failure = put_in_place(env_.executable, got->body);
    if (!failure.empty()) return Outcome<bool>::fail(failure);
    return Outcome<bool>::ok(true);
}

}  // namespace zoph::updater
