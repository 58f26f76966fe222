// The map room's simulator-message arms: pay prices, the world map's region records and items,
// and the agent's moves (region crossings and teleports).
#include "bridge/map/map_arms.hpp"

#include <map>

#include "bridge/arm.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/notices.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/map/region_change.hpp"
#include "bridge/session/session_arms.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// Upper bound on the prices passed on as suggestions; it counts the prices kept, not the buttons
// read.
constexpr std::size_t kSuggestedPrices = 4;
// Item type whose rows are also summed per region square into map-agents effects.
constexpr std::int64_t kAgentPositions = 6;

std::string text_of(const Json& instance, std::string_view field) { return field_text(instance, field); }

std::int64_t number_of(const Json& instance, std::string_view key) { return json_as_i64(json_member(instance, key)); }

// A position field read as a vector; none when the field is missing or not an array.
std::optional<std::array<double, 3>> position_field(const Json* value) {
    // None keeps a missing position apart from a real one at 0, 0, 0, so region_crossed can tell
    // the two cases apart.
    if (!value || !value->is_array()) return std::nullopt;
    return json_as_vector3(value);
}

// Reads the instance without checking its shape, so both callers first make sure it is an object.
// The event queue has its own builder, eq_move, because handles arrive there in other forms.
RegionMove udp_move(const Json& instance, std::string_view handle_field) {
    return RegionMove{address_text(json_member(instance, "SimIP")), announced_port(json_member(instance, "SimPort")),
                      text_of(instance, "SeedCapability"), u64_field_text(json_member(instance, handle_field))};
}

}  // namespace

// Keeps no state: each reply becomes exactly one pay-price effect, even when it carries no usable
// button.
void arm_pay_price_reply(CircuitState&, const Json& message, Effects& out) {
    const Json& data = first_instance(message, "ObjectData");
    const std::int64_t price = number_of(data, "DefaultPayPrice");
    Json suggested = Json::array();
    for (const Json& button : block_instances(message, "ButtonData")) {
        // Tested before the button is read, and values of zero or less are skipped without using
        // up a slot: buttons 0, 5, -1, 10 give the suggestions 5 and 10.
        if (suggested.size() == kSuggestedPrices) break;
        const std::int64_t value = number_of(button, "PayButton");
        if (value > 0) suggested.push_back(value);
    }
    // -1 means the object takes no money; -2 that it sets no default price.
    const std::int64_t default_price = price == -1 || price == -2 ? 0 : (price < 0 ? -price : price);
    // A price of -1 gives default 0 with payable and allowCustom false; -2 also gives default 0
    // but stays payable. Other negative prices lose their sign, so -5 is sent as 5.
    out.push_back(Effect::emit("pay-price", Json{{"id", string_field(data, "ObjectID")},
                                                 {"defaultPrice", default_price},
                                                 {"suggested", std::move(suggested)},
                                                 {"payable", price != -1},
                                                 {"allowCustom", price != -1}}));
}

// Grid coordinates are copied unscaled, as region squares rather than metres. arm_map_block_reply
// reads gridX, gridY, name, access and agents back by these key names and types, so a renamed key
// must change there too.
Json map_block_record(const Json& instance) {
    auto number = [&](std::string_view field) { return number_of(instance, field); };
    return Json{{"gridX", number("X")},         {"gridY", number("Y")},
                {"name", text_of(instance, "Name")}, {"access", number("Access")},
                {"regionFlags", number("RegionFlags")}, {"agents", number("Agents")}};
}

