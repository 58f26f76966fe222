// The objects room's simulator-message arms: full, compressed, terse and cached object updates,
// kills, and the two property answers. They keep the circuit's object table current, follow the
// own avatar through the object stream and pass properties on to the page.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bridge/arm.hpp"
#include "bridge/dispatch/notices.hpp"
#include "bridge/dispatch/texts.hpp"
#include "bridge/objects/object_messages.hpp"
#include "bridge/objects/object_table.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

constexpr std::size_t kCachedIdLimit = 2 * OBJECT_TABLE_LIMIT;

// One bad axis rejects the whole position. The arms test this before a position is stored, so NaN
// and infinity stay out of the table and out of later distance arithmetic.
bool finite(const ObjectPos& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Little-endian, built from the highest byte down: bytes 01 02 00 00 give 0x0201 = 513. The caller
// must have checked that `at + 4` bytes exist; the cast to uint8 keeps a negative char from
// spreading its sign over the upper bits.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// Copied with memcpy because the offset need not be aligned for a float. The four bytes are taken
// in the host's byte order, and the caller must have checked the length.
float f32_at(std::string_view b, std::size_t at) {
    float f = 0;
    std::memcpy(&f, b.data() + at, 4);
    return f;
}

// The caller guarantees 16 bytes from `at`.
std::array<std::uint8_t, 16> id16_at(std::string_view b, std::size_t at) {
    std::array<std::uint8_t, 16> id{};
    std::memcpy(id.data(), b.data() + at, 16);
    return id;
}

// The UUID field's bytes (all zero when absent).
std::array<std::uint8_t, 16> id_of(const InstanceView& inst, std::string_view field) {
    std::array<std::uint8_t, 16> id{};
    if (auto b = inst.uuid(field)) std::copy(b->begin(), b->end(), id.begin());
    return id;
}

// A full update's position: none for an absent or non-finite motion block.
std::optional<ObjectPos> motion_of(std::string_view bytes) {
    auto p = decode_object_motion(bytes);
    if (!p || !finite(*p)) return std::nullopt;
    return p;
}

// Fills just what a full update carries; owner, creator, name and the property flags keep their
// defaults. `id` and `pcode` are passed in rather than read here, because the own avatar is stored
// as kPcodeAvatar whatever its PCode field says.
ObjectEntry full_update_entry(const InstanceView& inst, const std::array<std::uint8_t, 16>& id, std::uint8_t pcode,
                              const ObjectPos& position) {
    ObjectEntry e;
    e.id = id;
    e.local_id = static_cast<std::uint32_t>(int_field(inst, "ID"));
    e.parent_id = static_cast<std::uint32_t>(int_field(inst, "ParentID"));
    e.position = position;
    e.flags = static_cast<std::uint32_t>(int_field(inst, "UpdateFlags"));
    e.pcode = pcode;
    e.click_action = static_cast<std::uint8_t>(int_field(inst, "ClickAction"));
    e.state = static_cast<std::uint8_t>(int_field(inst, "State"));
    return e;
}

// A record takes one of three ways: the own avatar drives the avatar tracking and is stored,
// another prim or avatar with a usable position is stored whole, and a prim without one has just
// its other fields refreshed. An avatar other than the own one is skipped when it has no usable
// position.
void arm_object_update(CircuitState& state, const MessageView& message, Effects& out) {
    // Parsed once for the whole message. `agent_known` keeps an unset agent id, which is all zero,
    // from matching a record whose FullID is absent and therefore all zero too.
    const auto agent = state.agent_id.empty() ? std::array<std::uint8_t, 16>{} : parse_uuid_bytes(state.agent_id);
    const bool agent_known = agent != std::array<std::uint8_t, 16>{};
    for (InstanceView inst : message.block("ObjectData")) {
        const auto pcode = static_cast<std::uint8_t>(int_field(inst, "PCode"));
        const auto id = id_of(inst, "FullID");
        const std::string_view motion = data_field(inst, "ObjectData").value_or(std::string_view());
        // Tested before the pcode filter, so the own avatar is followed whatever PCode the record
        // holds.
        if (agent_known && id == agent) {
            // The tracking gets the raw motion bytes even when they hold no usable position; the
            // table entry below is written only when they do.
            append_effects(out, own_avatar_object_update(state, static_cast<std::uint32_t>(int_field(inst, "ParentID")), motion));
            if (auto p = motion_of(motion)) apply_object_update(state.objects.table, full_update_entry(inst, id, kPcodeAvatar, *p), true);
            continue;
        }
        if (pcode != kPcodePrim && pcode != kPcodeAvatar) continue;
        if (auto p = motion_of(motion)) {
            apply_object_update(state.objects.table, full_update_entry(inst, id, pcode, *p), true);
        } else if (pcode == kPcodePrim) {
            // Without a position no whole entry can be built, so parent, flags, click action and
            // state are passed on by local id and no position is made up.
            update_object_fields(state.objects.table, static_cast<std::uint32_t>(int_field(inst, "ID")),
                                 static_cast<std::uint32_t>(int_field(inst, "ParentID")),
                                 static_cast<std::uint32_t>(int_field(inst, "UpdateFlags")),
                                 static_cast<std::uint8_t>(int_field(inst, "ClickAction")),
                                 static_cast<std::uint8_t>(int_field(inst, "State")));
        }
    }
}

// Each record is one packed byte string read at fixed offsets: full id at 0, local id at 16, pcode
// at 20, state at 21, click action at 27, position at 40 to 51, flag byte at 64, owner at 68 to
// 83. Optional parts follow from 84 on.
void arm_object_update_compressed(CircuitState& state, const MessageView& message, Effects&) {
    for (InstanceView inst : message.block("ObjectData")) {
        auto data = data_field(inst, "Data");
        if (!data || data->empty()) continue;
        const std::string_view b = *data;
        // Both bytes are needed by the length test below, so they are read with their own bounds
        // check; a record too short for them yields pcode 0, which that test rejects.
        const std::uint8_t flags = b.size() > 64 ? static_cast<std::uint8_t>(b[64]) : 0;
        const std::uint8_t pcode = b.size() > 20 ? static_cast<std::uint8_t>(b[20]) : 0;
        // 84 bytes is the fixed part. Flag 0x80 announces 12 more bytes right after it, hence 96.
        // One undecodable record is logged and skipped, and the rest of the message is still read.
        if (b.size() < 84 || ((flags & 0x80) && b.size() < 96) || (pcode != kPcodePrim && pcode != kPcodeAvatar)) {
            if (diaglog_enabled())
                diaglog_write(kCoreLogTag, "ObjectUpdateCompressed: decode failed (" + std::to_string(b.size()) + " bytes)");
            continue;
        }
        ObjectEntry e;
        e.id = id16_at(b, 0);
        e.local_id = u32_at(b, 16);
        e.pcode = pcode;
        e.state = static_cast<std::uint8_t>(b[21]);
        e.click_action = static_cast<std::uint8_t>(b[27]);
        e.position = {f32_at(b, 40), f32_at(b, 44), f32_at(b, 48)};
        if (!finite(e.position)) continue;
        e.owner_id = id16_at(b, 68);
        // These flags come from the message block, not from the packed bytes; the local `flags`
        // above describes only the record's layout.
        e.flags = static_cast<std::uint32_t>(int_field(inst, "UpdateFlags"));
        // The parent id follows the optional 12 bytes. With flags 0xA0 `end` is 96, so the parent
        // lies at 96 to 99 and the record needs 100 bytes.
        const std::size_t end = (flags & 0x80) ? 96 : 84;
        // False when the flag is clear or the bytes are not there. parent_id is then 0 merely by
        // default, and apply_object_update is told that this 0 was not read from the record.
        const bool parent_known = (flags & 0x20) && b.size() >= end + 4;
        if (parent_known) e.parent_id = u32_at(b, end);
        apply_object_update(state.objects.table, std::move(e), parent_known);
    }
}

// Moves objects that the table already has; a terse record names no full id or pcode, so an
// unknown local id is skipped instead of creating an entry.
void arm_improved_terse_object_update(CircuitState& state, const MessageView& message, Effects& out) {
    std::optional<std::array<std::uint8_t, 16>> agent;  // parsed at the first avatar record
    for (InstanceView inst : message.block("ObjectData")) {
        auto data = data_field(inst, "Data");
        // 18 is the shortest usable record: the position starts at 6 and takes 12 bytes.
        if (!data || data->size() < 18) continue;
        const std::string_view b = *data;
        const std::uint32_t local = u32_at(b, 0);
        // A nonzero byte 5 marks an avatar record, which has 16 more bytes ahead of the position.
        // It therefore starts at 22 and the record needs 34 bytes.
        const bool avatar = b[5] != 0;
        if (avatar && b.size() < 34) continue;
        const std::size_t at = avatar ? 22 : 6;
        const ObjectPos p{f32_at(b, at), f32_at(b, at + 4), f32_at(b, at + 8)};
        if (!finite(p)) continue;
        auto it = state.objects.table.objects.find(local);
        if (it == state.objects.table.objects.end()) continue;
        ObjectEntry& e = it->second;
        e.position = p;
        // The own avatar is followed here only while it stands free: with a parent, or while
        // seated or about to sit, its position is not a plain region coordinate to track. The
        // entry itself has been moved already.
        if (state.agent_id.empty() || state.seated || state.sit_pending || e.parent_id != 0 || e.pcode != kPcodeAvatar)
            continue;
        // The own avatar is the entry itself that carries the agent's id: no walk over the table.
        if (!agent) agent = parse_uuid_bytes(state.agent_id);
        // The zero test matters because entries with an unknown id are all zero as well. The call
        // passes only the local id, so the new position has to be in the table by now.
        if (e.id == *agent && *agent != std::array<std::uint8_t, 16>{})
            append_effects(out, own_avatar_terse_update(state, local));
    }
}

void arm_object_update_cached(CircuitState& state, const MessageView& message, Effects& out) {
    std::vector<std::uint32_t> ids = cached_object_ids(message.block("ObjectData"));
    // The region decides how many ids it announces: the index stops growing at twice the table's
    // limit (every id is still asked for).
    for (std::uint32_t id : ids)
        if (state.objects.table.cached_ids.size() < kCachedIdLimit) state.objects.table.cached_ids.insert(id);
    // Logged before the list is narrowed, so the line shows both how many ids were announced and
    // how many of them are new.
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "ObjectUpdateCached: " + std::to_string(ids.size()) + " id(s), " +
                                       std::to_string(count_unknown_object_ids(ids, state.objects.table)) + " new");
    // From here on `ids` holds just what will be requested.
    retain_unknown_object_ids(ids, state.objects.table);
    // Without an agent id no request can be addressed. The ids stay in cached_ids, from which
    // missing objects can be asked for later.
    if (ids.empty() || state.agent_id.empty()) return;
    for (Json& blocks : request_multiple_objects_bodies(state.agent_id, state.session_id, ids))
        out.push_back(Effect::send("RequestMultipleObjects", std::move(blocks)));
}

