#pragma once
// The object table's operations: what the object-update arms do to it (insert, refresh, remove,
// properties), the own avatar's motion that rides on those updates, and the read-only geometry
// the object features share (linkset roots, attachments, region positions, prims in range).
// Everything here runs with the circuit's state mutex held by the caller and never waits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/effect.hpp"
#include "bridge/objects/objects_state.hpp"
#include "codec/view.hpp"
#include "core/json.hpp"

namespace zoph {

// ---- the motion block of an ObjectUpdate ----

// The position by the record's length (32, 48, 60, 76, 124 or 140 bytes); none otherwise.
std::optional<ObjectPos> decode_object_motion(std::string_view bytes);

// ---- changing the table ----

// Inserts or refreshes the entry under its local id. A local id held by another object is
// cleared (with that object's descendants) first; a full table drops new ids.
void apply_object_update(ObjectTable& table, ObjectEntry entry, bool parent_known);
// Refreshes a stored entry from an update whose motion block did not decode.
void update_object_fields(ObjectTable& table, std::uint32_t local_id, std::uint32_t parent_id, std::uint32_t flags,
                          std::uint8_t click_action, std::uint8_t state);
// Fills the entry whose UUID is `object_id` from its properties; nothing when there is none or
// the id is nil or unreadable.
// Empty owner or creator texts keep the stored ids.
void apply_object_properties(ObjectTable& table, std::string_view object_id, std::string_view name,
                             std::string_view owner_id, std::string_view creator_id, std::int64_t sale_price,
                             std::int64_t sale_type);
// Removes the object and every non-avatar object below it (avatars sitting on it stay).
void remove_object(ObjectTable& table, std::uint32_t local_id);
std::optional<ObjectEntry> take_object(ObjectTable& table, std::uint32_t local_id);
std::optional<ObjectEntry> insert_object(ObjectTable& table, std::uint32_t local_id, ObjectEntry entry);
std::optional<std::uint32_t> object_parent(const ObjectTable& table, std::uint32_t local_id);

// The non-zero ID of each ObjectUpdateCached instance, in message order, duplicates kept.
std::vector<std::uint32_t> cached_object_ids(const BlockView& instances);
void retain_unknown_object_ids(std::vector<std::uint32_t>& ids, const ObjectTable& table);
std::size_t count_unknown_object_ids(const std::vector<std::uint32_t>& ids, const ObjectTable& table);

// ---- the own avatar ----

// After a terse update of the own avatar: its table position becomes the agent's, with a
// "position" event when it moved more than 0.25 m (or none was known).
Effects own_avatar_terse_update(CircuitState& state, std::uint32_t local_id);
// From the own avatar's ObjectUpdate instance: rotation, position ("position" past 0.5 m) and
// the seated state ("sit-state" on a change), in that order.
Effects own_avatar_object_update(CircuitState& state, std::uint32_t parent_id, std::string_view motion);

// ---- geometry (read only) ----

// The avatar's region position: its entry, placed through its seat when it sits; by the
// entry's local id or by the avatar's UUID.
std::optional<ObjectPos> avatar_entry_position(const ObjectTable& table, std::uint32_t local_id,
                                               const CoarsePositions* coarse = nullptr);
std::optional<ObjectPos> avatar_position(const ObjectTable& table, std::string_view agent_id,
                                         const CoarsePositions* coarse = nullptr);
// The region position of any object, composed along its parent links (worn objects through
// their wearer, whose coarse position stands in when its chain cannot be walked).
std::optional<ObjectPos> object_world_position(const ObjectTable& table, std::uint32_t local_id,
                                               const CoarsePositions* coarse = nullptr);
// The same for an entry of the table, read off the entry itself when it is a root not worn.
std::optional<ObjectPos> entry_world_position(const ObjectTable& table, const ObjectEntry& entry,
                                             const CoarsePositions* coarse = nullptr);
std::optional<ObjectPos> attachment_world_position(const ObjectTable& table, std::uint32_t local_id,
                                                   const CoarsePositions* coarse = nullptr);

struct PrimInRange {
    const ObjectEntry* entry;  // valid while the caller holds the mutex
    ObjectPos position;        // region position
    float d2;                  // squared distance from the centre
};
// The prims within `radius` of `centre` (boundary included), nearest first (stable).
std::vector<PrimInRange> objects_within_range(const ObjectTable& table, ObjectPos centre, float radius,
                                              const CoarsePositions* coarse = nullptr);
float squared_distance(const ObjectPos& a, const ObjectPos& b);

}  // namespace zoph
