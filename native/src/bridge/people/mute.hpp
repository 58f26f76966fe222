#pragma once
// The resident's block list as the grid sends it (a text file, one entry per line) and the
// circuit's lookups in it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;

struct MuteEntry {
    std::int64_t type = 0;
    std::string id;    // as written in the file
    std::string name;  // trimmed
    std::int64_t flags = 0;
};

// One line without its line end: "type id name[|flags]"; none when it is not an entry.
std::optional<MuteEntry> parse_mute_line(std::string_view line);
// Lower-cased id of every usable entry (any type) to the low 32 bits of its flags.
std::unordered_map<std::string, std::uint32_t> parse_mute_list(std::string_view file);
// {id, name, type, flags} for every usable entry of type 0 or 1, in file order.
Json mute_list_people(std::string_view file);
// The non-nil id texts of people rows, in row order.
std::vector<std::string> blocked_people_ids(const Json& people);


// Re-applies this session's own blocks and unblocks after the list was replaced.
void reapply_mute_overrides(CircuitState& state);
// Send MuteListRequest {AgentData {AgentID, SessionID}, MuteData {MuteCRC 0}}, reliable.
Effect mute_list_request(const CircuitState& state);

}  // namespace zoph
