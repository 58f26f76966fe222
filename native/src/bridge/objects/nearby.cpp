/*
 * Lists the prims around the agent by linkset and renders them as nested JSON rows or as pages of
 * JSON text. nearby_object_snapshot reads the object table and copies what it needs, so that
 * rendering can run after the state is released. The copy is one flat list in which each root is
 * directly followed by its children, and the root's `children` count tells how far to skip; the
 * functions that walk the list depend on that order. Page ranges can be kept in ObjectsState under
 * a query number, from which take_nearby_page hands each page out once.
 */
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
#include "codec/text.hpp"
#include "core/json_text.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

constexpr ObjectPos kFallbackCentre{128.0f, 128.0f, 25.0f};
constexpr std::uint32_t kFlagPhysical = 0x1;

bool nil(const std::array<std::uint8_t, 16>& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

std::string id_text_or_empty(const std::array<std::uint8_t, 16>& id) { return nil(id) ? std::string() : uuid_bytes_text(id); }

// The entry must be its own linkset root, so the child prims of a worn object do not qualify. It
// then needs a non-zero state or an avatar as parent, which means a worn root may well have a
// non-zero parent_id.
bool is_attachment_root(const ObjectTable& table, const ObjectEntry& e) {
    return table.root_of(e.local_id) == e.local_id && (e.state != 0 || table.parent_is_avatar(e.local_id));
}

// The owners and creators of the listed prims, each once: most prims share a few owners, so an
// id already met is passed over before it is written out as text.
struct PeopleSeen {
    // Raw ids already met; the cheap first filter.
    std::unordered_set<std::array<std::uint8_t, 16>, ObjectIdHash> bytes;
    // Lower-cased texts already met, the set insert_uuid_text works with.
    std::unordered_set<std::string> texts;
};

void collect_people(PeopleSeen& seen, std::vector<std::string>& ids, const ObjectEntry& e) {
    // Owner before creator, which fixes the order of `ids`. The nil test comes first, so the nil
    // id never enters the set.
    for (const auto* id : {&e.owner_id, &e.creator_id})
        if (!nil(*id) && seen.bytes.insert(*id).second) insert_uuid_text(seen.texts, ids, uuid_bytes_text(*id));
}

template <class T>
void append_number(T v, std::string& out) {
    // Room for a 64-bit integer (at most 20 characters) and for a float in its shortest form, so
    // to_chars cannot run out of space.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A real in its shortest single-precision form (the same float when read back), null when not finite.
void append_real(float v, std::string& out) {
    if (std::isfinite(v)) append_number(v, out);
    else out += "null";
}

// The id as uuid_bytes_text writes it, straight into `out`.
void append_id(const std::array<std::uint8_t, 16>& id, bool nil_as_empty, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (nil_as_empty && nil(id)) {
        out += "\"\"";
        return;
    }
    // 32 digits, 4 dashes and 2 quotes; there is no terminating NUL, and the append goes by the
    // end pointer.
    char text[38];
    char* at = text;
    *at++ = '"';
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form. A byte 0x3F is written as '3'
    // and then 'f'.
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
        *at++ = kHex[id[i] >> 4];
        *at++ = kHex[id[i] & 0xF];
    }
    *at++ = '"';
    out.append(text, at);
}

// The comma is part of the text, so the caller must not add one before it.
const char* boolean(bool v) { return v ? ",true" : ",false"; }

// One row of the paged form, in the order of nearby_row_keys(), then the number of children.
void append_row_text(const NearbyListed& l, std::uint32_t children, std::string& out) {
    // The values carry no names, so their order is the contract: nearby_row_keys(),
    // nearby_row_values() and this function must be changed together.
    const ObjectEntry& e = l.entry;
    out += '[';
    append_number(e.local_id, out);
    out += ',';
    append_number(e.parent_id, out);
    out += ',';
    append_number(l.root, out);
    out += ',';
    append_id(e.id, false, out);
    out += ',';
    const std::string_view name = e.name ? std::string_view(*e.name) : std::string_view();
    // If append_json_string refuses the name, whatever it may have written is cut off again at the
    // remembered length. The name then goes in through lossy_utf8, so the row keeps exactly one
    // value in this place.
    if (const std::size_t at = out.size(); !append_json_string(name, out)) {
        out.resize(at);
        append_json_string(lossy_utf8(name), out);
    }
    out += ',';
    append_id(e.owner_id, true, out);
    out += ',';
    append_id(e.creator_id, true, out);
    out += ',';
    // Rounded to tenths as in nearby_row_values: 12.34 becomes 123.4, then 123, then 12.3.
    append_real(std::round(l.distance * 10.0f) / 10.0f, out);
    out += ",[";
    append_real(l.position[0], out);
    out += ',';
    append_real(l.position[1], out);
    out += ',';
    append_real(l.position[2], out);
    out += "],";
    append_number(e.sale_price, out);
    out += ',';
    append_number(e.sale_type, out);
    // Both are required: a price of 10 with sale type 0, or a price of 0 with any type, is not for
    // sale.
    out += boolean(e.sale_price > 0 && e.sale_type != 0);
    out += boolean(e.have_props);
    out += boolean((e.flags & 0x80) != 0);
    out += boolean(e.click_action == 3 || (e.flags & 0x200) != 0);
    out += boolean((e.flags & 0x40) != 0);
    out += boolean((e.flags & kFlagPhysical) != 0);
    out += boolean((e.flags & 0x20000000) != 0);
    out += boolean(l.attached);
    out += ',';
    append_number(e.click_action, out);
    out += ',';
    // The value behind the 20 keyed ones; nearby_table_keys_text() names it childCount.
    append_number(children, out);
    out += ']';
}

// snprintf cuts a text that is too long for the buffer instead of writing past it. Only the log
// line uses this.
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
    // Works on the array inside the Json value so that one reserve covers all the elements. The
    // order of the emplace_back calls must match nearby_row_keys().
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

// Pairs key i with value i, then turns the position from an array into an object: [1, 2, 3]
// becomes x 1, y 2, z 3.
Json nearby_object_row(const ObjectEntry& e, const ObjectPos& position, std::uint32_t root_local_id, float distance,
                       bool attached) {
    Json values = nearby_row_values(e, position, root_local_id, distance, attached);
    Json row = Json::object();
    const auto& keys = nearby_row_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) row[std::string(keys[i])] = std::move(values[i]);
    Json& p = row["position"];
    // The new object is complete before it replaces the array `p` refers to, so the moves out of
    // `p` are finished by then.
    p = Json{{"x", std::move(p[0])}, {"y", std::move(p[1])}, {"z", std::move(p[2])}};
    return row;
}

