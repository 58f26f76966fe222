#pragma once
// Drafts of scripts and notecards: unsaved editor text kept across restarts, apart from the
// settings file so that large drafts never crowd out the resident's settings. One file per draft
// in drafts/ inside the per-user data folder, each bounded, and a bounded number of them (the
// oldest written goes first). The core never interprets a draft's value.
#include <cstddef>
#include <filesystem>
#include <string>

#include "commands/dispatch.hpp"
#include "core/json.hpp"

namespace zoph::drafts {

inline constexpr std::size_t kMaxDraftBytes = 512 * 1024;  // one draft's stored text
inline constexpr std::size_t kMaxDrafts = 64;
inline constexpr std::size_t kMaxKeyBytes = 200;

// {"ok": true, "drafts": {key: value, ...}}: every readable draft in data_dir/drafts (a missing
// folder gives none; an unreadable file is skipped).
CommandResult load_all(const std::filesystem::path& data_dir);
// Keeps value under key (non-empty UTF-8 text of at most kMaxKeyBytes without control
// characters), replacing an earlier one; past kMaxDrafts the oldest others are removed.
// Errors: "Bad draft key", "Draft too large", the write's own.
CommandResult save(const std::filesystem::path& data_dir, const std::string& key, const Json& value);
// Removes the draft of key; {"ok": true, "deleted": 0 or 1}.
CommandResult remove(const std::filesystem::path& data_dir, const std::string& key);

}  // namespace zoph::drafts
