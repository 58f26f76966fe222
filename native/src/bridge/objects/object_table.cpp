/*
 * Keeps the table of objects the region has described and answers where they are. Updates merge
 * into entries by local id, and a second index from full id to local id serves as a hint that is
 * checked against the entry before use. Positions are stored relative to the parent, so world
 * positions come from walking up the parent links and summing offsets, with worn objects placed by
 * their wearer. Walks are bounded because parents can be missing or form a loop. The own avatar's
 * updates also feed the agent position and sitting state, and return the events to emit.
 */
#include "bridge/objects/object_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "bridge/session/session_arms.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Nil stands for "not known yet" in entries, so the code tests for it before matching or indexing
// by id; otherwise unrelated entries would match each other.
bool is_nil(const Bytes16& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Little-endian: bytes 0x34 0x12 give 0x1234. The casts to unsigned bytes stop a negative char
// from spreading its sign into the upper bits. There is no bounds check; callers pick offsets from
// a size they have tested.
std::uint16_t u16_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

// Copied with memcpy because the offset in the buffer need not be aligned for a float; four bytes
// must be present at it.
float f32_at(std::string_view b, std::size_t at) {
    float f = 0;
    std::memcpy(&f, b.data() + at, 4);
    return f;
}

ObjectPos add(const ObjectPos& a, const ObjectPos& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The pointer leads into the table itself, so it must not be kept past the removal of that entry.
const ObjectEntry* find(const ObjectTable& table, std::uint32_t id) {
    auto it = table.objects.find(id);
    return it == table.objects.end() ? nullptr : &it->second;
}

// Drops the index's entry for this object's id when it points at this object.
void forget_id(ObjectTable& table, const ObjectEntry& e) {
    // The id may since have been indexed for a different local id; that newer link has to survive
    // the removal of this entry.
    if (auto it = table.by_id.find(e.id); it != table.by_id.end() && it->second == e.local_id) table.by_id.erase(it);
}

// A nonzero state marks a worn object even while its avatar is not in the table; the parent test
// catches those whose state is zero.
bool is_attachment_root(const ObjectTable& table, const ObjectEntry& e) {
    return e.state != 0 || table.parent_is_avatar(e.local_id);
}

// Tries the index first and checks that it leads to an avatar with this id. If the hint is absent
// or outdated, it falls back to scanning the table.
const ObjectEntry* avatar_with_id(const ObjectTable& table, const Bytes16& id) {
    if (auto hint = table.by_id.find(id); hint != table.by_id.end())
        if (auto it = table.objects.find(hint->second); it != table.objects.end() && it->second.pcode == kPcodeAvatar && it->second.id == id)
            return &it->second;
    for (const auto& [local, e] : table.objects)
        if (e.pcode == kPcodeAvatar && e.id == id) return &e;
    return nullptr;
}

// The sum of the positions from `from` up to the first entry without parent; none when an
// entry is missing or no root is reached within the chain limit.
std::optional<ObjectPos> walk_up(const ObjectTable& table, const ObjectEntry& from) {
    // Starts with the entry's own position, so the result is a world position when the top entry
    // is a root. Unlike root_of it goes on through avatars, which places a seated avatar by its
    // seat. Offsets are added without applying parent rotation.
    ObjectPos sum{};
    const ObjectEntry* e = &from;
    for (int i = 0; i < kObjectChainLimit; ++i) {
        sum = add(sum, e->position);
        if (e->parent_id == 0) return sum;
        e = find(table, e->parent_id);
        if (!e) return std::nullopt;
    }
    return std::nullopt;
}

// Both a null map and an absent avatar give none, so callers can pass nullptr to do without coarse
// positions.
std::optional<ObjectPos> coarse_of(const CoarsePositions* coarse, const Bytes16& id) {
    if (!coarse) return std::nullopt;
    auto it = coarse->find(uuid_bytes_text(id));
    if (it == coarse->end()) return std::nullopt;
    return it->second;
}

std::optional<ObjectPos> accumulate_parent_offsets(const ObjectTable& table, std::uint32_t a, std::uint32_t r,
                                                   const ObjectPos& base) {
    // The chain was walked by root_of just before, so it is at most 32 links long.
    ObjectPos sum = base;
    // The base already contains the position of r, so the loop stops on reaching r without adding
    // it. With a base x of 100, a child at 2 and a grandchild at 1, the grandchild comes to 103.
    for (int i = 0; i < kObjectChainLimit && a != r; ++i) {
        const ObjectEntry* e = find(table, a);
        if (!e || e->parent_id == 0) return std::nullopt;
        sum = add(sum, e->position);
        a = e->parent_id;
    }
    if (a != r) return std::nullopt;
    return sum;
}

Json position_payload(const CircuitState& state) {
    const Vec3d p = state.position.value_or(Vec3d{});
    return Json{{"position", {{"x", finite_or_null(p.x)}, {"y", finite_or_null(p.y)}, {"z", finite_or_null(p.z)}}},
                {"region", region_record_json(state)},
                {"source", "object-update"}};
}

// Stores the agent position; true when it moved more than `epsilon` on any axis (or none was known).
bool store_agent_position(CircuitState& state, const ObjectPos& p, double epsilon) {
    // The position is stored even when the move is too small to report, so the next comparison is
    // with the last stored position, not the last reported one.
    const Vec3d next{p[0], p[1], p[2]};
    const bool moved = !state.position || std::abs(next.x - state.position->x) > epsilon ||
                       std::abs(next.y - state.position->y) > epsilon || std::abs(next.z - state.position->z) > epsilon;
    state.position = next;
    return moved;
}

}  // namespace

// ---- ObjectTable's own walks ----

std::uint32_t ObjectTable::root_of(std::uint32_t local_id) const {
    // An unknown id is its own root, so callers still have to look the result up.
    if (objects.empty() || !objects.count(local_id)) return local_id;
    std::uint32_t c = local_id;
    for (int i = 0; i < kObjectChainLimit; ++i) {
        const ObjectEntry& e = objects.at(c);
        if (e.parent_id == 0) return c;
        auto parent = objects.find(e.parent_id);
        // The walk stops below an avatar, so an attachment's root is the worn prim and not its
        // wearer. It also stops below a missing parent; in both cases the returned entry has a
        // nonzero parent_id.
        if (parent == objects.end() || parent->second.pcode == kPcodeAvatar) return c;
        c = e.parent_id;
    }
    // Too long a chain, or a loop, gives back the starting id. Its parent_id is nonzero, which is
    // how object_world_position recognises the failure.
    return local_id;
}

// False also when the parent is not in the table, since its kind is then unknown.
bool ObjectTable::parent_is_avatar(std::uint32_t local_id) const {
    auto it = objects.find(local_id);
    if (it == objects.end() || it->second.parent_id == 0) return false;
    auto parent = objects.find(it->second.parent_id);
    return parent != objects.end() && parent->second.pcode == kPcodeAvatar;
}

std::optional<std::uint32_t> ObjectTable::avatar_local_id(std::string_view uuid_text) const {
    const Bytes16 id = parse_uuid_bytes(uuid_text);
    // Without this a nil id would match an avatar entry whose full id is still nil.
    if (is_nil(id)) return std::nullopt;
    if (const ObjectEntry* e = avatar_with_id(*this, id)) return e->local_id;
    return std::nullopt;
}

// Judged by the root, so a child prim of a worn linkset counts as an attachment too.
bool ObjectTable::is_attachment(std::uint32_t local_id) const {
    if (!objects.count(local_id)) return false;
    const ObjectEntry* root = find(*this, root_of(local_id));
    return root && is_attachment_root(*this, *root);
}

// The index and the cached ids go together with the objects: a leftover entry in either would
// speak of an object the table no longer holds.
void Circuit::clear_objects(ObjectsState& objects) {
    objects.table.objects = {};
    objects.table.by_id = {};
    objects.table.cached_ids = {};
    objects.stale_ids.clear();
}

// ---- motion ----

std::optional<ObjectPos> decode_object_motion(std::string_view b) {
    // The length alone tells the layout, and it also guarantees that the reads below stay inside
    // the buffer. Other lengths, including empty, give none.
    switch (b.size()) {
        case 32:
        case 48: {
            // The 48-byte form has the same fields as the 32-byte one, moved 16 bytes on; 76 and
            // 140 relate to 60 and 124 in the same way.
            const std::size_t at = b.size() == 48 ? 16 : 0;
            auto q = [&](std::size_t off, float span, float shift) {
                // Maps 0..65535 onto a span and shifts it. For x and y, 0 gives -128, 65535 gives
                // 384 and 32768 gives about 128.004; z runs from 0 to 4096.
                return static_cast<float>(u16_at(b, at + off)) / 65535.0f * span - shift;
            };
            return ObjectPos{q(0, 512.0f, 128.0f), q(2, 512.0f, 128.0f), q(4, 4096.0f, 0.0f)};
        }
        case 60:
        case 124:
            return ObjectPos{f32_at(b, 0), f32_at(b, 4), f32_at(b, 8)};
        case 76:
        case 140:
            return ObjectPos{f32_at(b, 16), f32_at(b, 20), f32_at(b, 24)};
        default:
            return std::nullopt;
    }
}

// ---- changing the table ----

void apply_object_update(ObjectTable& table, ObjectEntry entry, bool parent_known) {
    // Merges into a known entry or inserts a new one. The limit is checked here for unknown ids,
    // as insert_object has none of its own; entries already held keep being updated when the table
    // is full.
    auto it = table.objects.find(entry.local_id);
    if (it == table.objects.end() && table.objects.size() >= OBJECT_TABLE_LIMIT) {
        if (diaglog_enabled() && table.objects.size() == OBJECT_TABLE_LIMIT)
            diaglog_write(kCoreLogTag, "object table full at " + std::to_string(OBJECT_TABLE_LIMIT) + "; further objects ignored");
        return;
    }
    if (it != table.objects.end()) {
        ObjectEntry& s = it->second;
        // The same object, as far as can be told: a nil id on either side is no evidence of a
        // different one. Name, creator, sale data and have_props are left alone, as this update
        // does not supply them.
        if (is_nil(entry.id) || is_nil(s.id) || entry.id == s.id) {
            if (entry.id != s.id) {
                // Must run before s.id changes, because forget_id looks the index up by the old
                // id.
                forget_id(table, s);
                if (!is_nil(entry.id)) table.by_id[entry.id] = s.local_id;
            }
            s.id = entry.id;
            // A parent of 0 can mean "root" or "not stated"; parent_known tells them apart.
            // Likewise zero state, zero flags and a nil owner below leave the stored values in
            // place.
            if (entry.parent_id != 0 || parent_known) s.parent_id = entry.parent_id;
            s.position = entry.position;
            s.click_action = entry.click_action;
            if (entry.state != 0) s.state = entry.state;
            if (entry.flags != 0) s.flags = entry.flags;
            if (!is_nil(entry.owner_id)) s.owner_id = entry.owner_id;
            table.cached_ids.insert(entry.local_id);
            return;
        }
        // The region reused the local id for another object: the old one goes with what hangs on it.
        remove_object(table, entry.local_id);
    }
    // Reached for a new local id and for a reused one. After remove_object the iterator is no
    // longer valid, and the cached id has been erased as well, so it is added again here.
    const std::uint32_t local = entry.local_id;
    table.cached_ids.insert(local);
    insert_object(table, local, std::move(entry));
}

// Changes an existing entry and does not create one. Zero flags and zero state leave the old
// values, while click_action is written even when zero.
void update_object_fields(ObjectTable& table, std::uint32_t local_id, std::uint32_t parent_id, std::uint32_t flags,
                          std::uint8_t click_action, std::uint8_t state) {
    auto it = table.objects.find(local_id);
    if (it == table.objects.end()) return;
    ObjectEntry& e = it->second;
    // A zero parent detaches an avatar, as when it stands up, but does not unlink a prim that
    // already has a parent.
    if (parent_id != 0 || e.parent_id == 0 || e.pcode == kPcodeAvatar) e.parent_id = parent_id;
    if (flags != 0) e.flags = flags;
    e.click_action = click_action;
    if (state != 0) e.state = state;
}

void apply_object_properties(ObjectTable& table, std::string_view object_id, std::string_view name,
                             std::string_view owner_id, std::string_view creator_id, std::int64_t sale_price,
                             std::int64_t sale_type) {
    const Bytes16 id = parse_uuid_bytes(object_id);
    // A nil or unreadable id would match whichever entry never got its full id.
    if (is_nil(id)) return;
    ObjectEntry* found = nullptr;
    // The hint counts only if the entry it leads to still carries this id.
    if (auto hint = table.by_id.find(id); hint != table.by_id.end())
        if (auto it = table.objects.find(hint->second); it != table.objects.end() && it->second.id == id) found = &it->second;
    if (!found) {
        // An entry the index does not know (or knows under another id): a walk, as before there was an index.
        for (auto& [local, e] : table.objects)
            if (e.id == id) {
                found = &e;
                // Repairs the index, so the next lookup of this id needs no walk.
                table.by_id[id] = local;
                break;
            }
    }
    if (ObjectEntry* e = found) {
        e->name = std::string(name);
        // An empty text keeps the stored owner or creator; the name, in contrast, is replaced even
        // by an empty one.
        if (!owner_id.empty()) e->owner_id = parse_uuid_bytes(owner_id);
        if (!creator_id.empty()) e->creator_id = parse_uuid_bytes(creator_id);
        // Keeps the low 32 bits, so 4294967295 becomes -1; the sale type likewise keeps its low 8
        // bits.
        e->sale_price = static_cast<std::int32_t>(static_cast<std::uint32_t>(sale_price));
        e->sale_type = static_cast<std::uint8_t>(sale_type);
        e->have_props = true;
    }
}

// Removes the object and everything linked below it. The id need not be in the table: children
// that name it as parent are still removed, and its cached id is dropped.
void remove_object(ObjectTable& table, std::uint32_t local_id) {
    std::vector<std::uint32_t> work{local_id};
    if (!table.objects.empty()) {
        // One pass builds the children of every object (avatars are never removed through a
        // parent); the work list then grows while it is walked.
        std::unordered_multimap<std::uint32_t, std::uint32_t> children;
        // Avatars are left out, so one seated on a removed object stays in the table with a parent
        // that can no longer be found.
        for (const auto& [local, e] : table.objects)
            if (e.parent_id != 0 && e.pcode != kPcodeAvatar) children.emplace(e.parent_id, local);
        // Keeps an object from being queued twice, which would make the walk endless if parent
        // links form a loop.
        std::unordered_set<std::uint32_t> seen{local_id};
        // Walks by index because push_back can reallocate the vector and invalidate iterators.
        for (std::size_t i = 0; i < work.size(); ++i) {
            auto [from, to] = children.equal_range(work[i]);
            for (auto c = from; c != to; ++c)
                if (seen.insert(c->second).second) work.push_back(c->second);
        }
    }
    for (std::uint32_t id : work) {
        // The index entry goes first, while the object's full id can still be read.
        if (auto it = table.objects.find(id); it != table.objects.end()) forget_id(table, it->second);
        table.objects.erase(id);
        table.cached_ids.erase(id);
    }
}

// Takes out this one entry and hands it to the caller. Its children and its cached id stay, unlike
// with remove_object.
std::optional<ObjectEntry> take_object(ObjectTable& table, std::uint32_t local_id) {
    auto node = table.objects.extract(local_id);
    if (node.empty()) return std::nullopt;
    forget_id(table, node.mapped());
    return std::move(node.mapped());
}

std::optional<ObjectEntry> insert_object(ObjectTable& table, std::uint32_t local_id, ObjectEntry entry) {
    // The old entry has to leave before the new id is indexed: if both have the same id, forget_id
    // would otherwise erase the link just written. It also clears the key, since emplace does not
    // replace an existing entry.
    std::optional<ObjectEntry> old = take_object(table, local_id);
    if (!is_nil(entry.id)) table.by_id[entry.id] = local_id;
    table.objects.emplace(local_id, std::move(entry));
    return old;
}

// None means the object is unknown, while 0 means it is known and has no parent.
std::optional<std::uint32_t> object_parent(const ObjectTable& table, std::uint32_t local_id) {
    const ObjectEntry* e = find(table, local_id);
    if (!e) return std::nullopt;
    return e->parent_id;
}

std::vector<std::uint32_t> cached_object_ids(const BlockView& instances) {
    std::vector<std::uint32_t> ids;
    ids.reserve(instances.size());
    for (InstanceView inst : instances) {
        const auto id = static_cast<std::uint32_t>(int_field(inst, "ID"));
        // Zero is skipped, as parent links use it for "no object". Order and duplicates are kept.
        if (id != 0) ids.push_back(id);
    }
    return ids;
}

void retain_unknown_object_ids(std::vector<std::uint32_t>& ids, const ObjectTable& table) {
    std::erase_if(ids, [&](std::uint32_t id) { return table.objects.count(id) != 0; });
}

// Counts what retain_unknown_object_ids would leave, without changing the list; an id listed twice
// counts twice.
std::size_t count_unknown_object_ids(const std::vector<std::uint32_t>& ids, const ObjectTable& table) {
    return static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), [&](std::uint32_t id) { return !table.objects.count(id); }));
}

