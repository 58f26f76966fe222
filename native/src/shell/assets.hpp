#pragma once
// The front end embedded in the executable: exact-path asset lookup, script hashes and the
// content-security policy sent with every HTML page.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoph {

// The file's bytes, decompressed in full on every call, or nothing when no entry has exactly
// this path (case and leading "/" included) or the entry does not decompress.
std::optional<std::string> asset_lookup(std::string_view path);

// Every embedded path, sorted.
std::vector<std::string_view> asset_paths();

// "sha256-<base64>" of every embedded script, sorted; the same for every HTML page.
std::vector<std::string_view> script_hashes();

// The policy text, directives joined by "; ", with the script hashes in script-src and
// `extra_connect` (for example the browser host's WebSocket origins) appended to connect-src.
std::string content_security_policy(std::string_view extra_connect = {});

// The shell's page script that defines the page global (window.__ZOPH__).
std::string_view bridge_script();

// Path under which both hosts serve the page script.
inline constexpr std::string_view kBridgeScriptPath = "/__zoph/bridge.js";

}  // namespace zoph
