#include "bridge/objects/nearby.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "bridge/objects/object_table.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

constexpr ObjectPos kFallbackCentre{128.0f, 128.0f, 25.0f};
constexpr std::uint32_t kFlagPhysical = 0x1;

bool nil(const std::array<std::uint8_t, 16>& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

std::string id_text_or_empty(const std::array<std::uint8_t, 16>& id) { return nil(id) ? std::string() : uuid_bytes_text(id); }

bool is_attachment_root(const ObjectTable& table, const ObjectEntry& e) {
    return table.root_of(e.local_id) == e.local_id && (e.state != 0 || table.parent_is_avatar(e.local_id));
}

std::size_t listed_roots(const std::vector<NearbyListed>& listed) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < listed.size(); i += 1 + listed[i].children) ++n;
    return n;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

const std::array<std::string_view, kNearbyRowKeys>& nearby_row_keys() {
    static constexpr std::array<std::string_view, kNearbyRowKeys> kKeys = {
        "localId",  "parentId", "rootLocalId", "id",        "name",     "ownerId",  "creatorId",
        "distance", "position", "salePrice",   "saleType",  "forSale",  "haveProps", "canTouch",
        "canPay",   "scripted", "physical",    "temporary", "isAttachment", "clickAction"};
    return kKeys;
}

Json nearby_row_values(const ObjectEntry& e, const ObjectPos& position, std::uint32_t root_local_id, float distance,
                       bool attached) {
    const float rounded = std::round(distance * 10.0f) / 10.0f;
    Json v = Json::array();
    auto& a = v.get_ref<Json::array_t&>();
    a.reserve(kNearbyRowKeys);
    a.emplace_back(e.local_id);
    a.emplace_back(e.parent_id);
    a.emplace_back(root_local_id);
    a.emplace_back(uuid_bytes_text(e.id));
    a.emplace_back(e.name.value_or(std::string()));
    a.emplace_back(id_text_or_empty(e.owner_id));
    a.emplace_back(id_text_or_empty(e.creator_id));
    a.emplace_back(finite_or_null(static_cast<double>(rounded)));
    a.emplace_back(Json::array({finite_or_null(position[0]), finite_or_null(position[1]), finite_or_null(position[2])}));
    a.emplace_back(e.sale_price);
    a.emplace_back(e.sale_type);
    a.emplace_back(e.sale_price > 0 && e.sale_type != 0);
    a.emplace_back(e.have_props);
    a.emplace_back((e.flags & 0x80) != 0);
    a.emplace_back(e.click_action == 3 || (e.flags & 0x200) != 0);
    a.emplace_back((e.flags & 0x40) != 0);
    a.emplace_back((e.flags & kFlagPhysical) != 0);
    a.emplace_back((e.flags & 0x20000000) != 0);
    a.emplace_back(attached);
    a.emplace_back(e.click_action);
    return v;
}

Json nearby_object_row(const ObjectEntry& e, const ObjectPos& position, std::uint32_t root_local_id, float distance,
                       bool attached) {
    Json values = nearby_row_values(e, position, root_local_id, distance, attached);
    Json row = Json::object();
    const auto& keys = nearby_row_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) row[std::string(keys[i])] = std::move(values[i]);
    Json& p = row["position"];
    p = Json{{"x", std::move(p[0])}, {"y", std::move(p[1])}, {"z", std::move(p[2])}};
    return row;
}

void insert_uuid_text(std::unordered_set<std::string>& seen, std::vector<std::string>& ids, const std::string& text) {
    const auto bytes = parse_uuid_bytes(text);
    if (nil(bytes)) return;
    if (seen.insert(ascii_lower(text)).second) ids.push_back(text);
}

ObjectPos object_query_centre(const CircuitState& state) {
    if (!state.agent_id.empty())
        if (auto p = avatar_position(state.objects.table, state.agent_id, &state.avatar.avatar_positions)) return *p;
    if (state.position)
        return ObjectPos{static_cast<float>(state.position->x), static_cast<float>(state.position->y), static_cast<float>(state.position->z)};
    return kFallbackCentre;
}