// ---- the own avatar ----

Effects own_avatar_terse_update(CircuitState& state, std::uint32_t local_id) {
    // Reads the position back from the table, so the update must have been applied there first. No
    // coarse positions are passed; when the table cannot place the avatar, nothing changes.
    Effects out;
    auto p = avatar_entry_position(state.objects.table, local_id, nullptr);
    if (!p) return out;
    if (store_agent_position(state, *p, 0.25)) out.push_back(Effect::emit("position", position_payload(state)));
    return out;
}

// Works from the raw motion bytes rather than the avatar's table entry, and consults the table
// just for the seat. A position event, if there is one, comes before the sit-state event.
Effects own_avatar_object_update(CircuitState& state, std::uint32_t parent, std::string_view bytes) {
    Effects out;
    const auto pos = decode_object_motion(bytes);

    std::optional<ObjectPos> next;
    if (parent == 0) {
        const std::size_t n = bytes.size();
        if (n == 60 || n == 76 || n == 124 || n == 140) {
            const std::size_t at = (n == 60 || n == 124) ? 36 : 52;
            const double x = f32_at(bytes, at), y = f32_at(bytes, at + 4), z = f32_at(bytes, at + 8);
            // Three components are sent and the fourth follows from unit length: (0, 0, 0.6) gives
            // 0.8. The max keeps rounding from putting a negative number under the root. The 32-
            // and 48-byte forms leave the rotation as it was.
            state.rotation = Quatd{x, y, z, std::sqrt(std::max(0.0, 1.0 - x * x - y * y - z * z))};
        }
        next = pos;
    } else if (pos && !state.objects.table.objects.empty()) {
        // A seated avatar's position is relative to its seat, so the seat's chain is added. If the
        // seat or one of its parents is missing, the last position stays.
        const ObjectEntry* seat = find(state.objects.table, parent);
        if (seat) {
            if (auto chain = walk_up(state.objects.table, *seat)) next = add(*pos, *chain);
        }
    }
    if (next && store_agent_position(state, *next, 0.5)) out.push_back(Effect::emit("position", position_payload(state)));

    const bool sitting = parent != 0;
    if (sitting != state.seated) {
        // Cleared before the event is built, so standing up reports no object. When sitting down,
        // the event carries whatever sit_object already holds.
        if (!sitting) state.sit_object.clear();
        state.seated = sitting;
        out.push_back(Effect::emit("sit-state", Json{{"sitting", sitting}, {"objectId", state.sit_object}}));
    }
    return out;
}

