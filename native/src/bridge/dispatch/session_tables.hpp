#pragma once
// Tables of a circuit's session state shared by the UDP and event-queue dispatchers, and the
// small readers of event-queue bodies. Everything here runs under the session lock and never
// waits or fails: malformed values read as empty.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;
struct ImSession;

// Groups (keys are lower-cased ids). Past kMaxGroups, groups not yet held are left out. Both
// answer whether the table changed, at a cost in proportion to the rows given: a row held as it
// is already changes nothing, and only a change asks for the list to be made again.
bool update_group_powers(CircuitState& state, std::vector<Json> entries);
bool remove_group(CircuitState& state, std::string_view group_id);
Json group_list(const CircuitState& state);
// The "group-membership" event for the list, once per change: none when the page has this list.
void emit_group_list_if_changed(CircuitState& state, Json list, Effects& out);
std::optional<std::uint64_t> table_lookup_by_name(const std::unordered_map<std::string, std::uint64_t>& powers,
                                                  const std::string& key);
std::string stored_name_member(const CircuitState& state, std::string_view group_id);

// Conversations.
std::string xor_uuid_text(std::string_view a, std::string_view b);
bool is_one_to_one_session(const CircuitState& state, std::string_view session_id, std::string_view other_id);
bool is_one_to_one_session_list(const CircuitState& state, std::string_view session_id, std::vector<std::string> ids);
bool im_session_known(const std::map<std::string, ImSession>& sessions, const std::string& session_id);
std::optional<ImSession> im_session_remove(std::map<std::string, ImSession>& sessions, const std::string& session_id);

// The cross-road duplicate filter of conversation lines (window 5000 ms of dispatch time).
bool take_echo_key(CircuitState& state, const std::string& key);
void mark_echo_key(CircuitState& state, const std::string& key);
bool check_and_mark_echo_key(CircuitState& state, const std::string& key);

// Mute look-up: found, and the flags of the entry found.
std::pair<bool, std::uint32_t> mute_lookup(const CircuitState& state, std::string_view id);

// Region and simulator.
std::optional<std::string> region_name_of(const CircuitState& state);
void reset_radar(CircuitState& state);
void clear_pending_blocks(CircuitState& state);
void clear_string_table(std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>>& table);
void record_neighbour_sim(CircuitState& state, std::string_view ip, std::int64_t port, std::int64_t grid_x,
                          std::int64_t grid_y);
std::optional<std::pair<std::int64_t, std::int64_t>> neighbour_sim_lookup(
    const std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>>& table, const std::string& key);

// Readers of event-queue bodies.
std::string first_nonempty_text(const Json& value, std::initializer_list<std::string_view> keys);
std::optional<std::pair<std::uint64_t, std::uint64_t>> region_handle_grid(const Json* value);
std::string address_text(const Json* value);
std::uint32_t be_u32_at(const Json& array, std::size_t start);

}  // namespace zoph