NearbySnapshot nearby_object_snapshot(const CircuitState& state, float range, bool include_attachments,
                                      bool include_physical) {
    NearbySnapshot snapshot;
    NearbyQueryResult& result = snapshot.counts;
    const ObjectTable& table = state.objects.table;
    const CoarsePositions* coarse = &state.avatar.avatar_positions;
    const ObjectPos centre = object_query_centre(state);
    const float r2 = range * range;

    // Attachment counts, and every attachment root as a candidate whatever its distance.
    std::unordered_map<std::uint32_t, ObjectPos> candidates;
    auto offer = [&](const ObjectEntry& e) {
        if (e.pcode != kPcodePrim || candidates.count(e.local_id)) return;
        if (auto p = object_world_position(table, e.local_id, coarse)) candidates.emplace(e.local_id, *p);
    };
    for (const auto& [local, e] : table.objects) {
        if (!is_attachment_root(table, e)) continue;
        ++result.attachments_tracked;
        auto p = object_world_position(table, local, coarse);
        if (p && r2 >= squared_distance(centre, *p)) ++result.attachments_in_range;
        offer(e);
    }
    const std::vector<PrimInRange> in_range = objects_within_range(table, centre, range, coarse);
    for (const PrimInRange& hit : in_range) {
        offer(*hit.entry);
        const ObjectEntry* e = hit.entry;
        for (int i = 0; i < kObjectChainLimit && e->parent_id != 0; ++i) {
            auto parent = table.objects.find(e->parent_id);
            if (parent == table.objects.end() || parent->second.pcode == kPcodeAvatar) break;
            e = &parent->second;
            offer(*e);
        }
    }

    // List roots nearest first; the other candidates hang under their linkset root.
    std::vector<std::pair<std::uint32_t, float>> roots;
    std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, float>>> children;
    for (const auto& [local, pos] : candidates) {
        const ObjectEntry& e = table.objects.at(local);
        const float d2 = squared_distance(centre, pos);
        if (e.parent_id == 0 || is_attachment_root(table, e)) {
            roots.emplace_back(local, d2);
        } else if (const std::uint32_t root = table.root_of(local); root != local) {
            children[root].emplace_back(local, d2);
        }
    }
    auto nearest_first = [](const auto& a, const auto& b) { return a.second < b.second; };
    std::stable_sort(roots.begin(), roots.end(), nearest_first);

    // Linksets with a physical prim, found in one pass over the table.
    std::unordered_set<std::uint32_t> physical;
    for (const auto& [local, e] : table.objects)
        if (e.pcode == kPcodePrim && (e.flags & kFlagPhysical)) physical.insert(table.root_of(local));

    // Only copies are taken here; the rows and the id texts are made after the mutex is released.
    auto& listed = snapshot.listed;
    listed.reserve(candidates.size());
    for (const auto& [r, d2] : roots) {
        const bool attached = table.is_attachment(r);
        if ((attached && !include_attachments) || (physical.count(r) && !include_physical)) continue;
        auto kids = std::move(children[r]);
        std::stable_sort(kids.begin(), kids.end(), nearest_first);
        listed.push_back({table.objects.at(r), candidates.at(r), r, std::sqrt(d2), attached,
                          static_cast<std::uint32_t>(kids.size())});
        for (const auto& [c, cd2] : kids)
            listed.push_back({table.objects.at(c), candidates.at(c), r, std::sqrt(cd2), table.is_attachment(c), 0});
    }

    float nearest_root = -1;
    for (const PrimInRange& hit : in_range) result.pending += hit.entry->have_props ? 0 : 1;
    for (const auto& [local, e] : table.objects) {
        if (e.parent_id != 0 && !table.objects.count(e.parent_id)) ++result.unresolved_parents;
        if (e.pcode != kPcodePrim) continue;
        if (e.parent_id == 0) ++result.roots;
        auto p = object_world_position(table, local, coarse);
        if (!p) continue;
        const float d = std::sqrt(squared_distance(centre, *p));
        if (result.nearest < 0 || d < result.nearest) result.nearest = d;
        if (e.parent_id == 0 && (nearest_root < 0 || d < nearest_root)) nearest_root = d;
    }
    result.tracked = table.objects.size();
    result.cached = table.cached_ids.size();

    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "nearby: from=(" + fixed(centre[0], 0) + "," + fixed(centre[1], 0) + "," + fixed(centre[2], 0) +
                                       ") range=" + range_text(range) + "m tracked=" + std::to_string(result.tracked) +
                                       " roots=" + std::to_string(result.roots) + " attachments=" +
                                       std::to_string(result.attachments_in_range) + "/" + std::to_string(result.attachments_tracked) +
                                       " unresolved_parents=" + std::to_string(result.unresolved_parents) + " nearest_root=" +
                                       fixed(nearest_root, 1) + "m nearest=" + fixed(result.nearest, 1) + "m -> " +
                                       std::to_string(listed_roots(listed)) + " list root(s)");
    return snapshot;
}