// Matches each region row against the outstanding requests in state.map, then emits the accepted
// rows as one map-blocks effect, preceded by a map-agents effect for each populated region.
void arm_map_block_reply(CircuitState& state, const Json& message, Effects& out) {
    if (!for_own_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "MapBlockReply")) return;
    // Only the regions of a request the client made count, each once per request: one answer
    // may come in several datagrams, and the answers to two requests may overlap.
    auto& asked = state.map.block_requests.waiting(state.dispatch_ms);
    const Json& instances = block_instances(message, "Data");
    Json records = Json::array();
    for (const Json& instance : instances) {
        // The coordinates are copied out before the matching loop because a match moves the record
        // away.
        Json record = map_block_record(instance);
        const std::int64_t x = record["gridX"].get<std::int64_t>(), y = record["gridY"].get<std::int64_t>();
        const std::string square = std::to_string(x) + "," + std::to_string(y);
        // covers runs first, so a row outside a request's area is not marked as taken there. If
        // one request has already had this square, the search goes on to the next, which may still
        // be waiting for it.
        for (auto& ask : asked)
            if (ask.what.covers(x, y) && ask.take_row(square)) {
                // The record is gone after this move, so the loop must stop here; one row thus
                // answers one request at most.
                records.push_back(std::move(record));
                break;
            }
    }
    // A reply with rows that matched nothing is noted as unasked; a reply with no rows at all ends
    // silently. Neither emits an effect.
    if (records.empty()) {
        if (!instances.empty()) note_unasked_reply("MapBlockReply");
        return;
    }
    if (diaglog_enabled()) {
        std::string sample;
        for (std::size_t i = 0; i < records.size() && i < 5; ++i) {
            const Json& r = records[i];
            if (i) sample += ", ";
            sample += "(" + r["gridX"].dump() + "," + r["gridY"].dump() + ")='" + r["name"].get<std::string>() +
                      "' acc=" + r["access"].dump();
        }
        diaglog_write(kCoreLogTag, "MapBlockReply: " + std::to_string(records.size()) + " region(s), sample=[" + sample + "]");
    }
    // The agent counts go out first because the emit after this loop moves the records away.
    for (const Json& r : records)
        if (r["agents"].get<std::int64_t>() > 0)
            out.push_back(Effect::emit("map-agents", Json{{"gridX", r["gridX"]}, {"gridY", r["gridY"]}, {"agents", r["agents"]}}));
    out.push_back(Effect::emit("map-blocks", std::move(records)));
}

// Turns global metre positions into region squares and offsets. For the agent item type it also
// adds up the people in each square while it walks the rows.
void arm_map_item_reply(CircuitState&, const Json& message, Effects& out) {
    const std::int64_t item_type = json_as_i64(field_value(message, "RequestData", "ItemType"));
    Json items = Json::array();
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> counts;
    for (const Json& instance : block_instances(message, "Data")) {
        if (!instance.is_object()) continue;
        auto number = [&](std::string_view field) { return number_of(instance, field); };
        const std::int64_t x = number("X"), y = number("Y");
        // Only a row with both coordinates zero is dropped; a single zero is kept.
        if (x == 0 && y == 0) continue;
        const std::int64_t extra = number("Extra");
        // Regions are 256 metres wide: x = 256010 gives gridX 1000 and localX 10.
        items.push_back(Json{{"x", x}, {"y", y}, {"gridX", x / 256}, {"gridY", y / 256}, {"localX", x % 256},
                             {"localY", y % 256}, {"id", string_field(instance, "ID")}, {"name", text_of(instance, "Name")},
                             {"extra", extra}, {"extra2", number("Extra2")}});
        // A row stands for at least one agent, so an extra of 0 or 1 counts as one. Two rows in
        // one square with extra 3 and 0 add up to 4.
        if (item_type == kAgentPositions) counts[{x / 256, y / 256}] += extra >= 2 ? extra : 1;
    }
    if (items.empty()) return;
    // The totals were gathered separately, so moving the items here does not disturb the
    // map-agents effects that follow, ordered by gridX and then gridY.
    out.push_back(Effect::emit("map-items", Json{{"itemType", item_type}, {"items", std::move(items)}}));
    for (const auto& [square, agents] : counts)
        out.push_back(Effect::emit("map-agents", Json{{"gridX", square.first}, {"gridY", square.second}, {"agents", agents}}));
}

void arm_crossed_region(CircuitState& state, const Json& message, Effects& out) {
    // A crossing without its region data says nothing usable: nothing changes.
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "CrossedRegion",
                          field_value(message, "AgentData", "SessionID"), state.session_id))
        return;
    const Json* data = first_block(message, "RegionData");
    if (!data || !data->is_object()) return;
    // A missing position does not stop the crossing; it is handed on as none.
    region_crossed(state, udp_move(*data, "RegionHandle"), position_field(field_value(message, "Info", "Position")), out);
}