// Skips a text whose parsed bytes are all zero. Duplicates are compared in lower case, but `ids`
// keeps the spelling that came first.
void insert_uuid_text(std::unordered_set<std::string>& seen, std::vector<std::string>& ids, const std::string& text) {
    const auto bytes = parse_uuid_bytes(text);
    if (nil(bytes)) return;
    if (seen.insert(ascii_lower(text)).second) ids.push_back(text);
}

ObjectPos object_query_centre(const CircuitState& state) {
    // Tries the agent's avatar in the object table or the avatar positions first, then the
    // position held in the state, and last a fixed point, so that a query has a centre in each
    // case.
    if (!state.agent_id.empty())
        if (auto p = avatar_position(state.objects.table, state.agent_id, &state.avatar.avatar_positions)) return *p;
    if (state.position)
        return ObjectPos{static_cast<float>(state.position->x), static_cast<float>(state.position->y), static_cast<float>(state.position->z)};
    return kFallbackCentre;
}

NearbySnapshot nearby_object_snapshot(const CircuitState& state, float range, bool include_attachments,
                                      bool include_physical) {
    // The caller must hold the circuit's state throughout, because the code below keeps pointers
    // into the object table until the copies are made.
    NearbySnapshot snapshot;
    NearbyQueryResult& result = snapshot.counts;
    const ObjectTable& table = state.objects.table;
    const CoarsePositions* coarse = &state.avatar.avatar_positions;
    const ObjectPos centre = object_query_centre(state);
    // Distances are compared as squares, so the range test needs no root. A prim exactly at the
    // range is in: with range 20, d2 = 400 passes.
    const float r2 = range * range;

    // Most entries are roots without parent: their root, attachment state and position are read
    // off the entry itself, without a look-up in the table.
    auto attachment_root = [&](const ObjectEntry& e) { return e.parent_id == 0 ? e.state != 0 : is_attachment_root(table, e); };
    auto place = [&](const ObjectEntry& e) { return entry_world_position(table, e, coarse); };

    // The candidates, each prim once with its region position, in the order they were offered:
    // first every attachment root and every prim within range (each met once in one pass over
    // the table), then the ancestors of the prims within range that are not candidates yet.
    struct Candidate {
        // Points into the table, so it must not outlive this function or a change of the table.
        const ObjectEntry* entry;
        ObjectPos position;
        float d2;
        // Kept from the pass over the table, so building the list needs no second look-up.
        bool attachment_root;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(table.objects.size());

    // One pass places every entry: the attachment counts, the table's counts, the nearest prim,
    // the prims within range and the linksets with a physical prim.
    std::vector<PrimInRange> in_range;
    // Holds the local ids of linkset roots. One physical prim anywhere in a linkset marks the
    // whole of it.
    std::unordered_set<std::uint32_t> physical;
    // Negative means that no root has been placed yet; the value is used only in the log line.
    float nearest_root = -1;
    for (const auto& [local, e] : table.objects) {
        if (e.parent_id != 0 && !table.objects.count(e.parent_id)) ++result.unresolved_parents;
        // Worn roots are placed and counted before the prim test below; the other counts that
        // follow cover prims alone.
        const bool worn_root = attachment_root(e);
        std::optional<ObjectPos> p;
        if (worn_root) {
            ++result.attachments_tracked;
            p = place(e);
            if (p && r2 >= squared_distance(centre, *p)) ++result.attachments_in_range;
        }
        if (e.pcode != kPcodePrim) continue;
        if (e.flags & kFlagPhysical) physical.insert(e.parent_id == 0 ? local : table.root_of(local));
        if (e.parent_id == 0) ++result.roots;
        if (!worn_root) p = place(e);
        // A prim without a known position has already been counted as a root or as physical, but
        // it cannot be measured or listed.
        if (!p) continue;
        const float d2 = squared_distance(centre, *p);
        const float d = std::sqrt(d2);
        if (result.nearest < 0 || d < result.nearest) result.nearest = d;
        if (e.parent_id == 0 && (nearest_root < 0 || d < nearest_root)) nearest_root = d;
        const bool near = r2 >= d2;
        if (near) in_range.push_back(PrimInRange{&e, *p, d2});
        // A worn root becomes a candidate at any distance, while other prims must be within range
        // here.
        if (near || worn_root) candidates.push_back({&e, *p, d2, worn_root});
    }
    // A prim met in the pass is a candidate exactly when it is worn or near; the others up a
    // chain are offered once each.
    std::unordered_set<std::uint32_t> ancestors;
    // Brings in ancestors that are out of range themselves. With range 20, a child at 18 m whose
    // root is at 25 m needs that root as a candidate, or the child would have no row to hang
    // under.
    for (const PrimInRange& hit : in_range) {
        const ObjectEntry* e = hit.entry;
        // The limit ends the climb even if the parent ids form a loop.
        for (int i = 0; i < kObjectChainLimit && e->parent_id != 0; ++i) {
            auto parent = table.objects.find(e->parent_id);
            if (parent == table.objects.end() || parent->second.pcode == kPcodeAvatar) break;
            e = &parent->second;
            // An ancestor that is not a prim is not listed, but the climb goes on above it.
            if (e->pcode != kPcodePrim) continue;
            const std::optional<ObjectPos> p = place(*e);
            if (!p) continue;
            const float d2 = squared_distance(centre, *p);
            const bool worn_root = attachment_root(*e);
            // Worn or near ancestors are candidates already, and the set stops two children from
            // adding the same parent twice. Uses continue, not break, since an ancestor higher up
            // may still be missing.
            if (worn_root || r2 >= d2 || !ancestors.insert(e->local_id).second) continue;
            candidates.push_back({e, *p, d2, worn_root});
            // Listed for its members in range, it waits for its name as they do.
            result.pending += e->have_props ? 0 : 1;
        }
    }
    // List roots nearest first; the other candidates hang under their linkset root.
    std::vector<std::pair<std::uint32_t, float>> roots;  // candidate index, squared distance
    std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, float>>> children;  // by root local id
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        // A worn root heads its own list entry although its parent_id may name the avatar.
        if (c.entry->parent_id == 0 || c.attachment_root) {
            roots.emplace_back(i, c.d2);
        } else if (const std::uint32_t root = table.root_of(c.entry->local_id); root != c.entry->local_id) {
            // Children are filed under the top of the linkset, not under their direct parent, so
            // the list has just two levels. A prim that has a parent, is its own linkset root and
            // is not worn goes into neither container.
            children[root].emplace_back(i, c.d2);
        }
    }
    auto nearest_first = [](const auto& a, const auto& b) { return a.second < b.second; };
    // Stable, so roots at equal distance keep the order in which they became candidates.
    std::stable_sort(roots.begin(), roots.end(), nearest_first);

    // Only copies are taken here; the rows and the id texts are made after the mutex is released.
    // A list root is its own linkset root, so it is worn exactly when it is an attachment root,
    // and its children (whose root it is) are worn with it.
    auto& listed = snapshot.listed;
    listed.reserve(candidates.size());
    for (const auto& [ri, d2] : roots) {
        const Candidate& root = candidates[ri];
        const std::uint32_t r = root.entry->local_id;
        const bool attached = root.attachment_root;
        // The filters work on whole linksets: when a root is left out, its children are never
        // copied, since they are reached only through it.
        if ((attached && !include_attachments) || (!include_physical && physical.count(r))) continue;
        std::vector<std::pair<std::uint32_t, float>> kids;
        if (auto it = children.find(r); it != children.end()) kids = std::move(it->second);
        std::stable_sort(kids.begin(), kids.end(), nearest_first);
        // The count must equal the number of children pushed right after it, because the walkers
        // use it to find the next root.
        listed.push_back({*root.entry, root.position, r, std::sqrt(d2), attached, static_cast<std::uint32_t>(kids.size())});
        for (const auto& [ci, cd2] : kids) listed.push_back({*candidates[ci].entry, candidates[ci].position, r, std::sqrt(cd2), attached, 0});
    }

    // Counts prims in range whose properties are still missing, including those of linksets the
    // filters left out. The ancestors added above were counted there.
    for (const PrimInRange& hit : in_range) result.pending += hit.entry->have_props ? 0 : 1;
    result.tracked = table.objects.size();
    result.cached = table.cached_ids.size();

    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "nearby: from=(" + fixed(centre[0], 0) + "," + fixed(centre[1], 0) + "," + fixed(centre[2], 0) +
                                       ") range=" + range_text(range) + "m tracked=" + std::to_string(result.tracked) +
                                       " roots=" + std::to_string(result.roots) + " attachments=" +
                                       std::to_string(result.attachments_in_range) + "/" + std::to_string(result.attachments_tracked) +
                                       " unresolved_parents=" + std::to_string(result.unresolved_parents) + " nearest_root=" +
                                       fixed(nearest_root, 1) + "m nearest=" + fixed(result.nearest, 1) + "m -> " +
                                       std::to_string(nearby_listed_roots(listed)) + " list root(s)");
    return snapshot;
}