// ---- geometry ----

std::optional<ObjectPos> avatar_position(const ObjectTable& table, std::string_view agent_id, const CoarsePositions* coarse) {
    auto local = table.avatar_local_id(agent_id);
    if (!local) return std::nullopt;
    return avatar_entry_position(table, *local, coarse);
}

// A standing avatar's entry is its world position; a seated one needs its seat's world position,
// and gives none if that cannot be found.
std::optional<ObjectPos> avatar_entry_position(const ObjectTable& table, std::uint32_t local, const CoarsePositions* coarse) {
    const ObjectEntry* found = find(table, local);
    if (!found) return std::nullopt;
    const ObjectEntry& e = *found;
    if (e.parent_id == 0) return e.position;
    auto seat = object_world_position(table, e.parent_id, coarse);
    if (!seat) return std::nullopt;
    return add(e.position, *seat);
}

// Finds the root's world position first, then adds the offsets from the object up to it. None is
// returned rather than a guess when a link is missing.
std::optional<ObjectPos> object_world_position(const ObjectTable& table, std::uint32_t a, const CoarsePositions* coarse) {
    const std::uint32_t r = table.root_of(a);
    const ObjectEntry* root = find(table, r);
    if (!root) return std::nullopt;
    ObjectPos base;
    if (is_attachment_root(table, *root)) {
        // Already includes the root's own offset from its wearer, so it is a base of the same kind
        // as a plain root's position.
        auto worn = attachment_world_position(table, r, coarse);
        if (!worn) return std::nullopt;
        base = *worn;
    } else {
        if (root->parent_id != 0) return std::nullopt;  // below a missing parent, or a chain too long
        base = root->position;
    }
    if (a == r) return base;
    return accumulate_parent_offsets(table, a, r, base);
}