NearbyQueryResult nearby_rows(NearbySnapshot snapshot, bool as_table) {
    NearbyQueryResult result = std::move(snapshot.counts);
    result.rows = Json::array();
    result.ids_to_name.clear();
    std::unordered_set<std::string> seen;
    auto collect = [&](const ObjectEntry& e) {
        insert_uuid_text(seen, result.ids_to_name, uuid_bytes_text(e.owner_id));
        insert_uuid_text(seen, result.ids_to_name, uuid_bytes_text(e.creator_id));
    };
    const auto& listed = snapshot.listed;
    result.listed_roots = listed_roots(listed);
    if (as_table) {
        // One array of values per listed prim, in the order listed (each root followed by its
        // children), the number of children last: no object, and no key, per row.
        Json keys = Json::array();
        for (auto k : nearby_row_keys()) keys.push_back(k);
        keys.push_back("childCount");
        Json rows = Json::array();
        rows.get_ref<Json::array_t&>().reserve(listed.size());
        for (const NearbyListed& l : listed) {
            collect(l.entry);
            Json values = nearby_row_values(l.entry, l.position, l.root, l.distance, l.attached);
            values.push_back(l.children);
            rows.push_back(std::move(values));
        }
        result.rows = Json{{"keys", std::move(keys)}, {"rows", std::move(rows)}};
        return result;
    }
    for (std::size_t i = 0; i < listed.size();) {
        const NearbyListed& root = listed[i];
        Json child_rows = Json::array();
        const std::size_t end = std::min(listed.size(), i + 1 + root.children);
        for (std::size_t k = i + 1; k < end; ++k) {
            const NearbyListed& child = listed[k];
            child_rows.push_back(nearby_object_row(child.entry, child.position, child.root, child.distance, child.attached));
            collect(child.entry);
        }
        collect(root.entry);
        Json row = nearby_object_row(root.entry, root.position, root.root, root.distance, root.attached);
        row["children"] = std::move(child_rows);
        result.rows.push_back(std::move(row));
        i = end;
    }
    return result;
}

NearbyQueryResult nearby_object_query(const CircuitState& state, float range, bool include_attachments, bool include_physical) {
    return nearby_rows(nearby_object_snapshot(state, range, include_attachments, include_physical));
}


std::string range_text(float range) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, range).ptr;
    return std::string(buf, end);
}

NearbyQueryResult nearby_object_query(Circuit& circuit, float range, bool include_attachments, bool include_physical,
                                      bool as_table) {
    NearbySnapshot snapshot;
    if (!circuit.with_state([&](CircuitState& state) {
            snapshot = nearby_object_snapshot(state, range, include_attachments, include_physical);
        }))
        return {};
    return nearby_rows(std::move(snapshot), as_table);
}

}  // namespace zoph