std::size_t nearby_listed_roots(const std::vector<NearbyListed>& listed) {
    std::size_t n = 0;
    // Jumps from root to root. Entries with the counts 2, 0, 0, 0 are visited at 0 and 3, which
    // gives two roots.
    for (std::size_t i = 0; i < listed.size(); i += 1 + listed[i].children) ++n;
    return n;
}

NearbyQueryResult nearby_rows(NearbySnapshot snapshot) {
    // Moves only the counts out; `listed` is a separate member and stays readable below.
    NearbyQueryResult result = std::move(snapshot.counts);
    result.rows = Json::array();
    result.ids_to_name.clear();
    PeopleSeen seen;
    const auto& listed = snapshot.listed;
    result.listed_roots = nearby_listed_roots(listed);
    for (std::size_t i = 0; i < listed.size();) {
        const NearbyListed& root = listed[i];
        Json child_rows = Json::array();
        // Limits the block to the list, so a count that is too large cannot lead past the end.
        const std::size_t end = std::min(listed.size(), i + 1 + root.children);
        for (std::size_t k = i + 1; k < end; ++k) {
            const NearbyListed& child = listed[k];
            child_rows.push_back(nearby_object_row(child.entry, child.position, child.root, child.distance, child.attached));
            collect_people(seen, result.ids_to_name, child.entry);
        }
        // The root's people come after those of its children; nearby_people keeps the same order,
        // so both forms give the same id list.
        collect_people(seen, result.ids_to_name, root.entry);
        Json row = nearby_object_row(root.entry, root.position, root.root, root.distance, root.attached);
        row["children"] = std::move(child_rows);
        result.rows.push_back(std::move(row));
        i = end;
    }
    return result;
}