void arm_kill_object(CircuitState& state, const MessageView& message, Effects&) {
    for (InstanceView inst : message.block("ObjectData")) {
        const auto id = static_cast<std::uint32_t>(int_field(inst, "ID"));
        // A missing ID reads as 0, which would take every root with it: skip it.
        if (id != 0) remove_object(state.objects.table, id);
    }
}

// Whole seconds from CreationDate (microseconds; 0 when absent).
std::uint64_t creation_seconds(const InstanceView& inst) {
    // 1700000000000000 microseconds become 1700000000 seconds; the fraction is cut off.
    return static_cast<std::uint64_t>(inst.integer("CreationDate").value_or(0)) / 1000000;
}

// The keys shared by both property answers. The everyone and next-owner masks go out twice, as
// numbers and as permission text; each arm adds its own keys to the result.
Json common_properties(const InstanceView& inst) {
    const auto everyone = static_cast<std::uint32_t>(int_field(inst, "EveryoneMask"));
    const auto next_owner = static_cast<std::uint32_t>(int_field(inst, "NextOwnerMask"));
    return Json{{"id", string_field(inst, "ObjectID")},
                {"ownerId", string_field(inst, "OwnerID")},
                {"groupId", string_field(inst, "GroupID")},
                {"lastOwnerId", string_field(inst, "LastOwnerID")},
                {"name", field_text(inst, "Name")},
                {"description", field_text(inst, "Description")},
                {"ownerMask", int_field(inst, "OwnerMask")},
                {"nextOwnerMask", int_field(inst, "NextOwnerMask")},
                {"groupMask", int_field(inst, "GroupMask")},
                {"everyoneMask", int_field(inst, "EveryoneMask")},
                {"everyonePerms", permission_text(everyone)},
                {"baseMask", int_field(inst, "BaseMask")},
                {"nextOwnerPerms", permission_text(next_owner)},
                {"salePrice", int_field(inst, "SalePrice")},
                {"saleType", int_field(inst, "SaleType")}};
}

