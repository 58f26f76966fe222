// Event-queue handlers of the region the agent is in: its neighbouring simulators. (Crossings and
// teleport outcomes are the map room's, bridge/map/map_eq.cpp.)
#include <cmath>

#include "bridge/arm.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/session/session_arms.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// A missing key, a value that is not an array and an empty array all give null, and entries after
// the first are ignored.
const Json* first_entry(const Json& body, const char* key) {
    const Json* v = json_member(body, key);
    return v && v->is_array() && !v->empty() ? &(*v)[0] : nullptr;
}

// Absent, non-numeric and non-finite values all become 0; a float such as 13000.0 is truncated to
// 13000.
std::int64_t i64_member(const Json& obj, const char* key) {
    const Json* v = json_member(obj, key);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float() && std::isfinite(v->get<double>())) return static_cast<std::int64_t>(v->get<double>());
    return 0;
}

// An entry without a readable handle records nothing, because a neighbour is stored together with
// its grid position.
void enable_simulator(CircuitState& state, const Json& body, Effects&) {
    const Json* info = first_entry(body, "SimulatorInfo");
    if (!info) return;
    auto grid = region_handle_grid(json_member(*info, "Handle"));
    if (!grid) return;
    record_neighbour_sim(state, address_text(json_member(*info, "IP")), i64_member(*info, "Port"),
                         static_cast<std::int64_t>(grid->first), static_cast<std::int64_t>(grid->second));
}

// The event carries no grid position, so it is looked up in state.neighbour_sims; a simulator that
// was not recorded there yields no effect.
void establish_agent_communication(CircuitState& state, const Json& body, Effects& effects) {
    if (for_another_agent(json_member(body, "agent-id"), state.agent_id, "EstablishAgentCommunication")) return;
    const std::string key = string_field(body, "sim-ip-and-port");
    const std::string seed = string_field(body, "seed-capability");
    if (key.empty() || seed.empty()) return;
    auto grid = neighbour_sim_lookup(state.neighbour_sims, key);
    if (!grid) return;
    effects.push_back(Effect::ProvisionVoice{key, seed, key.substr(0, key.find(':')), grid->first, grid->second});
}

}  // namespace

std::span<const EqEntry> region_eq() {
    // Static storage keeps the returned span valid after the call.
    static constexpr EqEntry kEq[] = {
        {"EnableSimulator", enable_simulator},
        {"EstablishAgentCommunication", establish_agent_communication},
    };
    return kEq;
}

}  // namespace zoph
