// Arms of the region handshake, simulator statistics and pings.
#include "bridge/circuit/circuit.hpp"
#include "bridge/session/session_arms.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/util.hpp"
#include "codec/view.hpp"

namespace zoph {

// Builds the page's region record from what the circuit state holds so far. Unknown values are
// left out instead of being sent as zero or empty text, so a reader must expect missing keys.
Json region_record_json(const CircuitState& state) {
    Json r{{"name", state.region_name}, {"id", state.region_id}, {"regionId", state.region_id}};
    auto [gx, gy] = state.region_grid;
    // Grid position 0,0 counts as not yet known, and then none of the coordinate keys appear.
    if (gx != 0 || gy != 0) {
        r["x"] = gx;
        r["y"] = gy;
        r["gridX"] = gx;
        r["gridY"] = gy;
        // A region is 256 metres wide, so grid position 1000, 1001 gives the global corner 256000,
        // 256256.
        r["globalX"] = gx * 256;
        r["globalY"] = gy * 256;
    }
    if (state.region_access != 0) r["access"] = state.region_access;
    if (!state.region_product.empty()) r["productName"] = state.region_product;
    // Flags of zero leave both keys out, which differs from false. Flags of 0x80 give
    // blockLandResell true and allowParcelChanges false.
    if (state.region_flags != 0) {
        r["blockLandResell"] = (state.region_flags & 0x80) != 0;
        r["allowParcelChanges"] = (state.region_flags & 0x4000000) != 0;
    }
    return r;
}

// Merges the handshake into the state first, because the record and the teleport arrival below are
// both built from it. The effects are queued in order: region, then teleport-finish if one is
// pending, then the replies.
void arm_region_handshake(CircuitState& state, const Json& message, Effects& out) {
    // A missing or empty name keeps the earlier one; the id, access and product below likewise
    // change only when the message brings a usable value.
    if (auto name = block_text_field(message, "RegionInfo", "SimName"); name && !name->empty())
        state.region_name = std::move(*name);
    if (const Json* id = field_value(message, "RegionInfo2", "RegionID"); id && id->is_string())
        state.region_id = id->get<std::string>();
    if (std::int64_t access = json_as_i64(field_value(message, "RegionInfo", "SimAccess")); access != 0)
        state.region_access = static_cast<std::uint64_t>(access);
    if (auto product = block_text_field(message, "RegionInfo3", "ProductName"); product && !product->empty())
        state.region_product = std::move(*product);
    // Unlike the fields above, the flags are replaced at every handshake.
    state.region_flags = region_flags(message);

    Json record = region_record_json(state);
    record["handshakeOnly"] = true;
    out.push_back(Effect::emit("region", std::move(record)));
    // The destination of a teleport has answered: now the resident has arrived.
    if (state.arrival_pending) {
        Json arrival = std::move(*state.arrival_pending);
        // Clearing the pending arrival makes teleport-finish go out once, even if the handshake is
        // repeated.
        state.arrival_pending.reset();
        state.region_left.reset();
        if (!state.region_name.empty()) arrival["regionName"] = state.region_name;
        out.push_back(Effect::emit("teleport-finish", std::move(arrival)));
    }

    // A repeated handshake still refreshes the record and emits it, but the reply and the throttle
    // are queued just for the first one.
    if (state.region_ready) return;
    state.region_ready = true;
    out.push_back(Effect::send("RegionHandshakeReply",
                               Json{{"AgentData", Json::array({{{"AgentID", state.agent_id}, {"SessionID", state.session_id}}})},
                                    {"RegionInfo", Json::array({{{"Flags", 6}}})}}));
    out.push_back(Effect::send("AgentThrottle", build_agent_throttle(state.agent_id, state.session_id, state.circuit_code,
                                                                     DATA_SAVER.load(std::memory_order_relaxed))));
}

void arm_sim_stats(CircuitState&, const Json& message, Effects& out) {
    // These defaults stand when the message carries no entry for the statistic.
    double fps = 0.0, time_dilation = 1.0;
    const Json& stats = block_instances(message, "Stat");
    for (const Json& inst : stats) {
        std::int64_t id = json_as_i64(inst.is_object() && inst.contains("StatID") ? &inst["StatID"] : nullptr);
        // Id 0 is the time dilation and id 1 the frame rate; other statistics are skipped. If an
        // id is repeated, the last entry wins.
        if (id != 0 && id != 1) continue;
        double value = 0.0;
        if (inst.is_object()) {
            auto v = inst.find("StatValue");
            if (v != inst.end()) {
                if (v->is_number()) value = v->get<double>();
                else if (v->is_string()) value = parse_f64_text(v->get_ref<const std::string&>()).value_or(0.0);
            }
        }
        (id == 0 ? time_dilation : fps) = value;
    }
    // An empty list reports a plain 0, while a listed frame rate goes through rounding, which can
    // yield null.
    Json fps_value = stats.empty() ? Json(0) : rounded_or_null(fps);
    out.push_back(Effect::emit("stats", Json{{"fps", fps_value}, {"timeDilation", finite_or_null(time_dilation)}}));
}

void arm_start_ping_check(CircuitState&, const MessageView& message, Effects& out) {
    // The reply echoes the id in one byte, so the cast keeps the low eight bits; a ping without an
    // id is answered with 0.
    const auto id = message.block("PingID").first().integer("PingID").value_or(0);
    out.push_back(Effect::SendTyped{outgoing::CompletePingCheck{static_cast<std::uint8_t>(id)}, false});
}

}  // namespace zoph
