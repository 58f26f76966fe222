// The map room's event-queue handlers: region crossings and teleport outcomes that the grid
// delivers through the event queue (the template keeps TeleportFinish and CrossedRegion off
// UDP). Bodies are LLSD: addresses and handles may come as binary, texts as plain strings.
#include "bridge/arm.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/map/map_arms.hpp"
#include "bridge/map/region_change.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

const Json* first_entry(const Json& body, std::string_view key) {
    const Json* v = json_member(body, key);
    return v && v->is_array() && !v->empty() && (*v)[0].is_object() ? &(*v)[0] : nullptr;
}

// An 8-byte binary handle, a number or a decimal text.
std::string handle_text(const Json* v) {
    if (v && v->is_array() && v->size() < 8) return {};
    return u64_field_text(v);
}

RegionMove eq_move(const Json& entry) {
    return RegionMove{address_text(json_member(entry, "SimIP")), announced_port(json_member(entry, "SimPort")), string_field(entry, "SeedCapability"),
                      handle_text(json_member(entry, "RegionHandle"))};
}

}  // namespace

void eq_crossed_region(CircuitState& state, const Json& body, Effects& out) {
    const Json* data = first_entry(body, "RegionData");
    if (!data) return;
    if (const Json* agent = first_entry(body, "AgentData");
        agent && for_another_agent(json_member(*agent, "AgentID"), state.agent_id, "CrossedRegion",
                                   json_member(*agent, "SessionID"), state.session_id))
        return;
    std::optional<std::array<double, 3>> position;
    if (const Json* info = first_entry(body, "Info"))
        if (const Json* p = json_member(*info, "Position"); p && p->is_array()) position = json_as_vector3(p);
    region_crossed(state, eq_move(*data), position, out);
}

void eq_teleport_finish(CircuitState& state, const Json& body, Effects& out) {
    const Json* info = first_entry(body, "Info");
    if (!info || for_another_agent(json_member(*info, "AgentID"), state.agent_id, "TeleportFinish")) return;
    teleport_finished(state, eq_move(*info), out);
}

void eq_teleport_failed(CircuitState& state, const Json& body, Effects& out) {
    std::string reason;
    if (const Json* info = first_entry(body, "Info")) {
        if (for_another_agent(json_member(*info, "AgentID"), state.agent_id, "TeleportFailed")) return;
        reason = string_field(*info, "Reason");
    }
    teleport_refused(state, reason, "eq", out);
}

std::span<const EqEntry> map_eq() {
    static constexpr EqEntry kEq[] = {
        {"CrossedRegion", eq_crossed_region},
        {"TeleportFinish", eq_teleport_finish},
        {"TeleportFailed", eq_teleport_failed},
    };
    return kEq;
}

}  // namespace zoph
