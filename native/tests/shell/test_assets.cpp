/*
 * Checks the embedded page assets and the rules for serving them: path list, lookup, script
 * hashes, content policy and content types. The asset tests walk asset_paths() and feed the paths
 * back through asset_lookup(), so list and lookup have to agree. Script hashes are recomputed with
 * OpenSSL and compared with script_hashes(), and the policy test then looks for those same hashes
 * in the policy text. The last test serves from a small in-memory source, so its results do not
 * depend on which files are embedded.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <regex>

#include "bridge/http/stream_relay.hpp"
#include "shell/assets.hpp"
#include "shell/web_content.hpp"

using namespace zoph;

namespace {

// Gives the hash in the form a content policy uses, without the single quotes; the policy test
// adds those itself.
std::string hash_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The 32 digest bytes become 44 base64 characters and a terminating zero, which fits in 64; n
    // is the length without that zero.
    unsigned char b64[64] = {};
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

bool is_script(std::string_view p) { return p.ends_with(".js") || p.ends_with(".mjs"); }

}  // namespace

TEST(Assets, EveryScriptIsFoundAndHashesMatch) {
    std::vector<std::string> computed;
    for (auto path : asset_paths()) {
        auto bytes = asset_lookup(path);
        ASSERT_TRUE(bytes) << path;
        if (is_script(path)) computed.push_back(hash_source(*bytes));
    }
    // The hashes were collected in path order, while the list is sorted by hash, so they are
    // sorted before the comparison by index.
    std::sort(computed.begin(), computed.end());
    auto listed = script_hashes();
    // Must stop the test on a mismatch, because the loop below uses the length of one list to
    // index the other.
    ASSERT_EQ(listed.size(), computed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], computed[i]);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST(Assets, PageAndEveryScriptItLoadsAreServed) {
    auto page = asset_lookup("/index.html");
    ASSERT_TRUE(page);
    // Inline scripts have no src and are skipped, and the blank required before src keeps data-src
    // from matching. The custom raw string delimiter is needed because the pattern itself contains
    // a parenthesis followed by a quote.
    std::regex src(R"re(<script[^>]*\ssrc="([^"]+)")re");
    std::vector<std::string> scripts;
    for (auto it = std::sregex_iterator(page->begin(), page->end(), src); it != std::sregex_iterator(); ++it)
        scripts.push_back((*it)[1].str());
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.front(), kBridgeScriptPath) << "the page global must load first";
    for (const auto& s : scripts) {
        // The page may name a script relatively, but served paths start with a slash: js/app.js is
        // asked for as /js/app.js.
        std::string path = s.front() == '/' ? s : "/" + s;
        EXPECT_EQ(serve_path(path, embedded_assets()).status, 200) << path;
    }
}

TEST(Assets, LookupIsExact) {
    ASSERT_FALSE(asset_paths().empty());
    for (auto path : asset_paths()) {
        std::string upper(path), lower(path);
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        // A path with no lower-case letters equals its upper-case form and would rightly be found,
        // so it is left out.
        if (upper != path) {
            EXPECT_FALSE(asset_lookup(upper)) << upper;
        }
        EXPECT_FALSE(asset_lookup(std::string(path).substr(1))) << "without the leading slash: " << path;
        EXPECT_FALSE(asset_lookup(std::string(path) + "/")) << path;
    }
    EXPECT_FALSE(asset_lookup(""));
    EXPECT_FALSE(asset_lookup("/"));
    EXPECT_FALSE(asset_lookup("/no-such-file.js"));
}

TEST(Assets, ContentPolicyInOrderWithHashesAndConfiguredOrigins) {
    const std::string csp = content_security_policy("ws://127.0.0.1:9");
    const char* order[] = {"default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'",
                           "img-src 'self' data: blob:;", "media-src 'self' blob:",
                           "connect-src 'self' ipc: ", "font-src 'self' data:", "object-src 'none'",
                           "base-uri 'self'", "frame-src https://", "form-action 'none'"};
    // Each search starts where the previous directive was found, so a directive that is present
    // but too early counts as missing.
    std::size_t at = 0;
    for (const char* d : order) {
        auto found = csp.find(d, at);
        ASSERT_NE(found, std::string::npos) << d << " in " << csp;
        at = found;
    }
    for (auto h : script_hashes()) EXPECT_NE(csp.find("'" + std::string(h) + "'"), std::string::npos) << h;
    // The configured origin must close the connect-src list, directly before font-src.
    EXPECT_NE(csp.find("ws://127.0.0.1:9; font-src"), std::string::npos) << csp;
    // Outside streams come only from the core's own loopback relay.
    ASSERT_TRUE(start_stream_relay());
    // The relay has to be running before this policy is built, since its origin is looked up in
    // the text.
    EXPECT_NE(content_security_policy().find("media-src 'self' blob: " + stream_relay_origin() + "; "), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(csp.find(";;"), std::string::npos);
}

TEST(WebContent, ResponsesCarryTypeAndPolicy) {
    AssetSource files = [](std::string_view p) -> std::optional<std::string> {
        if (p == "/index.html") return "<html></html>";
        if (p == "/js/app.js") return "1";
        return std::nullopt;
    };
    // The source knows only /index.html, so a 200 here shows that the root is mapped to it.
    auto page = serve_path("/", files);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    auto has = [](const WebResponse& r, const std::string& k) {
        return std::any_of(r.headers.begin(), r.headers.end(), [&](auto& h) { return h.first == k; });
    };
    EXPECT_TRUE(has(page, "Content-Security-Policy"));
    auto script = serve_path("/js/app.js", files);
    EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
    EXPECT_FALSE(has(script, "Content-Security-Policy"));
    EXPECT_TRUE(has(script, "X-Content-Type-Options"));
    EXPECT_EQ(serve_path("/JS/app.js", files).status, 404);
    // The source has no such text; serve_path() supplies the bridge script itself.
    EXPECT_EQ(serve_path(kBridgeScriptPath, files).body, std::string(bridge_script()));

    // The last row has a dot in a directory name, which must not be taken for a file extension.
    const std::pair<const char*, const char*> types[] = {
        {"/app.css", "text/css; charset=utf-8"}, {"/a/b.png", "image/png"},     {"/s/x.wav", "audio/wav"},
        {"/s/x.mp3", "audio/mpeg"},             {"/x.svg", "image/svg+xml"},   {"/x.json", "application/json"},
        {"/noext", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
    };
    for (auto [path, type] : types) EXPECT_EQ(content_type_for(path), type) << path;
}
