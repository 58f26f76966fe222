// Commands of the world map, teleports and landmarks. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/map.hpp"

#include "bridge/avatar/avatar.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/map/landmarks.hpp"
#include "bridge/map/map_web.hpp"
#include "bridge/map/teleport.hpp"
#include "bridge/objects/object_table.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zoph::commands {

namespace {

using boost::asio::awaitable;

// The highest square coordinate bridge_map_region accepts; the lowest is 0.
constexpr std::int64_t kGridMax = 65535;
constexpr std::string_view kBadGrid = "invalid grid coordinates";

// Inclusive at both ends: 0 and 65535 pass, -1 and 65536 do not.
bool on_grid(std::int64_t value) { return value >= 0 && value <= kGridMax; }

// Where a resident in this region was last seen: its coarse position (a report without height
// takes the agent's own, else 25 m).
struct ResidentPlace {
    // Empty when the id's bytes are all zero or when neither the object table nor the coarse
    // positions know the resident. Callers must test it before using the rest.
    std::optional<std::array<double, 3>> position;
    // The session's own region, filled in even when no position is found. {0, 0} is what
    // sl_teleport_to_agent takes as "not known yet".
    std::pair<std::uint64_t, std::uint64_t> grid{0, 0};
    std::string region_name;
};

// Gathers everything in one visit to the circuit's state, so the position, the square and the
// region name belong to the same moment. The result is a copy and can be used across later awaits.
ResidentPlace resident_place(Circuit& circuit, std::string_view agent_id) {
    ResidentPlace place;
    circuit.with_state([&](CircuitState& state) {
        place.grid = state.region_grid;
        place.region_name = state.region_name;
        // The id is turned into bytes and back into text for the lookups, so the key has the
        // spelling uuid_bytes_text gives it, not the caller's. An id that comes out as all zero
        // bytes stops here with no position.
        const UuidBytes bytes = parse_uuid_bytes(agent_id);
        if (bytes == UuidBytes{}) return;
        // The avatar's own object (through its seat) is exact; the coarse map position is the
        // fallback for residents the region has not described to us.
        std::array<double, 3> p{};
        if (auto exact = avatar_position(state.objects.table, uuid_bytes_text(bytes), &state.avatar.avatar_positions)) {
            p = {(*exact)[0], (*exact)[1], (*exact)[2]};
        } else {
            auto it = state.avatar.avatar_positions.find(uuid_bytes_text(bytes));
            if (it == state.avatar.avatar_positions.end()) return;
            p = {it->second[0], it->second[1], it->second[2]};
        }
        // Applies to both sources above. With a height of 0 and the agent at 31.5 m the place gets
        // 31.5; with the agent's own position unknown it gets 25.
        if (p[2] <= 0) p[2] = state.position ? state.position->z : 25.0;
        place.position = p;
    });
    return place;
}

}  // namespace

// Teleports to a point of a named grid square. The answer echoes the numbers passed in; it is not
// a position read back from the simulator.
awaitable<CommandResult> sl_teleport_to(Args args) {
    const std::int64_t gx = args.integer("gridX"), gy = args.integer("gridY");
    const double x = args.number("x"), y = args.number("y"), z = args.number("z");
    const std::optional<std::string> name = args.opt_text("regionName");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_await request_teleport_to(*s.session, teleport_target_json(gx, gy, x, y, z, name));
    co_return Json{{"ok", true}, {"gridX", gx}, {"gridY", gy}, {"x", x}, {"y", y}, {"z", z}};
}

awaitable<CommandResult> sl_teleport_home(Args args) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Awaited to its end before the target is cleared and the request sent, so anything it has to
    // send goes out ahead of the teleport.
    co_await stand_up_first(s.session->circuit);
    // A home teleport's destination is not known here: "teleport-started" carries its flags alone.
    s.session->circuit->set_teleport_target(std::nullopt);
    // The nil id in the landmark's place is what makes this a request for home;
    // sl_teleport_landmark sends the same message with a real id.
    co_await s.session->circuit->send_message("TeleportLandmarkRequest", teleport_landmark_blocks(*s.session, kNilId), true);
    co_return Json{{"ok", true}};
}

