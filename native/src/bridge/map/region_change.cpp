#include "bridge/map/region_change.hpp"

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/session/session_arms.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// An announced address the circuit may move to. The empty address names no move at all.
bool refused_address(const RegionMove& move, std::string_view message) {
    if (move.sim_ip.empty()) return false;
    auto target = parse_socket_address(move.sim_ip, move.sim_port);
    if (target && sim_target_allowed(*target)) return false;
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, std::string(message) + " names an unusable simulator address; ignored");
    return true;
}

// The per-simulator state starts afresh on another simulator, which the circuit is re-pointed at.
void switch_simulator(CircuitState& state, const RegionMove& move, Effects& out) {
    if (move.sim_ip.empty() || (move.sim_ip == state.sim_ip && move.sim_port == state.sim_port)) return;
    state.sim_ip = move.sim_ip;
    state.sim_port = move.sim_port;
    ++state.region_visit;
    state.region_ready = false;
    state.land.parcel_push_seq = 0;
    state.land.parcel_payload_hash = 0;
    state.land.parcel.reset();
    clear_pending_blocks(state);
    out.push_back(Effect::MoveToSim{move.sim_ip, state.agent_id, state.session_id, state.circuit_code, move.sim_port});
    if (!move.seed.empty()) out.push_back(Effect::EnterRegion{move.seed, move.sim_ip});
}

// On another square the region left no longer names where the agent is: the new region names
// itself in its handshake, and until then events carry no name rather than the old one.
void enter_square(CircuitState& state, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& grid) {
    if (!grid || *grid == state.region_grid) return;
    state.region_grid = *grid;
    state.region_name.clear();
    state.region_access = 0;
}

// Every arrival empties the tables that belong to the region left.
void arrival_reset(CircuitState& state) {
    Circuit::clear_objects(state.objects);
    state.avatar.avatar_positions.clear();
    clear_string_table(state.neighbour_sims);
    reset_radar(state);
}

Json position_json(const Vec3d& p) {
    return Json{{"x", finite_or_null(p.x)}, {"y", finite_or_null(p.y)}, {"z", finite_or_null(p.z)}};
}

}  // namespace

void end_teleport(CircuitState& state) {
    state.teleport_target.reset();
    ++state.teleport_news;
    state.teleport_under_way = false;
}

std::uint16_t announced_port(const Json* value) {
    if (value && value->is_number_unsigned()) return static_cast<std::uint16_t>(value->get<std::uint64_t>() & 0xFFFF);
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint16_t>(value->get<std::int64_t>() & 0xFFFF);
    return 0;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> move_grid(const RegionMove& move) {
    return parse_region_handle(move.handle_text);
}

void region_crossed(CircuitState& state, const RegionMove& move, std::optional<std::array<double, 3>> position,
                    Effects& out) {
    if (refused_address(move, "CrossedRegion")) return;
    end_teleport(state);
    enter_square(state, move_grid(move));
    switch_simulator(state, move, out);
    arrival_reset(state);
    if (position) state.position = Vec3d{(*position)[0], (*position)[1], (*position)[2]};
    out.push_back(Effect::EnableInterestList{});
    out.push_back(Effect::emit("position", Json{{"position", position_json(state.position.value_or(Vec3d{}))},
                                                {"region", region_record_json(state)},
                                                {"source", "crossing"}}));
}

void teleport_finished(CircuitState& state, const RegionMove& move, Effects& out) {
    if (refused_address(move, "TeleportFinish")) return;
    // The region left, as it was: the way back while the destination has not answered. While an
    // earlier destination has not answered either, the resident is still in the region that
    // teleport left, whatever the grid sends meanwhile.
    const bool still_waiting = state.arrival_pending && state.region_left;
    std::optional<CircuitState::RegionLeft> left;
    if (!still_waiting)
        left = CircuitState::RegionLeft{state.sim_ip,      state.sim_port,  state.caps,          state.region_grid,
                                        state.region_name, state.region_id, state.region_access, state.position,
                                        std::nullopt};  // the way back: noted by the move's effect
    const std::size_t before = out.size();
    switch_simulator(state, move, out);
    const bool moved = out.size() != before;
    arrival_reset(state);
    Json payload{{"url", move.seed}, {"simIp", move.sim_ip}, {"simPort", move.sim_port}, {"regionHandle", move.handle_text}};
    if (auto name = region_name_of(state)) payload["regionName"] = *name;
    end_teleport(state);
    if (auto grid = move_grid(move)) {
        enter_square(state, grid);
        payload["gridX"] = grid->first;
        payload["gridY"] = grid->second;
        payload["region"] = {{"x", grid->first}, {"y", grid->second}, {"gridX", grid->first}, {"gridY", grid->second}};
    }
    if (!moved && still_waiting) {
        // The destination already waited for, named again: its answer still ends the wait.
        state.arrival_pending = std::move(payload);
        return;
    }
    if (!moved) {
        state.arrival_pending.reset();
        state.region_left.reset();
        out.push_back(Effect::emit("teleport-finish", std::move(payload)));
        return;
    }
    // On another simulator the arrival is told once the destination answers (the region room's
    // handshake arm); the move's watch ends the wait when it never does.
    // Told before the move itself: the destination may answer while the move's effects still run.
    state.arrival_pending = std::move(payload);
    if (left) state.region_left = std::move(left);
    ++state.arrival_move;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(before),
               Effect::emit("teleport-progress", Json{{"message", "arriving"}}));
}

void teleport_refused(CircuitState& state, std::string_view reason_text, std::string_view source, Effects& out) {
    end_teleport(state);
    const std::string reason(trim_ws(reason_text));
    // The simulator's answer when the agent already stands as close as it can get: an arrival.
    if (unicode_lower(reason).find("could not teleport closer") != std::string::npos)
        out.push_back(Effect::emit("teleport-finish", Json{{"benign", true}, {"reason", reason}}));
    else
        out.push_back(Effect::emit("teleport-failed", Json{{"reason", reason}, {"source", source}}));
}

}  // namespace zoph
