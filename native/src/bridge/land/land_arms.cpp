// The land room's simulator-message arms: the parcel under the agent, parcel information, access
// lists, object owners and the estate covenant.
#include <cmath>
#include <limits>

#include "bridge/arm.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/land/land.hpp"
#include "bridge/reply_rows.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

// The parser updates the snapshot in `state` as well, so the call matters even when it returns
// nothing, which means the record was refused or repeats the last one emitted.
void arm_parcel_properties(CircuitState& state, const Json& message, Effects& out) {
    if (auto effect = parse_parcel_properties_udp(state, message)) out.push_back(std::move(*effect));
}

// Index of the 256-unit grid square holding a global coordinate; the factor is exactly 1/256.
// Flooring keeps negatives in the right square: -1 gives square -1, so the caller's local offset
// is 255, not -1.
std::int64_t floor_grid(double global) {
    const double g = std::floor(global * 0.00390625);
    if (std::isnan(g)) return 0;
    // As a double this literal is 2^63, one past the largest int64, so `>=` catches what the cast
    // below could not hold. NaN is handled first because it fails both comparisons.
    if (g >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (g <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(g);
}

std::string json_text(const Json& v) { return v.is_null() ? std::string("null") : v.dump(); }

void arm_parcel_info_reply(CircuitState&, const Json& message, Effects& out) {
    const Json& d = first_instance(message, "Data");
    auto raw = [&d](const char* f) -> const Json* { return d.contains(f) ? &d[f] : nullptr; };
    const double gx = json_number(raw("GlobalX")), gy = json_number(raw("GlobalY")), gz = json_number(raw("GlobalZ"));
    const std::int64_t grid_x = floor_grid(gx), grid_y = floor_grid(gy);
    // What is left after the whole squares: global 257000 lies in square 1003, which starts at
    // 256768, so x is 232.
    const Json x = rounded_or_null(gx - static_cast<double>(grid_x) * 256.0);
    const Json y = rounded_or_null(gy - static_cast<double>(grid_y) * 256.0);
    const Json z = rounded_or_null(gz);
    const std::int64_t flags = json_as_i64(raw("Flags"));
    const std::int64_t actual = json_as_i64(raw("ActualArea"));
    const std::string sim = field_text(d, "SimName");
    const std::string desc = field_text(d, "Desc");
    const std::string snapshot = string_field(d, "SnapshotID");
    std::string location, slurl;
    if (!sim.empty()) {
        location = sim + " (" + json_text(x) + ", " + json_text(y) + ", " + json_text(z) + ")";
        std::string escaped;
        for (char c : sim) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
        slurl = "secondlife://" + escaped + "/" + json_text(x) + "/" + json_text(y) + "/" + json_text(z);
    }
    // `area` takes ActualArea when it is positive, otherwise BillableArea. The flag value 2
    // outranks 1, so flags of 3 give Adult.
    out.push_back(Effect::emit(
        "parcel-info",
        Json{{"parcelId", string_field(d, "ParcelID")},
             {"ownerId", string_field(d, "OwnerID")},
             {"name", field_text(d, "Name")},
             {"desc", desc},
             {"description", desc},
             {"area", actual > 0 ? actual : json_as_i64(raw("BillableArea"))},
             {"infoFlags", flags},
             {"maturity", (flags & 2) ? "Adult" : (flags & 1) ? "Moderate" : "General"},
             {"globalX", finite_or_null(gx)},
             {"globalY", finite_or_null(gy)},
             {"globalZ", finite_or_null(gz)},
             {"gridX", grid_x},
             {"gridY", grid_y},
             {"x", x},
             {"y", y},
             {"z", z},
             {"simName", sim},
             {"location", location},
             {"slurl", slurl},
             {"snapshotId", snapshot},
             {"image", snapshot_url(snapshot)},
             {"dwell", finite_or_null(json_number(raw("Dwell")))},
             {"salePrice", json_as_i64(raw("SalePrice"))}}));
}

void arm_parcel_access_list_reply(CircuitState& state, const Json& message, Effects& out) {
    const Json& d = first_instance(message, "Data");
    const std::int64_t local_id = json_as_i64(d.contains("LocalID") ? &d["LocalID"] : nullptr);
    const auto flags = static_cast<std::uint32_t>(json_as_i64(d.contains("Flags") ? &d["Flags"] : nullptr));
    std::vector<std::string> ids;
    // Rows gather across replies for the same parcel and flags. Passing false keeps what is
    // already there, where true would empty the slot.
    auto& rows = access_list_slot(state.land, {local_id, flags}, false).rows;
    for (Json& row : access_entry_row(block_instances(message, "List"), ids)) {
        bool present = false;
        // A row whose id is already held is skipped, so a repeated reply adds nothing and the
        // first row for an id stays.
        for (const Json& r : rows) present = present || r["id"] == row["id"];
        if (!present && rows.size() < kAccessListMaxRows) rows.push_back(std::move(row));
    }
    // The event carries the whole list gathered so far, not just the new rows. They are copied
    // because the slot keeps its own for later replies.
    Json entries = Json::array();
    for (const Json& r : rows) entries.push_back(r);
    out.push_back(Effect::emit("parcel-access", Json{{"localId", local_id}, {"flags", flags}, {"entries", std::move(entries)}}));
    if (!ids.empty()) out.push_back(Effect::ResolveNames{std::move(ids)});
}

void arm_parcel_object_owners_reply(CircuitState&, const Json& message, Effects& out) {
    parcel_object_owners_effects(block_instances(message, "Data"), out);
}

void arm_estate_covenant_reply(CircuitState&, const Json& message, Effects& out) {
    const Json& d = first_instance(message, "Data");
    const std::string owner = string_field(d, "EstateOwnerID");
    out.push_back(Effect::emit("covenant",
                               Json{{"covenantId", string_field(d, "CovenantID")},
                                    {"timestamp", json_as_i64(d.contains("CovenantTimestamp") ? &d["CovenantTimestamp"] : nullptr)},
                                    {"estateName", field_text(d, "EstateName")},
                                    {"estateOwnerId", owner}}));
    if (!is_nil_id_text(owner)) out.push_back(Effect::ResolveNames{{owner}});
}

constexpr ArmEntry kArms[] = {
    {"ParcelProperties", arm_parcel_properties},
    {"ParcelInfoReply", arm_parcel_info_reply},
    {"ParcelAccessListReply", arm_parcel_access_list_reply},
    {"ParcelObjectOwnersReply", arm_parcel_object_owners_reply},
    {"EstateCovenantReply", arm_estate_covenant_reply},
};

}  // namespace

// With `asked` true an existing list starts over: its rows are dropped and it is marked as asked
// for. With false it keeps its rows and its mark and only its use count is renewed. The reference
// points into the map, so it holds until that entry is erased, which a later call may do.
PendingAccessList& access_list_slot(LandState& land, std::pair<std::int64_t, std::uint32_t> key, bool asked) {
    auto& lists = land.pending_access_lists;
    const std::uint64_t now = ++land.access_list_uses;
    if (auto it = lists.find(key); it != lists.end()) {
        if (asked) it->second = PendingAccessList{{}, true, now};
        else it->second.used = now;
        return it->second;
    }
    // Only a new key can evict. Pairs compare `asked` first and false sorts before true, so an
    // unasked list used at 9 goes before an asked one used at 2; among equals the least recently
    // used goes.
    if (lists.size() >= kAccessListMaxLists) {
        auto victim = lists.end();
        for (auto it = lists.begin(); it != lists.end(); ++it)
            if (victim == lists.end() || std::pair(it->second.asked, it->second.used) < std::pair(victim->second.asked, victim->second.used))
                victim = it;
        lists.erase(victim);
    }
    return lists[key] = PendingAccessList{{}, asked, now};
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const ArmEntry> land_arms() { return kArms; }

}  // namespace zoph
