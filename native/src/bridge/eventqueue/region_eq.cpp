// Event-queue handlers of the region the agent is in: region crossings, teleport outcomes and
// neighbouring simulators.
#include <cmath>

#include "bridge/arm.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/session/session_arms.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

const Json* first_entry(const Json& body, const char* key) {
    const Json* v = json_member(body, key);
    return v && v->is_array() && !v->empty() ? &(*v)[0] : nullptr;
}

std::uint16_t port_member(const Json& obj, const char* key) {
    const Json* v = json_member(obj, key);
    if (v && v->is_number_unsigned()) return static_cast<std::uint16_t>(v->get<std::uint64_t>() & 0xFFFF);
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint16_t>(v->get<std::int64_t>() & 0xFFFF);
    return 0;
}

std::int64_t i64_member(const Json& obj, const char* key) {
    const Json* v = json_member(obj, key);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float() && std::isfinite(v->get<double>())) return static_cast<std::int64_t>(v->get<double>());
    return 0;
}

std::optional<Vec3d> vector3(const Json* v) {
    if (!v || !v->is_array() || v->size() < 3) return std::nullopt;
    auto num = [](const Json& e) { return e.is_number() ? e.get<double>() : 0.0; };
    return Vec3d{num((*v)[0]), num((*v)[1]), num((*v)[2])};
}


// An announced simulator address the circuit may move to.
bool usable_sim_address(const std::string& ip, std::uint16_t port) {
    auto target = parse_socket_address(ip, port);
    return target && sim_target_allowed(*target);
}

// Follows the agent to another simulator. The caller has checked the address.
void simulator_switch(Effects& effects, CircuitState& state, const std::string& ip, std::uint16_t port,
                      const std::string& seed) {
    if (ip.empty() || (ip == state.sim_ip && port == state.sim_port)) return;
    state.sim_ip = ip;
    state.sim_port = port;
    state.region_ready = false;
    state.land.parcel_push_seq = 0;
    state.land.parcel_payload_hash = 0;
    state.land.parcel.reset();
    clear_pending_blocks(state);
    effects.push_back(Effect::MoveToSim{ip, state.agent_id, state.session_id, state.circuit_code, port});
    if (!seed.empty()) effects.push_back(Effect::EnterRegion{seed, ip});
}

void region_reset(CircuitState& state) {
    state.objects.table.clear();
    clear_string_table(state.neighbour_sims);
    reset_radar(state);
}

bool refuse_address(const std::string& ip, std::uint16_t port, std::string_view message) {
    if (ip.empty() || usable_sim_address(ip, port)) return false;
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "eventqueue: " + std::string(message) + " names an unusable simulator address; ignored");
    return true;
}

void crossed_region(CircuitState& state, const Json& body, Effects& effects) {
    // A crossing without its region data says nothing usable: nothing changes.
    const Json* data = first_entry(body, "RegionData");
    if (!data || !data->is_object()) return;
    const std::string ip = address_text(json_member(*data, "SimIP"));
    const std::uint16_t port = port_member(*data, "SimPort");
    const std::string seed = string_field(*data, "SeedCapability");
    if (refuse_address(ip, port, "CrossedRegion")) return;
    state.teleport_target.reset();
    std::optional<Vec3d> position;
    if (const Json* info = first_entry(body, "Info")) position = vector3(json_member(*info, "Position"));
    if (auto grid = region_handle_grid(json_member(*data, "RegionHandle"))) state.region_grid = *grid;
    simulator_switch(effects, state, ip, port, seed);
    region_reset(state);
    if (position) state.position = position;  // without one the stored position stays
    effects.push_back(Effect::EnableInterestList{});
    const Vec3d p = state.position.value_or(Vec3d{});
    effects.push_back(Effect::emit("position", Json{{"position", {{"x", finite_or_null(p.x)},
                                                                   {"y", finite_or_null(p.y)},
                                                                   {"z", finite_or_null(p.z)}}},
                                                     {"region", region_record_json(state)},
                                                     {"source", "crossing"}}));
}

void teleport_finish(CircuitState& state, const Json& body, Effects& effects) {
    const Json* info = first_entry(body, "Info");
    if (!info) return;
    const std::string ip = address_text(json_member(*info, "SimIP"));
    const std::uint16_t port = port_member(*info, "SimPort");
    const std::string seed = string_field(*info, "SeedCapability");
    if (refuse_address(ip, port, "TeleportFinish")) return;
    simulator_switch(effects, state, ip, port, seed);
    Json payload{{"url", seed}, {"simIp", ip}, {"simPort", port}};
    if (auto name = region_name_of(state)) payload["regionName"] = *name;
    state.teleport_target.reset();
    region_reset(state);
    if (auto grid = region_handle_grid(json_member(*info, "RegionHandle"))) {
        state.region_grid = *grid;
        payload["gridX"] = grid->first;
        payload["gridY"] = grid->second;
        payload["region"] = {{"x", grid->first}, {"y", grid->second}, {"gridX", grid->first}, {"gridY", grid->second}};
    }
    effects.push_back(Effect::emit("teleport-finish", std::move(payload)));
}

void teleport_failed(CircuitState& state, const Json& body, Effects& effects) {
    state.teleport_target.reset();
    std::string reason;
    if (const Json* info = first_entry(body, "Info")) reason = std::string(trim_ws(string_field(*info, "Reason")));
    if (ascii_lower(reason).find("could not teleport closer") != std::string::npos)
        effects.push_back(Effect::emit("teleport-finish", Json{{"benign", true}, {"reason", reason}}));
    else
        effects.push_back(Effect::emit("teleport-failed", Json{{"reason", reason}, {"source", "eq"}}));
}

void enable_simulator(CircuitState& state, const Json& body, Effects&) {
    const Json* info = first_entry(body, "SimulatorInfo");
    if (!info) return;
    auto grid = region_handle_grid(json_member(*info, "Handle"));
    if (!grid) return;
    record_neighbour_sim(state, address_text(json_member(*info, "IP")), i64_member(*info, "Port"),
                         static_cast<std::int64_t>(grid->first), static_cast<std::int64_t>(grid->second));
}

void establish_agent_communication(CircuitState& state, const Json& body, Effects& effects) {
    const std::string key = string_field(body, "sim-ip-and-port");
    const std::string seed = string_field(body, "seed-capability");
    if (key.empty() || seed.empty()) return;
    auto grid = neighbour_sim_lookup(state.neighbour_sims, key);
    if (!grid) return;
    effects.push_back(Effect::ProvisionVoice{key, seed, key.substr(0, key.find(':')), grid->first, grid->second});
}

}  // namespace

std::span<const EqEntry> region_eq() {
    static constexpr EqEntry kEq[] = {
        {"CrossedRegion", crossed_region},
        {"TeleportFinish", teleport_finish},
        {"TeleportFailed", teleport_failed},
        {"EnableSimulator", enable_simulator},
        {"EstablishAgentCommunication", establish_agent_communication},
    };
    return kEq;
}

}  // namespace zoph