// A start or progress of the resident's teleport is news of it; one of a teleport given up comes
// too late and changes nothing (false).
bool teleport_news_taken(CircuitState& state, std::string_view message) {
    // Tested before any field changes, so late news of an abandoned teleport neither raises the
    // count nor marks a teleport as under way.
    if (state.teleport_abandoned) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "teleport: " + std::string(message) + " of a teleport given up; ignored");
        return false;
    }
    ++state.teleport_news;
    state.teleport_under_way = true;
    return true;
}

void arm_teleport_start(CircuitState& state, const Json& message, Effects& out) {
    if (!teleport_news_taken(state, "TeleportStart")) return;
    const Json* flags = field_value(message, "Info", "TeleportFlags");
    Json payload{{"flags", json_as_i64(flags)}};
    // The remembered target's fields are laid over the payload, so a target key named flags would
    // replace the message's own value.
    if (state.teleport_target && state.teleport_target->is_object())
        for (const auto& [key, value] : state.teleport_target->items()) payload[key] = value;
    out.push_back(Effect::emit("teleport-started", std::move(payload)));
}

void arm_teleport_progress(CircuitState& state, const Json& message, Effects& out) {
    // The agent check comes before teleport_news_taken because that call changes the session's
    // teleport state.
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "TeleportProgress")) return;
    if (!teleport_news_taken(state, "TeleportProgress")) return;
    // A missing text still produces a progress effect, with an empty message.
    const std::string text = block_text_field(message, "Info", "Message").value_or("");
    out.push_back(Effect::emit("teleport-progress", Json{{"message", std::string(trim_ws(text))}}));
}

void arm_teleport_local(CircuitState& state, const Json& message, Effects& out) {
    if (for_another_agent(field_value(message, "Info", "AgentID"), state.agent_id, "TeleportLocal")) return;
    // The agent stays in the same region, so this ends the teleport here instead of going through
    // teleport_finished; the region name and address reported below are those already in the
    // state.
    end_teleport(state);
    const auto p = json_as_vector3(field_value(message, "Info", "Position"));
    state.position = Vec3d{p[0], p[1], p[2]};
    push_optional_effect(out, take_seated_effect(state));
    // JSON has no form for NaN or infinity, so such coordinates become null in the effects, while
    // state.position keeps the numbers as read.
    const Json position{{"x", finite_or_null(p[0])}, {"y", finite_or_null(p[1])}, {"z", finite_or_null(p[2])}};
    out.push_back(Effect::emit("position", Json{{"position", position}, {"region", region_record_json(state)}, {"source", "teleport"}}));
    out.push_back(Effect::emit("teleport-finish", Json{{"regionName", state.region_name}, {"position", position},
                                                      {"simIp", state.sim_ip}, {"simPort", state.sim_port}}));
}

void arm_teleport_finish(CircuitState& state, const Json& message, Effects& out) {
    const Json* info = first_block(message, "Info");
    // Without an Info object there is no destination to move to, so the teleport state is left as
    // it was.
    if (!info || !info->is_object()) return;
    if (for_another_agent(json_member(*info, "AgentID"), state.agent_id, "TeleportFinish")) return;
    teleport_finished(state, udp_move(*info, "RegionHandle"), out);
}

void arm_teleport_failed(CircuitState& state, const Json& message, Effects& out) {
    if (for_another_agent(field_value(message, "Info", "AgentID"), state.agent_id, "TeleportFailed")) return;
    // A missing reason becomes empty text. The "udp" tag names the delivery path;
    // eq_teleport_failed passes "eq" to the same function.
    teleport_refused(state, block_text_field(message, "Info", "Reason").value_or(""), "udp", out);
}

std::span<const ArmEntry> map_arms() {
    // Static storage keeps the returned span valid after the function returns.
    static constexpr ArmEntry kArms[] = {
        {"PayPriceReply", arm_pay_price_reply},
        {"MapBlockReply", arm_map_block_reply},
        {"MapItemReply", arm_map_item_reply},
        {"CrossedRegion", arm_crossed_region},
        {"TeleportStart", arm_teleport_start},
        {"TeleportProgress", arm_teleport_progress},
        {"TeleportLocal", arm_teleport_local},
        {"TeleportFinish", arm_teleport_finish},
        {"TeleportFailed", arm_teleport_failed},
    };
    return kArms;
}

}  // namespace zoph