// Each record updates the table and is emitted to the page on its own, while the creators are
// gathered over the whole message, each once, and resolved with a single effect at the end.
void arm_object_properties(CircuitState& state, const MessageView& message, Effects& out) {
    std::vector<std::string> creators;
    for (InstanceView inst : message.block("ObjectData")) {
        const std::string object_id = string_field(inst, "ObjectID");
        if (is_nil_id_text(object_id)) continue;
        const std::string creator = string_field(inst, "CreatorID");
        const bool creator_known = !is_nil_id_text(creator);
        if (creator_known && std::find(creators.begin(), creators.end(), creator) == creators.end())
            creators.push_back(creator);
        // A nil creator says nothing: the one already known stays.
        apply_object_properties(state.objects.table, object_id, field_text(inst, "Name"), string_field(inst, "OwnerID"),
                                creator_known ? std::string_view(creator) : std::string_view(),
                                int_field(inst, "SalePrice"), int_field(inst, "SaleType"));
        Json payload = common_properties(inst);
        // The page gets the creator text as it came, nil included; only the table call above
        // replaces a nil creator with an empty one.
        payload["creatorId"] = creator;
        payload["creationDate"] = creation_seconds(inst);
        payload["touchName"] = field_text(inst, "TouchName");
        payload["sitName"] = field_text(inst, "SitName");
        payload["source"] = "properties";
        out.push_back(Effect::emit("object-properties", std::move(payload)));
    }
    if (!creators.empty()) out.push_back(Effect::ResolveNames{std::move(creators)});
}