// Works for residents of the session's current region: the square comes from the circuit's own
// state, and only the point within it from the resident.
awaitable<CommandResult> sl_teleport_to_agent(Args args) {
    const std::string agent_id = args.text("agentId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    const ResidentPlace place = resident_place(*s.session->circuit, agent_id);
    if (!place.position) co_return CommandResult::fail("No known position for that resident yet.");
    // Both halves must be zero to count as unknown; a square with just one zero coordinate goes
    // on.
    if (place.grid.first == 0 && place.grid.second == 0) co_return CommandResult::fail("The region location isn't known yet.");
    const auto [x, y, z] = *place.position;
    Json target = teleport_target_json(static_cast<std::int64_t>(place.grid.first), static_cast<std::int64_t>(place.grid.second),
                                       x, y, z, std::nullopt);
    // The name is added to the target only when there is one, so the target never carries an empty
    // regionName. The answer below does include the key, possibly as "".
    if (!place.region_name.empty()) target["regionName"] = place.region_name;
    co_await request_teleport_to(*s.session, std::move(target));
    co_return Json{{"ok", true}, {"x", x}, {"y", y}, {"z", z}, {"regionName", place.region_name}};
}

awaitable<CommandResult> sl_teleport_cancel(Args args) {
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Given up here, the teleport stays over: its late news changes nothing, and a page that
    // comes back does not show it again.
    s.session->circuit->abandon_teleport();
    // Sent after the teleport was abandoned, not before: the send suspends this coroutine, and
    // news that arrives meanwhile must already find the teleport given up.
    co_await s.session->circuit->send_message("TeleportCancel", teleport_cancel_blocks(*s.session), true);
    emit_if_live(s.session->circuit.get(), "teleport-cancelled", Json::object());
    co_return Json{{"ok", true}};
}

awaitable<CommandResult> sl_accept_teleport_offer(Args args) {
    const std::string lure = args.text("lureId");
    // A missing flag counts as false and picks kLureFlags below.
    const bool godlike = args.opt_flag("godlike").value_or(false);
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // A lure id the codec would send as the nil id names no offer.
    auto lure_id = parse_required_id(lure, "offer");
    // Checked before standing up, so a bad id leaves the avatar seated and the stored teleport
    // target as it was.
    if (!lure_id) co_return CommandResult::fail(lure_id.error);
    co_await stand_up_first(s.session->circuit);
    // The arguments carry no destination, so a target left by an earlier teleport is dropped
    // rather than shown for this one.
    s.session->circuit->set_teleport_target(std::nullopt);
    co_await s.session->circuit->send_message(
        "TeleportLureRequest", teleport_lure_blocks(*s.session, *lure_id, godlike ? kGodlikeLureFlags : kLureFlags), true);
    co_return Json{{"ok", true}};
}

awaitable<CommandResult> sl_request_map_items(Args args) {
    const std::int64_t type = args.integer("itemType"), gx = args.integer("gridX"), gy = args.integer("gridY");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Only resident positions are asked region by region; every other kind covers the grid.
    const std::uint64_t handle = type == kMapAgentItems ? grid_region_handle(gx, gy) : 0;
    // A handle of 0 stands for the whole grid, so gridX and gridY have no effect unless the type
    // is kMapAgentItems.
    co_await s.session->circuit->send_message("MapItemRequest", map_item_blocks(*s.session, type, handle), true);
    co_return Json{{"ok", true}};
}

// The same request sl_request_map_items makes for kMapAgentItems, with the type fixed and the
// square always used.
awaitable<CommandResult> sl_request_map_agents(Args args) {
    const std::int64_t gx = args.integer("gridX"), gy = args.integer("gridY");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    co_await s.session->circuit->send_message("MapItemRequest",
                                              map_item_blocks(*s.session, kMapAgentItems, grid_region_handle(gx, gy)), true);
    co_return Json{{"ok", true}};
}

awaitable<CommandResult> sl_request_map_name(Args args) {
    const std::string name = args.text("name");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Recorded with the current time before the message leaves, so that even a very quick reply
    // finds its request noted. The name is noted exactly as it is sent.
    s.session->circuit->with_state([&](CircuitState& state) { note_map_name_request(state.map, name, unix_clock_ms()); });
    co_await s.session->circuit->send_message("MapNameRequest", map_name_blocks(*s.session, name), false);
    co_return Json{{"ok", true}};
}

awaitable<CommandResult> sl_request_map_area(Args args) {
    const std::int64_t min_x = args.integer("minX"), min_y = args.integer("minY"), max_x = args.integer("maxX"),
                       max_y = args.integer("maxY");
    // Passed on as given: the 16-bit fields keep the low bits, and the simulator answers the
    // regions it has there.
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Noted before sending for the same reason as a name request, with the corners as given and
    // not as the 16-bit fields will carry them.
    s.session->circuit->with_state(
        [&](CircuitState& state) { note_map_area_request(state.map, min_x, min_y, max_x, max_y, unix_clock_ms()); });
    // The last argument is false here and for the name request, where the teleport and item
    // messages pass true: these two are not sent as reliable messages.
    co_await s.session->circuit->send_message("MapBlockRequest", map_block_blocks(*s.session, min_x, min_y, max_x, max_y),
                                              false);
    co_return Json{{"ok", true}};
}

// Teleports to a landmark by its asset id. The optional target only tells the circuit where the
// journey leads; the message itself carries the landmark alone.
awaitable<CommandResult> sl_teleport_landmark(Args args) {
    const std::string asset = args.text("assetId");
    // A missing target becomes JSON null, which is not an object, so both checks of its square
    // fail and the stored target is cleared.
    const Json target = args.opt_json("target").value_or(nullptr);
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    auto landmark = parse_required_id(asset, "landmark");
    // parse_required_id's own error is replaced by one fixed text. Failing here comes before
    // standing up or touching the stored target.
    if (!landmark) co_return CommandResult::fail("Not a landmark");
    co_await stand_up_first(s.session->circuit);
    // Only a target whose square is given in integers is kept; any other clears the stored one.
    auto integral = [&](const char* key) {
        // The JSON library counts unsigned numbers as integers too, so values that would not fit
        // the signed read below are turned away. 1000 and -1 pass; 1000.0, "1000" and
        // 9223372036854775808 do not.
        return target.is_object() && target.contains(key) && target[key].is_number_integer() &&
               !(target[key].is_number_unsigned() && target[key].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    };
    if (integral("gridX") && integral("gridY")) {
        // With a known destination the objects are reset for that square before the request goes
        // out. Without one no reset is made here.
        s.session->circuit->reset_objects_for_region_change(target["gridX"].get<std::int64_t>(), target["gridY"].get<std::int64_t>());
        s.session->circuit->set_teleport_target(target);
    } else {
        s.session->circuit->set_teleport_target(std::nullopt);
    }
    co_await s.session->circuit->send_message("TeleportLandmarkRequest", teleport_landmark_blocks(*s.session, *landmark), true);
    co_return Json{{"ok", true}};
}

// Lists landmarks by walking the inventory over HTTP from the known landmark folders. It needs a
// circuit with session ids, those folders and the inventory capability, and each one missing gives
// its own answer.
awaitable<CommandResult> sl_landmarks_list(Args args) {
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    auto ids = circuit->session_ids();
    if (!ids) co_return CommandResult::fail("Session not ready");
    std::vector<std::string> roots = app->inventory_folders.landmarks.get();
    // Not a failure: noFolder lets the page tell "no landmark folder known" from a folder that is
    // empty.
    if (roots.empty()) co_return Json{{"ok", true}, {"landmarks", Json::array()}, {"noFolder", true}};
    if (!circuit->cap_url("FetchInventoryDescendents2")) co_return CommandResult::fail("Inventory capability unavailable");
    WalkResult walked = co_await walk_inventory_folders(app, circuit, std::move(roots), ids->first);
    // Nothing read at all is not an empty list.
    if (walked.roots_failed) co_return CommandResult::fail("Inventory could not be read");
    Json answer{{"ok", true}, {"landmarks", landmark_rows(walked.items)}};
    // Present only when the walk was cut short; its absence means the walk did not report leaving
    // anything out.
    if (walked.truncated) answer["truncated"] = true;
    co_return answer;
}

// Fetches a landmark's asset text and turns it into details. A failed request, a status outside
// 200 to 299 and unreadable text are told apart by their messages.
awaitable<CommandResult> sl_landmark_info(Args args) {
    const std::string asset = args.text("assetId");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    auto id = parse_required_id(asset, "landmark");
    if (!id) co_return CommandResult::fail("Not a landmark");
    auto cap = circuit->cap_url("ViewerAsset");
    if (!cap) co_return CommandResult::fail("Asset capability unavailable");
    std::string url(trim_ws(*cap));
    // Ensures exactly one slash goes before the query: a capability ending in "/abc" gives
    // "/abc/?landmark_id=<id>", and one ending in "/abc/" gives the same.
    if (!url.ends_with('/')) url += '/';
    url += "?landmark_id=" + *id;
    HttpRequest request;
    request.url = url;
    request.user_agent = app->user_agent;
    // The address is resolved ahead and pinned for the request. The empty second argument means no
    // simulator address is offered, unlike the pinning in bridge_proxy.
    request.pin = (co_await resolve_pinned_address(url, "")).first;
    auto response = co_await execute_http_request(std::move(request));
    if (!response) co_return CommandResult::fail(response.error);
    if (response->status < 200 || response->status > 299)
        co_return CommandResult::fail("Landmark data unavailable (HTTP " + std::to_string(response->status) + ")");
    auto place = parse_landmark_text(response->body);
    if (!place) co_return CommandResult::fail("This landmark's data is unreadable");
    co_return landmark_details(*place);
}

awaitable<CommandResult> bridge_region_by_name(Args args) {
    const std::string name(trim_ws(args.text("name")));
    if (name.empty()) co_return CommandResult::fail("region name required");
    co_return co_await region_by_name(args.app()->user_agent, name);
}

awaitable<CommandResult> bridge_map_regions(Args args) {
    const std::string tiles = args.text("tiles");
    if (trim_ws(tiles).empty()) co_return CommandResult::fail("tiles required");
    const auto squares = parse_tile_list(tiles);
    // Text that is blank fails the command, while text without one usable square is a normal
    // answer holding an "error" key.
    if (squares.empty()) co_return Json{{"error", "no valid tiles"}};
    // All lookups run at once; the records keep the order of the list.
    const std::string agent = args.app()->user_agent;
    // One slot per square, in the same order. Each is shared with its lookup, so it stays valid
    // while the vector grows and for as long as the lookup runs.
    std::vector<std::shared_ptr<std::optional<std::string>>> names;
    auto ex = co_await boost::asio::this_coro::executor;
    // Starts at the full count before the first lookup is spawned, so the wait below cannot see
    // zero while some are still to be started.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(squares.size());
    for (const auto& square : squares) {
        const auto x = square.first;
        const auto y = square.second;
        auto slot = std::make_shared<std::optional<std::string>>();
        names.push_back(slot);
        // Everything the lookup needs is captured by value. It refers to nothing in this
        // coroutine's frame, since a detached lookup may outlast it.
        boost::asio::co_spawn(ex, [agent, x, y, slot, remaining]() -> awaitable<void> {
            *slot = co_await region_name_at(agent, x, y);
            // Comes after the slot is written. Once the loop below reads zero, all the names are
            // in place and can be read without a lock.
            remaining->fetch_sub(1);
        }, boost::asio::detached);
    }
    // Each lookup is bounded by its own time limits; look in on them until the last is done.
    boost::asio::steady_timer tick(ex);
    // The count is polled, so the answer can follow the last lookup by some 20 ms; waiting on the
    // timer leaves the thread free for the lookups.
    while (remaining->load() > 0) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(boost::asio::use_awaitable);
    }
    Json regions = Json::array();
    for (std::size_t i = 0; i < squares.size(); ++i) {
        // A lookup without a result and one with an empty name look alike here: name "" and empty
        // true. The square keeps its record either way.
        const std::string name = names[i]->value_or("");
        regions.push_back(Json{{"gridX", squares[i].first}, {"gridY", squares[i].second}, {"name", name}, {"empty", name.empty()}});
    }
    co_return Json{{"regions", std::move(regions)}};
}

awaitable<CommandResult> bridge_map_region(Args args) {
    const std::int64_t x = args.integer("x"), y = args.integer("y");
    if (!on_grid(x) || !on_grid(y)) co_return CommandResult::fail(std::string(kBadGrid));
    auto name = co_await region_name_at(args.app()->user_agent, x, y);
    // Off-grid coordinates fail the command, but a square without a region is a normal answer with
    // "error" and the coordinates, so the page can match it to its question.
    if (!name || name->empty()) co_return Json{{"error", "region not found"}, {"gridX", x}, {"gridY", y}};
    co_return Json{{"name", *name}, {"gridX", x}, {"gridY", y}};
}

awaitable<CommandResult> bridge_map_tile(Args args) {
    const std::int64_t level = args.integer("level"), x = args.integer("x"), y = args.integer("y");
    const std::optional<std::string> server = args.opt_text("server");
    auto tile = co_await fetch_map_tile(args.app()->user_agent, level, x, y, server);
    if (!tile) co_return CommandResult::fail(tile.error);
    co_return *tile;
}

// {url}: the statistics feed the page reads for "Residents Online" ("" when there is none).
CommandResult bridge_statistics_feed(Args&) { return Json{{"url", statistics_feed_url()}}; }

std::span<const CommandEntry> map_commands() {
    // Static storage keeps the rows alive after the return; the span only points at them.
    static constexpr CommandEntry kRows[] = {
        async_command("sl_teleport_to", sl_teleport_to),
        async_command("sl_teleport_home", sl_teleport_home),
        async_command("sl_teleport_to_agent", sl_teleport_to_agent),
        async_command("sl_teleport_cancel", sl_teleport_cancel),
        async_command("sl_accept_teleport_offer", sl_accept_teleport_offer),
        async_command("sl_request_map_items", sl_request_map_items),
        async_command("sl_request_map_agents", sl_request_map_agents),
        async_command("sl_request_map_name", sl_request_map_name),
        async_command("sl_request_map_area", sl_request_map_area),
        async_command("sl_teleport_landmark", sl_teleport_landmark),
        async_command("sl_landmarks_list", sl_landmarks_list),
        async_command("sl_landmark_info", sl_landmark_info),
        async_command("bridge_region_by_name", bridge_region_by_name),
        async_command("bridge_map_regions", bridge_map_regions),
        async_command("bridge_map_region", bridge_map_region),
        async_command("bridge_map_tile", bridge_map_tile),
        sync_command("bridge_statistics_feed", bridge_statistics_feed),
    };
    return kRows;
}

}  // namespace zoph::commands