const std::string& nearby_table_keys_text() {
    // Built on the first call and then shared, so the returned reference stays valid for the rest
    // of the program.
    static const std::string kText = [] {
        Json keys = Json::array();
        for (auto k : nearby_row_keys()) keys.push_back(k);
        keys.push_back("childCount");
        return keys.dump();
    }();
    return kText;
}

std::vector<std::pair<std::size_t, std::size_t>> nearby_page_ranges(const std::vector<NearbyListed>& listed, NearbyPaging paging) {
    std::vector<std::pair<std::size_t, std::size_t>> pages;
    // Start of the page being filled; the pairs are half-open ranges of list indexes.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < listed.size();) {
        const std::size_t end = std::min(listed.size(), i + 1 + listed[i].children);
        // At least 1, so a configured size of 0 still makes progress. The first page has a limit
        // of its own.
        const std::size_t limit = std::max<std::size_t>(1, pages.empty() ? paging.first_rows : paging.later_rows);
        // Breaks only between linksets, and only when the page already holds something, so a
        // linkset above the limit gets a page to itself. With limits 3 and 5 and linksets of 2, 2
        // and 4 rows, the pages are 0-2, 2-4 and 4-8.
        if (i > begin && (i - begin) + (end - i) > limit) {
            pages.emplace_back(begin, i);
            begin = i;
        }
        i = end;
    }
    // Closes the last page. An empty list gives the single page 0-0, so there is always a first
    // page.
    pages.emplace_back(begin, listed.size());
    return pages;
}

