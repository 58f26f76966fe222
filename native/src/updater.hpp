#pragma once
// The updater of the Linux build: asks the configured update service for a release manifest,
// downloads the package (the new executable itself: the front end is compiled in), checks its
// minisign signature (Ed25519) and puts it in place of the running executable.
//
// Release manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}}} or top-level "url" and "signature"; "signature" is the base64 of the .minisig
// text. The signature's trusted comment carries the release as "version:X.Y.Z", so an older
// signed package cannot be offered again as new.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

namespace zoph::updater {

inline constexpr std::uint64_t kMaxManifestBytes = 1048576;
inline constexpr std::uint64_t kMaxPackageBytes = 268435456;

struct UpdateConfig {
    std::vector<std::string> endpoints;
    std::string public_key;  // minisign public key: its base64 line, or the whole key file
};

// The configuration compiled into this build; none when it has no endpoint or no key.
std::optional<UpdateConfig> embedded_update_config();

// Facts of the running program the updater works with.
struct UpdaterEnv {
    std::string target = "linux";
    std::string arch;
    std::string current_version;  // the package version, e.g. 0.12.0
    std::string bundle_type = "bin";
    std::filesystem::path executable;  // the file an install replaces
    std::uint64_t max_package_bytes = kMaxPackageBytes;
};
UpdaterEnv running_env();

// A release found by a check; handed back unchanged for the install.
struct UpdateRecord {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // base64 of the .minisig text
};

// The pending-update slot: at most one release, stored by a check, taken by an install.
struct PendingUpdate {
    std::mutex mutex;
    std::optional<UpdateRecord> record;
};

// What the commands build an updater from, placed at set-up. `restart` starts the program anew
// (it does not return when it works; an error text otherwise).
struct UpdateService {
    std::optional<UpdateConfig> config;
    UpdaterEnv env;
    std::function<std::optional<std::string>()> restart;
};

// One answer of the update service: status and body bytes.
struct Fetched {
    long status = 0;
    std::string body;
};

// Both requests go through the core's guarded HTTP client (the address guard and a pin on every
// hop, no redirect from https to http, no proxy of the environment).
class Updater {
public:
    // Fails when there is no endpoint, a bad key, an endpoint that is not https (http only to a
    // loopback host while private hosts are allowed), or no known executable or architecture.
    static Outcome<Updater> build(const UpdateConfig& config, UpdaterEnv env);

    // No newer release (nullopt), a release, or a failure text.
    boost::asio::awaitable<Outcome<std::optional<UpdateRecord>>> check() const;

    // Downloads (in memory, capped), verifies, then writes the verified bytes beside the
    // executable by exclusive create in a private folder and renames them over it.
    boost::asio::awaitable<Outcome<bool>> download_and_install(UpdateRecord record) const;

private:
    boost::asio::awaitable<Outcome<Fetched>> fetch_manifest() const;
    Outcome<std::optional<UpdateRecord>> read_manifest(Outcome<Fetched> answer) const;
    Outcome<bool> install(const UpdateRecord& record, Outcome<Fetched> got) const;

    UpdaterEnv env_;
    std::vector<std::string> endpoints_;
    std::vector<unsigned char> key_id_;  // 8 bytes
    std::vector<unsigned char> key_;     // 32 bytes
};

// The message a failed check shows: the feed-not-found hint for a text naming 404 or "not
// found", a plain sentence for an empty one, else the text after "Could not check for updates: ".
std::string check_failure_message(std::string_view failure);

// Building blocks, tested on their own.
std::string fill_placeholders(std::string url, const UpdaterEnv& env);
// Strictly newer by major, minor, patch (a release beats its pre-releases); none when either
// text is not a version ("v" in front allowed).
std::optional<bool> version_newer(std::string_view candidate, std::string_view current);
// Checks a minisign signature of `message`; empty on success, else the reason.
std::string verify_minisign(std::string_view message, std::string_view minisig_text,
                            const std::vector<unsigned char>& key_id, const std::vector<unsigned char>& key,
                            std::string* trusted_comment);

}  // namespace zoph::updater
