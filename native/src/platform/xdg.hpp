#pragma once
// Per-user folders of the client (XDG base directories) and private-folder creation.
#include <filesystem>
#include <string>

namespace zoph::platform {

inline constexpr const char* kAppIdentifier = "com.zophclient.desktop";

// $XDG_DATA_HOME/com.zophclient.desktop (settings.json, logs/, lsl-syntax.json).
std::filesystem::path app_data_dir();

// $XDG_CACHE_HOME/com.zophclient.desktop (the web view's cache).
std::filesystem::path app_cache_dir();

// $XDG_STATE_HOME/com.zophclient.desktop/diaglog: the diagnostic-log folder.
std::filesystem::path diaglog_dir();

// Creates the folder (and missing parents) with mode 0700 and checks that it is a real folder
// (not a link) owned by this user and not open to others. Returns false with a reason otherwise.
bool ensure_private_dir(const std::filesystem::path& dir, std::string* reason = nullptr);

}  // namespace zoph::platform
