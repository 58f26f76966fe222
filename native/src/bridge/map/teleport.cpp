/*
 * Turns teleport and map requests into message bodies, records map-block requests, and carries a
 * teleport to a known square through to its send. The body builders change no circuit state: they
 * take the ids from the session identity and return named blocks, each an array of one instance. A
 * teleport target is first put together as JSON, then read back by the request coroutine, which
 * clears the object table and stores the target on the circuit before the message goes out. That
 * order matters because the send can suspend while other work touches the same circuit state.
 */
#include "bridge/map/teleport.hpp"

#include "bridge/avatar/avatar.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"

namespace zoph {

namespace {

Json one(Json instance) { return Json::array({std::move(instance)}); }

Json vector_json(double x, double y, double z) { return Json::array({x, y, z}); }

}  // namespace

// Each half of the handle is a coordinate in metres, 256 to a square, with the column in the upper
// 32 bits. Square (1000, 1000) gives 256000 in both halves, so 1099511628032000. The row has to
// stay below 2^24, or its shifted bits run into the column's half.
std::uint64_t grid_region_handle(std::int64_t grid_x, std::int64_t grid_y) {
    const auto gx = static_cast<std::uint64_t>(grid_x > 0 ? grid_x : 0);
    const auto gy = static_cast<std::uint64_t>(grid_y > 0 ? grid_y : 0);
    return gx << 40 | gy << 8;
}

Json teleport_location_blocks(const SessionIdentity& s, std::int64_t grid_x, std::int64_t grid_y, double x, double y,
                              double z) {
    // LookAt is the target moved one metre along x, as the grid's own viewers send it.
    return Json{{"AgentData", one({{"AgentID", s.agent_id}, {"SessionID", s.session_id}})},
                {"Info", one({{"RegionHandle", std::to_string(grid_region_handle(grid_x, grid_y))},
                              {"Position", vector_json(x, y, z)},
                              {"LookAt", vector_json(x + 1, y, z)}})}};
}

Json teleport_landmark_blocks(const SessionIdentity& s, std::string_view landmark_id) {
    return Json{{"Info", one({{"AgentID", s.agent_id}, {"SessionID", s.session_id}, {"LandmarkID", landmark_id}})}};
}

Json teleport_cancel_blocks(const SessionIdentity& s) {
    return Json{{"Info", one({{"AgentID", s.agent_id}, {"SessionID", s.session_id}})}};
}

Json teleport_lure_blocks(const SessionIdentity& s, std::string_view lure_id, std::uint32_t flags) {
    return Json{{"Info", one({{"AgentID", s.agent_id}, {"SessionID", s.session_id}, {"LureID", lure_id},
                              {"TeleportFlags", flags}})}};
}

namespace {

Json map_agent_data(const SessionIdentity& s) {
    return one({{"AgentID", s.agent_id}, {"SessionID", s.session_id}, {"Flags", 2}, {"EstateID", 0}, {"Godlike", false}});
}

}  // namespace

Json map_item_blocks(const SessionIdentity& s, std::int64_t item_type, std::uint64_t handle) {
    return Json{{"AgentData", map_agent_data(s)},
                {"RequestData", one({{"ItemType", item_type}, {"RegionHandle", std::to_string(handle)}})}};
}

// The arguments come as both minimums, then both maximums, while the block lists its fields by
// axis; callers passing plain integers must keep to the argument order.
Json map_block_blocks(const SessionIdentity& s, std::int64_t min_x, std::int64_t min_y, std::int64_t max_x, std::int64_t max_y) {
    return Json{{"AgentData", map_agent_data(s)},
                {"PositionData", one({{"MinX", min_x}, {"MaxX", max_x}, {"MinY", min_y}, {"MaxY", max_y}})}};
}

Json map_name_blocks(const SessionIdentity& s, std::string_view name) {
    // Cut on a character boundary so the name and its NUL fit the one-byte length.
    return Json{{"AgentData", map_agent_data(s)}, {"NameData", one({{"Name", variable_text_field(name)}})}};
}

// The 16-bit fields of the request keep the low bits of each bound.
void note_map_area_request(MapState& map, std::int64_t min_x, std::int64_t min_y, std::int64_t max_x, std::int64_t max_y,
                           std::uint64_t now_ms) {
    // A bound outside 16 bits wraps here: 70000 is remembered as 4464.
    MapAsk area;
    area.min_x = static_cast<std::uint16_t>(min_x);
    area.min_y = static_cast<std::uint16_t>(min_y);
    area.max_x = static_cast<std::uint16_t>(max_x);
    area.max_y = static_cast<std::uint16_t>(max_y);
    map.block_requests.ask(std::move(area), now_ms);
}

void note_map_name_request(MapState& map, std::string_view name, std::uint64_t now_ms) {
    MapAsk search;
    search.by_name = true;
    // Folded to lower case, so a later comparison has to fold the other name too. The text is not
    // trimmed here.
    search.name = ascii_lower(name);
    map.block_requests.ask(std::move(search), now_ms);
}

Json teleport_target_json(std::int64_t grid_x, std::int64_t grid_y, double x, double y, double z,
                          std::optional<std::string_view> region_name) {
    Json target{{"gridX", grid_x}, {"gridY", grid_y}, {"x", x}, {"y", y}, {"z", z}};
    if (region_name) {
        // A blank name leaves the key out altogether, so a reader can tell "no name" by the key's
        // absence and need not test for empty text.
        const std::string_view name = trim_ws(*region_name);
        if (!name.empty()) target["regionName"] = std::string(name);
    }
    return target;
}

// Both parameters are taken by value because they must outlive the suspensions below. The target
// needs integer grid members and numeric x, y and z, as teleport_target_json writes them; a
// missing one makes get throw.
boost::asio::awaitable<void> request_teleport_to(SessionIdentity s, Json target) {
    co_await stand_up_first(s.circuit);
    const std::int64_t gx = target["gridX"].get<std::int64_t>(), gy = target["gridY"].get<std::int64_t>();
    const double x = target["x"].get<double>(), y = target["y"].get<double>(), z = target["z"].get<double>();
    // The coordinates were copied out above because the next call moves the target away. Reset and
    // target both precede the send, so an answer handled while it is suspended already finds them
    // in place.
    s.circuit->reset_objects_for_region_change(gx, gy);
    s.circuit->set_teleport_target(std::move(target));
    co_await s.circuit->send_message("TeleportLocationRequest", teleport_location_blocks(s, gx, gy, x, y, z), true);
}

// Teleports inside the region keep its objects; any other square empties the table and keeps
// the ids it held as stale, with the square left.
void Circuit::reset_objects_for_region_change(std::int64_t grid_x, std::int64_t grid_y) {
    with_state([&](CircuitState& state) {
        const auto [cx, cy] = state.region_grid;
        // The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned
        // number. On the same square nothing changes, the earlier stale ids included.
        if (grid_x >= 0 && grid_y >= 0 && static_cast<std::uint64_t>(grid_x) == cx && static_cast<std::uint64_t>(grid_y) == cy)
            return;
        // The ids must be gathered before the table is replaced below. They overwrite the earlier
        // stale list instead of adding to it.
        std::vector<std::uint32_t> ids;
        ids.reserve(state.objects.table.objects.size());
        for (const auto& [local_id, entry] : state.objects.table.objects) ids.push_back(local_id);
        state.objects.stale_ids = std::move(ids);
        // region_grid is still the square being left: this function doesn't change it, and
        // enter_square does so only when a crossing or teleport finish arrives.
        state.objects.stale_grid = state.region_grid;
        state.objects.table = ObjectTable{};
    });
}

}  // namespace zoph