std::optional<ObjectPos> entry_world_position(const ObjectTable& table, const ObjectEntry& e, const CoarsePositions* coarse) {
    // A root that is not worn stands where its entry says.
    if (e.parent_id == 0 && e.state == 0) return e.position;
    return object_world_position(table, e.local_id, coarse);
}

// Adds just x's own offset to the avatar's position, not the links between x and its root; that is
// why object_world_position passes the root and adds the rest itself.
std::optional<ObjectPos> attachment_world_position(const ObjectTable& table, std::uint32_t x, const CoarsePositions* coarse) {
    const ObjectEntry* e = find(table, x);
    if (!e) return std::nullopt;
    const ObjectPos own = e->position;
    const ObjectEntry* root = find(table, table.root_of(x));
    if (root && is_attachment_root(table, *root)) {
        // An avatar parent is the surest wearer; the root's owner is used when the parent is
        // missing or is not an avatar.
        const ObjectEntry* wearer = nullptr;
        if (const ObjectEntry* p = root->parent_id ? find(table, root->parent_id) : nullptr; p && p->pcode == kPcodeAvatar)
            wearer = p;
        else if (!is_nil(root->owner_id))
            wearer = avatar_with_id(table, root->owner_id);
        if (wearer) {
            // The walk places a seated wearer by its seat. Coarse positions come second, for when
            // that chain is broken.
            if (auto sum = walk_up(table, *wearer)) return add(own, *sum);
            if (auto c = coarse_of(coarse, wearer->id)) return add(own, *c);
        }
    }
    // Last resort, by x's own owner: its table entry, even if its parent chain is incomplete, or
    // else its coarse position.
    if (is_nil(e->owner_id)) return std::nullopt;
    if (const ObjectEntry* owner = avatar_with_id(table, e->owner_id)) {
        if (auto sum = walk_up(table, *owner)) return add(own, *sum);
        return add(own, owner->position);
    }
    if (auto c = coarse_of(coarse, e->owner_id)) return add(own, *c);
    return std::nullopt;
}

float squared_distance(const ObjectPos& a, const ObjectPos& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dz * dz + (dx * dx + dy * dy);
}

// The entries are pointed to, not copied, so the result is valid only while the table is left
// unchanged.
std::vector<PrimInRange> objects_within_range(const ObjectTable& table, ObjectPos centre, float radius,
                                              const CoarsePositions* coarse) {
    // Compares squares to avoid a root per prim: radius 10 keeps d2 up to and including 100. A
    // distance that is not a number fails the test and is left out.
    const float r2 = radius * radius;
    std::vector<PrimInRange> kept;
    for (const auto& [local, e] : table.objects) {
        if (e.pcode != kPcodePrim) continue;
        auto p = entry_world_position(table, e, coarse);
        if (!p) continue;
        const float d2 = squared_distance(centre, *p);
        if (r2 >= d2) kept.push_back(PrimInRange{&e, *p, d2});
    }
    // Stable, so prims at equal distance keep the order in which the table was walked.
    std::stable_sort(kept.begin(), kept.end(), [](const PrimInRange& a, const PrimInRange& b) { return a.d2 < b.d2; });
    return kept;
}

}  // namespace zoph
