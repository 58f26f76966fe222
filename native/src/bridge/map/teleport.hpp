#pragma once
// Teleport requests and the map's simulator requests: the message bodies the commands send and
// the steps every teleport to a known place takes before its request goes out.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

class Circuit;
struct SessionIdentity;
struct MapState;

// TeleportLureRequest flags: an ordinary lure, and one accepted as godlike.
inline constexpr std::uint32_t kLureFlags = 4, kGodlikeLureFlags = 2308;
inline constexpr std::int64_t kMapAgentItems = 6;

// The handle of a grid square: column << 40 | row << 8, a coordinate of 0 or below taken as 0.
std::uint64_t grid_region_handle(std::int64_t grid_x, std::int64_t grid_y);

// Message bodies (one instance per block, ids as given).
Json teleport_location_blocks(const SessionIdentity& s, std::int64_t grid_x, std::int64_t grid_y, double x, double y,
                              double z);
Json teleport_landmark_blocks(const SessionIdentity& s, std::string_view landmark_id);
Json teleport_cancel_blocks(const SessionIdentity& s);
Json teleport_lure_blocks(const SessionIdentity& s, std::string_view lure_id, std::uint32_t flags);
// The map requests, with the AgentData block they share (Flags 2; the simulator fills in the
// estate and godlike fields).
Json map_item_blocks(const SessionIdentity& s, std::int64_t item_type, std::uint64_t handle);
Json map_block_blocks(const SessionIdentity& s, std::int64_t min_x, std::int64_t min_y, std::int64_t max_x, std::int64_t max_y);
Json map_name_blocks(const SessionIdentity& s, std::string_view name);
// Remember a map-block request, of an area or by name, so that its reply is taken.
void note_map_area_request(MapState& map, std::int64_t min_x, std::int64_t min_y, std::int64_t max_x, std::int64_t max_y,
                           std::uint64_t now_ms);
void note_map_name_request(MapState& map, std::string_view name, std::uint64_t now_ms);

// The stored target of a teleport to a place: {gridX, gridY, x, y, z[, regionName]}; the name
// only when given and not blank, trimmed.
Json teleport_target_json(std::int64_t grid_x, std::int64_t grid_y, double x, double y, double z,
                          std::optional<std::string_view> region_name);

// Stands up when seated, empties the object table when the square is another region, stores the
// target and sends TeleportLocationRequest reliably.
boost::asio::awaitable<void> request_teleport_to(SessionIdentity s, Json target);

}  // namespace zoph