std::string nearby_page_text(const std::vector<NearbyListed>& listed, std::size_t begin, std::size_t end) {
    std::string page;
    end = std::min(end, listed.size());
    // A row is about 230 bytes; the name is the only part of any length.
    page.reserve(2 + (end > begin ? end - begin : 0) * 240);
    page += '[';
    // `begin` must be the index of a root, as the ranges of nearby_page_ranges are, because the
    // count read at `i` decides which rows are children. An empty range gives "[]".
    for (std::size_t i = begin; i < end;) {
        const std::size_t last = std::min(end, i + 1 + listed[i].children);
        for (std::size_t k = i; k < last; ++k) {
            if (k > begin) page += ',';
            append_row_text(listed[k], k == i ? listed[k].children : 0, page);
        }
        i = last;
    }
    page += ']';
    return page;
}

std::vector<std::string> nearby_people(const std::vector<NearbyListed>& listed) {
    std::vector<std::string> ids;
    PeopleSeen seen;
    for (std::size_t i = 0; i < listed.size();) {
        const std::size_t end = std::min(listed.size(), i + 1 + listed[i].children);
        // Children first, then the root: the order in which the rows form collects them.
        for (std::size_t k = i + 1; k < end; ++k) collect_people(seen, ids, listed[k].entry);
        collect_people(seen, ids, listed[i].entry);
        i = end;
    }
    return ids;
}