// Reads one record, the first. This answer has no creator, so an empty one is passed and the
// creator already in the table stays.
void arm_object_properties_family(CircuitState& state, const MessageView& message, Effects& out) {
    const InstanceView inst = message.block("ObjectData").first();
    apply_object_properties(state.objects.table, string_field(inst, "ObjectID"), field_text(inst, "Name"),
                            string_field(inst, "OwnerID"), "", int_field(inst, "SalePrice"), int_field(inst, "SaleType"));
    Json payload = common_properties(inst);
    payload["ownershipCost"] = int_field(inst, "OwnershipCost");
    payload["category"] = int_field(inst, "Category");
    out.push_back(Effect::emit("object-properties", std::move(payload)));
}

// Binds message names to the arms. They have internal linkage, so an arm without a row here is not
// reachable from outside.
constexpr ArmEntry kArms[] = {
    {"ObjectUpdate", nullptr, arm_object_update},
    {"ObjectUpdateCompressed", nullptr, arm_object_update_compressed},
    {"ImprovedTerseObjectUpdate", nullptr, arm_improved_terse_object_update},
    {"ObjectUpdateCached", nullptr, arm_object_update_cached},
    {"KillObject", nullptr, arm_kill_object},
    {"ObjectProperties", nullptr, arm_object_properties},
    {"ObjectPropertiesFamily", nullptr, arm_object_properties_family},
};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const ArmEntry> objects_arms() { return kArms; }

}  // namespace zoph
