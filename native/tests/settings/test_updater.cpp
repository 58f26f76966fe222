/*
 * Drives the update check and install commands end to end against a local HTTP service, and tests
 * the failure texts, placeholders and version comparison on their own. A check asks the configured
 * endpoints for a manifest and leaves a newer release pending; an install takes that release,
 * downloads the package, verifies its minisign signature, replaces the executable and calls the
 * restart hook. A test that installs must therefore check first. The commands find their state in
 * the process-wide StateRegistry, which the fixture fills before each test and clears after it.
 * Keys and signatures are made on the spot with libsodium.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <future>
#include <map>

#include "bridge/session/state.hpp"
#include "codec/text.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "options.hpp"
#include "support/local_http_server.hpp"
#include "updater.hpp"
#include "version_info.hpp"

using namespace zoph;
using namespace zoph::updater;
namespace fs = std::filesystem;

namespace {

// The size is passed along, so strings holding zero bytes, such as raw signatures, are encoded
// whole.
std::string b64(const std::string& bytes) {
    return codec_text::base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// A minisign key pair made for the test.
struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The same for every TestKey, so a signature made with a second key carries the expected id
    // and can only fail on the signature itself. The length is given explicitly to take exactly
    // eight bytes.
    std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    TestKey() {
        // sodium_init gives 1 when it has already run, which is fine here; only a negative result
        // is a failure.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    // The second line is the base64 of "Ed", the 8-byte id and the 32-byte key, 42 bytes in all.
    std::string public_key_file() const {
        return "untrusted comment: minisign public key\n" + b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32)) + "\n";
    }
    // Builds a whole minisig as the manifest carries it. One signature covers the message, or its
    // hash when prehashed; a second, global one covers the first signature and the trusted
    // comment, which ties the comment to this package.
    std::string sign(const std::string& message, const std::string& trusted, bool prehashed = false) const {
        std::string signed_bytes = message;
        if (prehashed) {
            unsigned char h[crypto_generichash_BYTES_MAX];
            // Minisign's prehashed form signs the 64-byte BLAKE2b hash in place of the message.
            crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
            signed_bytes.assign(reinterpret_cast<const char*>(h), sizeof h);
        }
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(), sk);
        const std::string sig_text(reinterpret_cast<const char*>(sig), sizeof sig);
        // The global signature covers the comment's text alone, without the "trusted comment: "
        // label written before it in the file.
        const std::string global_input = sig_text + trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk);
        // "ED" tells the reader that the message was hashed first, "Ed" that it was signed as it
        // is. Two letters, the 8-byte id and the 64-byte signature make 74 bytes before encoding.
        const std::string minisig = "untrusted comment: signature from test key\n" + b64((prehashed ? "ED" : "Ed") + id + sig_text) +
                                    "\ntrusted comment: " + trusted + "\n" +
                                    b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
        // The manifest holds the minisig text base64-encoded once more, on top of the base64 lines
        // inside it.
        return b64(minisig);
    }
};

// The update service: path -> whole response.
struct Service {
    // Guards answers, which the server's handler reads while a test may be changing them. The
    // server is declared last so that it starts after the map and the mutex exist and is destroyed
    // before them.
    std::mutex mutex;
    std::map<std::string, std::string> answers;
    zoph::testing::LocalHttpServer server{[this](const zoph::testing::Request& req, boost::asio::ip::tcp::socket& s) {
        std::string target(req.target());
        std::string reply;
        {
            // The reply is copied under the lock and sent after it is released, so a slow client
            // does not block set().
            std::lock_guard lock(mutex);
            auto it = answers.find(target);
            reply = it != answers.end() ? it->second : zoph::testing::simple_response(404, "no");
        }
        zoph::testing::respond(s, reply);
    }};
    // A later call for the same path replaces the answer, which lets a loop reuse one path.
    void set(const std::string& path, const std::string& response) {
        std::lock_guard lock(mutex);
        answers[path] = response;
    }
    // Answers the path with a manifest offering a single linux-x86_64 package. The signature goes
    // in as given, so a bad one can be served too.
    void manifest(const std::string& path, const std::string& version, const std::string& package_path,
                  const std::string& signature, std::optional<std::string> notes = std::nullopt) {
        Json m{{"version", version},
               {"pub_date", "2026-12-01T00:00:00Z"},
               {"platforms", {{"linux-x86_64", {{"url", server.url(package_path)}, {"signature", signature}}}}}};
        // Without notes the key is left out altogether, which is not the same as sending an empty
        // text.
        if (notes) m["notes"] = *notes;
        set(path, zoph::testing::simple_response(200, m.dump(), {}, "application/json"));
    }
};

// Runs a command and waits for its answer. There is no time limit, so a command that never calls
// back hangs the test; the callback must come exactly once, because a promise can be set only
// once.
CommandResult call(const char* name) {
    std::promise<CommandResult> p;
    EXPECT_TRUE(dispatch_command(name, Json::object(), [&](const CommandResult& r) { p.set_value(r); }));
    return p.get_future().get();
}

class UpdateFlow : public ::testing::Test {
protected:
    TestKey key;
    Service service;
    fs::path dir;
    fs::path exe;
    std::shared_ptr<UpdateService> update;
    // Atomic, so the hook may run on another thread than the test's.
    std::atomic<int> restarts{0};

    void SetUp() override {
        start_runtime();
        // The test service speaks plain http on this machine; with the switch off, a check answers
        // "unavailable".
        set_allow_private_hosts(true);
        // The registry belongs to the whole process, so whatever an earlier test left is dropped
        // before the new state goes in.
        StateRegistry::instance().clear_for_tests();
        auto app = std::make_shared<AppState>();
        app->version_info = build_version_info("Zoph Client Release", 0, 12, 0, 0);
        StateRegistry::instance().manage(app);
        // A fresh slot for each test, so a release found in one cannot be installed in the next.
        StateRegistry::instance().manage(std::make_shared<PendingUpdate>());
        std::string t = (fs::temp_directory_path() / "zoph-update-XXXXXX").string();
        dir = ::mkdtemp(t.data());
        exe = dir / "zoph-client";
        std::ofstream(exe) << "old program";
        // The install must carry this mode over to the new program, and a test below compares it.
        fs::permissions(exe, fs::perms(0755));
        update = std::make_shared<UpdateService>();
        update->env.arch = "x86_64";
        update->env.current_version = "0.12.0";
        update->env.executable = exe;
        // Returning nullopt reports no error, and the install then counts as ok.
        update->restart = [this]() -> std::optional<std::string> {
            ++restarts;
            return std::nullopt;
        };
        // No config is set yet: until endpoints() is called there is no service to ask.
        StateRegistry::instance().manage(update);
    }
    void TearDown() override {
        // The restart hook holds the fixture's this, so the registry must let go of the service
        // before the fixture is gone.
        StateRegistry::instance().clear_for_tests();
        set_allow_private_hosts(false);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Replaces the whole config, public key included, so changes a test made to the old one are
    // lost. The order of the paths is the order they are asked in.
    void endpoints(std::vector<std::string> paths) {
        UpdateConfig c;
        for (auto& p : paths) c.endpoints.push_back(service.server.url(p));
        c.public_key = key.public_key_file();
        update->config = c;
    }
    std::string program() const {
        std::ifstream in(exe, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

}  // namespace

TEST(UpdateMessages, CheckFailuresReadAsTheHintOrASentence) {
    // The full hint is taken from the function itself and only its beginning is pinned down, so
    // the rest can be reworded without touching the cases below.
    const std::string hint = check_failure_message("404");
    EXPECT_EQ(hint.rfind("Update feed not found.", 0), 0u);
    // "404" or "not found" in any letter case gives the hint, an empty reason gives the bare
    // sentence, and anything else is added after a colon.
    const std::pair<std::string, std::string> cases[] = {
        {"status: 404 Not Found", hint},
        {"The release was NOT FOUND", hint},
        {"", "Could not check for updates."},
        {"timeout", "Could not check for updates: timeout"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(check_failure_message(in), out) << in;
}

TEST(UpdateMessages, PlaceholdersAndVersions) {
    UpdaterEnv env;
    env.arch = "x86_64";
    env.current_version = "0.12.0";
    // {{target}} stands twice in the template, so every occurrence has to be filled in, not just
    // the first.
    EXPECT_EQ(fill_placeholders("https://u/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}/{{target}}", env),
              "https://u/linux/x86_64/0.12.0/bin/linux");
    EXPECT_EQ(version_newer("0.13.0", "0.12.0"), true);
    EXPECT_EQ(version_newer("v0.12.1", "0.12.0"), true);
    EXPECT_EQ(version_newer("0.12.0", "0.12.0"), false);
    // A pre-release comes before the release of the same number, so 0.12.0 counts as newer than
    // 0.12.0-beta and not the other way round.
    EXPECT_EQ(version_newer("0.12.0-beta", "0.12.0"), false);
    EXPECT_EQ(version_newer("0.12.0", "0.12.0-beta"), true);
    // The parts compare as numbers: 9 is less than 10, although "9" sorts after "1" as text.
    EXPECT_EQ(version_newer("0.9.10", "0.10.0"), false);
    EXPECT_FALSE(version_newer("latest", "0.12.0"));
    // Read as 1.2.0 this would be newer, so the result shows that a version with two parts is not
    // accepted.
    EXPECT_FALSE(version_newer("1.2", "0.12.0"));
}

TEST_F(UpdateFlow, WithoutAServiceOrWithAPlainHttpOneTheCheckIsUnavailable) {
    // Nothing has called endpoints() yet, so this is the case with no config at all.
    EXPECT_EQ(call("app_check_update").value, Json({{"status", "unavailable"}}));
    endpoints({"/none"});
    set_allow_private_hosts(false);  // plain http is only for a local service under the switch
    EXPECT_EQ(call("app_check_update").value, Json({{"status", "unavailable"}}));
    update->config->endpoints = {"ftp://example.org/x"};
    // The switch goes back on so that the ftp scheme, not the private host, is what makes the
    // service unavailable.
    set_allow_private_hosts(true);
    EXPECT_EQ(call("app_check_update").value, Json({{"status", "unavailable"}}));
    update->config->public_key = "not a key";
    EXPECT_EQ(call("app_check_update").value, Json({{"status", "unavailable"}}));
    // None of the checks above left a release to install.
    EXPECT_EQ(call("app_install_update").error, "No pending update.");
}

TEST_F(UpdateFlow, CheckAnswers) {
    // 204 is the service's way of saying that there is no newer release.
    service.set("/none", zoph::testing::simple_response(204, ""));
    service.set("/gone", zoph::testing::simple_response(410, "gone"));
    service.set("/junk", zoph::testing::simple_response(200, "<html>", {}, "text/html"));
    service.manifest("/same", "0.12.0", "/pkg", "x");
    // The manifest is newer but has only a Windows package, so the answer is an error naming the
    // platform looked for, not "up to date".
    service.set("/nolinux", zoph::testing::simple_response(200, R"({"version":"0.13.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"x"}}})"));
    // The signature covers "p" and no package is served at /pkg, yet the check below answers
    // "available": package and signature are looked at only on install.
    service.manifest("/new", "0.13.0", "/pkg", key.sign("p", "version:0.13.0"));

    endpoints({"/none"});
    EXPECT_EQ(call("app_check_update").value, Json({{"status", "up_to_date"}, {"current_display_version", "0.12.0 (0) Client Release"}}));
    endpoints({"/same"});
    EXPECT_EQ(call("app_check_update").value["status"], "up_to_date");
    endpoints({"/missing"});
    // No answer is set for this path, so the service gives 404 and the user sees the hint.
    EXPECT_EQ(call("app_check_update").value["message"], check_failure_message("404"));
    endpoints({"/gone"});
    EXPECT_EQ(call("app_check_update").value,
              Json({{"status", "error"}, {"message", "Could not check for updates: Update manifest request failed with status: 410 Gone"}}));
    endpoints({"/junk"});
    EXPECT_EQ(call("app_check_update").value["message"], "Could not check for updates: The update manifest is not valid JSON.");
    endpoints({"/nolinux"});
    EXPECT_EQ(call("app_check_update").value["message"],
              "Could not check for updates: The update manifest has no package for linux-x86_64.");
    // Endpoints are asked in order until one answers 2xx; a release without notes has "".
    endpoints({"/missing", "/new"});
    EXPECT_EQ(call("app_check_update").value, Json({{"status", "available"},
                                                    {"version", "0.13.0"},
                                                    {"notes", ""},
                                                    {"current_display_version", "0.12.0 (0) Client Release"}}));
    // The version record without a display version gives "".
    managed<AppState>()->version_info.erase("displayVersion");
    endpoints({"/none"});
    EXPECT_EQ(call("app_check_update").value["current_display_version"], "");
}

TEST_F(UpdateFlow, SlotKeepsTheLastFoundReleaseUntilAnInstallTakesIt) {
    const std::string package = "new program 0.14.0";
    // The signature is for other bytes and /pkg13 is never served, so the install below can only
    // work if the second release has taken this one's place.
    service.manifest("/one", "0.13.0", "/pkg13", key.sign("other bytes", "version:0.13.0"), "First");
    // The version is one of several tab-separated fields in the trusted comment, and it must be
    // found among them.
    service.manifest("/two", "0.14.0", "/pkg14", key.sign(package, "timestamp:1\tfile:zoph-client\tversion:0.14.0"), "  ");
    service.set("/pkg14", zoph::testing::simple_response(200, package, {}, "application/octet-stream"));
    service.set("/broken", zoph::testing::simple_response(200, "{"));

    endpoints({"/one"});
    EXPECT_EQ(call("app_check_update").value["notes"], "First");
    endpoints({"/two"});
    EXPECT_EQ(call("app_check_update").value["version"], "0.14.0");
    // An error and an up-to-date answer leave the pending release alone.
    endpoints({"/broken"});
    EXPECT_EQ(call("app_check_update").value["status"], "error");
    service.set("/none", zoph::testing::simple_response(204, ""));
    endpoints({"/none"});
    EXPECT_EQ(call("app_check_update").value["status"], "up_to_date");

    // The endpoint asked last had nothing new, so what is installed comes from the slot, not from
    // a new request.
    auto r = call("app_install_update");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(program(), package);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    // Nothing is left beside the executable but the executable.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // The install took the release out of the slot, so a second one finds nothing.
    EXPECT_EQ(call("app_install_update").error, "No pending update.");
}

TEST_F(UpdateFlow, OnlyAGoodNewerSignatureIsInstalled) {
    const std::string package = "new program";
    service.set("/pkg", zoph::testing::simple_response(200, package, {}, "application/octet-stream"));
    // Its key differs but its id is the same, so the mismatch shows only when the signature is
    // verified.
    TestKey other;
    // The manifest says 0.13.0 for every case, while the trusted comment may say 0.11.0 or
    // nothing: the version that counts at install is the signed one. A text that is not a minisig
    // and one that is not base64 give the same error.
    struct Case {
        std::string signature;
        std::string error;  // empty: installed
    } cases[] = {
        {key.sign("tampered", "version:0.13.0"), "The package signature does not match."},
        {other.sign(package, "version:0.13.0"), "The package signature does not match."},
        {b64("not a minisig"), "The package signature is malformed."},
        {"%%%", "The package signature is malformed."},
        {key.sign(package, "version:0.11.0"), "The signed package is not newer than the running version."},
        {key.sign(package, "no version here"), "The signed package is not newer than the running version."},
        {key.sign(package, "version:0.13.0", true), ""},
    };
    // A trusted comment changed after signing breaks the global signature.
    std::string replay = key.sign(package, "version:0.11.0");
    {
        // The comment stands as plain text inside the minisig, so it can be swapped without the
        // key; both version texts are 14 characters long. The package signature still matches, and
        // only the global one gives the change away.
        auto text = codec_text::strict_base64(replay);
        std::string minisig(text->begin(), text->end());
        minisig.replace(minisig.find("version:0.11.0"), 14, "version:0.13.0");
        replay = b64(minisig);
    }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Goes in at the front because the one case that installs must stay last: the refused cases
    // expect "old program" to be still there.
    all.insert(all.begin(), {replay, "The package signature's trusted comment does not match."});
    for (const auto& c : all) {
        service.manifest("/m", "0.13.0", "/pkg", c.signature);
        endpoints({"/m"});
        // A bad signature does not show at the check; the refusal comes from the install.
        ASSERT_EQ(call("app_check_update").value["status"], "available");
        auto r = call("app_install_update");
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_EQ(program(), package);
        } else {
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(program(), "old program");
            // A failed install empties the slot.
            EXPECT_EQ(call("app_install_update").error, "No pending update.");
        }
    }
    // Only the accepted case restarted the program.
    EXPECT_EQ(restarts, 1);

    // Nothing is served at /absent, so the download fails before there are bytes to verify. The
    // backticks in the error below are part of its text.
    service.manifest("/m", "0.15.0", "/absent", key.sign(package, "version:0.15.0"));
    ASSERT_EQ(call("app_check_update").value["status"], "available");
    EXPECT_EQ(call("app_install_update").error, "`Download request failed with status: 404 Not Found`");
}

// Both requests go through the core's guarded client: a package of any bytes arrives unchanged,
// a proxy named by the environment is not used, a redirect is checked like any other hop, and a
// service that cannot be reached says only that.
TEST_F(UpdateFlow, RequestsGoThroughTheGuardedClient) {
    // A zero byte and broken UTF-8 would not survive being handled as text. The explicit length
    // carries the string past the zero byte, and the literal is split so that "E" is not read as
    // part of the hex escape.
    std::string package("\x7f" "ELF\xff\xfe\x00\xc3(\x80 binary", 16);
    service.set("/pkg", zoph::testing::simple_response(200, package, {}, "application/octet-stream"));
    service.manifest("/m", "0.13.0", "/pkg", key.sign(package, "version:0.13.0"));
    // The target is a bare path, which has to be resolved against the address first asked.
    service.set("/moved", zoph::testing::simple_response(302, "", "Location: /m\r\n"));
    service.set("/to-ftp", zoph::testing::simple_response(302, "", "Location: ftp://127.0.0.1/m\r\n"));
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    // The proxy variables name a port where nothing should answer, so a request sent through them
    // would fail; the answers below show that the service was reached directly.
    endpoints({"/to-ftp"});
    // Plain http to this machine is allowed during the test, but the scheme is checked again after
    // a redirect, and the refusal's reason is passed on.
    EXPECT_EQ(call("app_check_update").value["message"], "Could not check for updates: The update service could not be reached: scheme not allowed: ftp");
    endpoints({"/moved"});
    ASSERT_EQ(call("app_check_update").value["status"], "available");
    auto r = call("app_install_update");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(program(), package);
    // Relies on nothing listening on port 9 of the test machine, so the connection fails outright.
    update->config->endpoints = {"http://127.0.0.1:9/closed"};
    EXPECT_EQ(call("app_check_update").value["message"], "Could not check for updates: The update service could not be reached.");
}