NearbyQueryResult nearby_pages(NearbySnapshot snapshot, NearbyPaging paging) {
    NearbyQueryResult result = std::move(snapshot.counts);
    // Stays an empty array in this form; the listing itself goes into `pages`.
    result.rows = Json::array();
    const auto& listed = snapshot.listed;
    result.listed_roots = nearby_listed_roots(listed);
    result.ids_to_name = nearby_people(listed);
    for (const auto& [begin, end] : nearby_page_ranges(listed, paging)) result.pages.push_back(nearby_page_text(listed, begin, end));
    return result;
}

void keep_nearby_pages(ObjectsState& objects, std::uint64_t query, std::shared_ptr<const std::vector<NearbyListed>> listed,
                       std::vector<std::pair<std::size_t, std::size_t>> pages) {
    // Two listings finishing out of order: the newer one's pages stay.
    if (query < objects.nearby_pages.query) return;
    NearbyPagesHeld& held = objects.nearby_pages;
    held.query = query;
    held.listed = std::move(listed);
    held.taken.assign(pages.size(), false);
    // The first page is marked as given out from the start, in line with take_nearby_page, which
    // refuses page 0.
    if (!held.taken.empty()) held.taken[0] = true;
    held.pages = std::move(pages);
}

std::optional<NearbyPageToWrite> take_nearby_page(ObjectsState& objects, std::uint64_t query, std::uint64_t page) {
    NearbyPagesHeld& held = objects.nearby_pages;
    // The range test must come before held.taken is indexed. A listing already let go fails on
    // !held.listed, although its query number is still stored.
    if (query != held.query || !held.listed || page == 0 || page >= held.pages.size() || held.taken[page]) return std::nullopt;
    held.taken[page] = true;
    // Takes its own share of the listing and a copy of the range before the block below may clear
    // both.
    NearbyPageToWrite out{held.listed, held.pages[page].first, held.pages[page].second};
    // Once every page is out the copy is let go (its last writer frees it).
    if (std::all_of(held.taken.begin(), held.taken.end(), [](bool t) { return t; })) {
        held.listed.reset();
        held.pages.clear();
        held.taken.clear();
    }
    return out;
}

NearbyQueryResult nearby_object_query(const CircuitState& state, float range, bool include_attachments, bool include_physical) {
    // Renders the rows while the caller still holds `state`; the overload for a Circuit releases
    // it first.
    return nearby_rows(nearby_object_snapshot(state, range, include_attachments, include_physical));
}


std::string range_text(float range) {
    char buf[32];
    // The shortest text that reads back as the same float: 20.0 gives "20" and 96.5 gives "96.5".
    auto end = std::to_chars(buf, buf + sizeof buf, range).ptr;
    return std::string(buf, end);
}

NearbyQueryResult nearby_object_query(Circuit& circuit, float range, bool include_attachments, bool include_physical) {
    NearbySnapshot snapshot;
    // Only the snapshot is taken inside with_state, so other users of the circuit's state do not
    // wait for the JSON to be built.
    const bool held = circuit.with_state([&](CircuitState& state) {
        snapshot = nearby_object_snapshot(state, range, include_attachments, include_physical);
    });
    // with_state answered false, so the snapshot is not used and the caller gets a default result.
    if (!held) return {};
    return nearby_rows(std::move(snapshot));
}

}  // namespace zoph
