#pragma once
// Local chat-log files: plain UTF-8 text, one record per line, under the per-user data folder:
//   <data>/<account id>/logs/<kind>/<name>.txt   (written by appends)
//   <data>/logs/<kind>/<name>.txt                (an older shared tree: read, listed, deleted only)
// Folders are created 0700 and log files 0600 whatever the umask: the logs are private talk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/json.hpp"

namespace zoph::chatlogs {

inline constexpr std::size_t kMaxLineBytes = 8192;
inline constexpr std::size_t kTailWindowBytes = 65536;
inline constexpr std::int64_t kDefaultTailLines = 10;
inline constexpr std::int64_t kMaxTailLines = 100;
inline constexpr std::size_t kMaxNameBytes = 100;

// The account folder name (lower-case UUID text) of an agent id; none for anything else, the
// nil id and the empty text included. White space around the id is ignored.
std::optional<std::string> parse_log_account(std::string_view text);

// <data>[/<account>]/logs/<kind>; none unless kind is "avatars", "groups" or "local". Creates nothing.
std::optional<std::filesystem::path> log_kind_dir(const std::filesystem::path& data, std::string_view account,
                                                  std::string_view kind);

// The file name (with ".txt") a conversation name is stored under: unsafe characters become "_",
// marks and overrides of writing direction are dropped, white space and dots are trimmed; a
// longer name keeps 91 bytes of whole characters and "-" with 8 hex digits of a digest of the
// whole name (100 bytes), one with nothing left is "unnamed-" and that digest ("unnamed" for the
// empty name); device names such as CON or COM1 get a leading "_". A name that lost or changed a
// character (blanks and dots trimmed from its ends included) carries the digest too, so that names differing only there keep files of their own,
// as does an ordinary name that ends like such a name ("-" and 8 hex digits); every other name
// keeps the file it always had.
std::string log_file_name(std::string_view name);

// The full path of a log file, or none for a bad kind or a name that would leave its folder.
std::optional<std::filesystem::path> sanitize_log_name(const std::filesystem::path& data, std::string_view account,
                                                       std::string_view kind, std::string_view name);

// As sanitize_log_name, and creates the file's folders (0700); none when they cannot be made.
std::optional<std::filesystem::path> chat_log_file_path(const std::filesystem::path& data, std::string_view account,
                                                        std::string_view kind, std::string_view name);

// The command bodies, over a resolved data folder.
CommandResult append(const std::filesystem::path& data, std::string_view agent, std::string_view kind,
                     std::string_view name, std::string_view line);
CommandResult tail(const std::filesystem::path& data, std::string_view agent, std::string_view kind,
                   std::string_view name, std::optional<std::int64_t> lines);
CommandResult delete_logs(const std::filesystem::path& data, std::string_view agent, std::string_view kind,
                          const std::optional<std::string>& name);

struct ChatLogEntry {
    std::string agent;  // empty for the shared tree
    std::string kind;
    std::string name;  // file name without ".txt"
    std::uint64_t bytes = 0;
};

// Every log file of the tree, shared ones first, then accounts in byte order; within one
// account by kind, then by the lower-case name. Opens no file and creates nothing.
std::vector<ChatLogEntry> walk_chat_logs(const std::filesystem::path& data);

Json list_json(const std::vector<ChatLogEntry>& entries);

}  // namespace zoph::chatlogs
