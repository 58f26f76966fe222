/*
 * Reads the block list text into a lookup map and into rows for the page, and lays this session's
 * own changes over it. Both readers cut the text into lines, parse each with parse_mute_line and
 * drop entries whose id is nil or shorter than 36 characters. Once a freshly parsed map has
 * replaced state.people.mute_list, reapply_mute_overrides has to run, or blocks and unblocks made
 * since would be lost.
 */
#include "bridge/people/mute.hpp"

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls `fn` with every line of the file, without its line feed or carriage return.
template <class Fn>
void for_each_line(std::string_view file, Fn&& fn) {
    while (!file.empty()) {
        // The last line may lack a line feed: `end` is then npos, substr takes all that is left,
        // and the loop stops after it.
        std::size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (end == std::string_view::npos) break;
        file.remove_prefix(end + 1);
    }
}

bool usable_id(std::string_view id) { return id.size() >= 36 && !is_nil_id_text(id); }

}  // namespace

std::optional<MuteEntry> parse_mute_line(std::string_view line) {
    line = trim_ws(line);
    std::size_t type_end = 0;
    while (type_end < line.size() && !is_space(line[type_end])) ++type_end;
    // The line is trimmed, so reaching its end here means it holds a single word and no id.
    if (type_end == line.size()) return std::nullopt;
    auto type = parse_i64_text(line.substr(0, type_end));
    if (!type) return std::nullopt;

    std::size_t id_start = type_end;
    while (id_start < line.size() && is_space(line[id_start])) ++id_start;
    std::size_t id_end = id_start;
    while (id_end < line.size() && !is_space(line[id_end])) ++id_end;

    MuteEntry entry;
    entry.type = *type;
    entry.id = std::string(line.substr(id_start, id_end - id_start));
    // Skips one separator; further spaces are trimmed from the name below.
    std::string_view rest = id_end < line.size() ? line.substr(id_end + 1) : std::string_view{};
    // The first bar ends the name: "1 <id> Some Name|4" gives type 1, name "Some Name" and flags
    // 4. Flags that are missing or unreadable count as 0.
    if (std::size_t bar = rest.find('|'); bar != std::string_view::npos) {
        entry.flags = parse_i64_text(trim_ws(rest.substr(bar + 1))).value_or(0);
        rest = rest.substr(0, bar);
    }
    entry.name = std::string(trim_ws(rest));
    return entry;
}

std::unordered_map<std::string, std::uint32_t> parse_mute_list(std::string_view file) {
    std::unordered_map<std::string, std::uint32_t> out;
    for_each_line(file, [&out](std::string_view line) {
        auto entry = parse_mute_line(line);
        if (!entry || !usable_id(entry->id)) return;
        // A repeated id keeps the flags of its last line. Going through uint64 keeps the low 32
        // bits, so -1 becomes 0xFFFFFFFF.
        out[ascii_lower(trim_ws(entry->id))] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(entry->flags));
    });
    return out;
}

Json mute_list_people(std::string_view file) {
    Json people = Json::array();
    for_each_line(file, [&people](std::string_view line) {
        auto entry = parse_mute_line(line);
        if (!entry || (entry->type != 0 && entry->type != 1) || !usable_id(entry->id)) return;
        people.push_back({{"id", entry->id}, {"name", entry->name}, {"type", entry->type}, {"flags", entry->flags}});
    });
    return people;
}

std::vector<std::string> blocked_people_ids(const Json& people) {
    std::vector<std::string> ids;
    if (!people.is_array()) return ids;
    for (const Json& row : people) {
        std::string id = string_field(row, "id");
        if (!is_nil_id_text(id)) ids.push_back(std::move(id));
    }
    return ids;
}

void reapply_mute_overrides(CircuitState& state) {
    for (const auto& [id, blocked] : state.people.mute_overrides) {
        // The session's block wins over whatever flags the new list brought for that id.
        if (blocked) state.people.mute_list[id] = 0;
        else state.people.mute_list.erase(id);
    }
}

Effect mute_list_request(const CircuitState& state) {
    return Effect::send("MuteListRequest",
                        Json{{"AgentData", {{{"AgentID", state.agent_id}, {"SessionID", state.session_id}}}},
                             {"MuteData", {{{"MuteCRC", 0}}}}});
}

}  // namespace zoph
