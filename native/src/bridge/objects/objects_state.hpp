#pragma once
// The objects room's slice of a circuit's session state, held by value in CircuitState as
// `state.objects`: the region's object table (prims, avatars and what they wear, by the
// simulator's local id) and the ids the re-requests of missing objects work from.
// Plain data (core/ and codec/ only), guarded by the session mutex.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zoph {

// x, y, z in metres: region coordinates for an object without parent, else the offset from it.
using ObjectPos = std::array<float, 3>;
// Last coarse region position per avatar (lower-case UUID text), as the radar records it.
using CoarsePositions = std::unordered_map<std::string, ObjectPos>;

inline constexpr std::size_t OBJECT_TABLE_LIMIT = 100000;
// Entries looked up on one walk up a chain of parents: the object and at most 32 ancestors.
inline constexpr int kObjectChainLimit = 33;
inline constexpr std::uint8_t kPcodePrim = 9;
inline constexpr std::uint8_t kPcodeAvatar = 47;

// One object of the region.
struct ObjectEntry {
    std::array<std::uint8_t, 16> id{};        // all zero when not known
    std::array<std::uint8_t, 16> owner_id{};  // zero until a compressed update or the properties give it
    std::array<std::uint8_t, 16> creator_id{};
    std::optional<std::string> name;          // none until the properties arrive
    std::uint64_t props_requested_at_ms = 0;  // Unix ms of the last properties request
    std::uint32_t local_id = 0;
    std::uint32_t parent_id = 0;              // 0 for a root
    ObjectPos position{};
    std::int32_t sale_price = 0;
    std::uint32_t flags = 0;
    std::uint8_t pcode = 0;                   // 9 prim, 47 avatar
    std::uint8_t sale_type = 0;
    std::uint8_t click_action = 0;
    std::uint8_t state = 0;                   // the attachment point of an attachment
    bool have_props = false;
    bool props_requested = false;
};

struct ObjectIdHash {
    std::size_t operator()(const std::array<std::uint8_t, 16>& id) const {
        std::size_t h = 1469598103934665603ull;
        for (std::uint8_t b : id) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

struct ObjectTable {
    std::unordered_map<std::uint32_t, ObjectEntry> objects;  // at most OBJECT_TABLE_LIMIT entries
    // Local ids by full id, kept by the table's operations (object_table.hpp) so that a reply
    // naming an object by its full id finds it without a walk; only a hint, checked against the
    // entry at each look-up. At most one per entry.
    std::unordered_map<std::array<std::uint8_t, 16>, std::uint32_t, ObjectIdHash> by_id;
    // Every local id the region announced (cache announcements) or described, less the killed ones.
    std::unordered_set<std::uint32_t> cached_ids;

    // The linkset root: the last object reached up the parent links, never stepping onto an
    // avatar and stopping at a parent the table lacks; an object whose root lies more than 32
    // links up (or on a cycle) is its own root.
    std::uint32_t root_of(std::uint32_t local_id) const;
    // The object's parent is in the table and is an avatar.
    bool parent_is_avatar(std::uint32_t local_id) const;
    // The local id of the avatar entry with that UUID (any spelling); none for the nil id.
    std::optional<std::uint32_t> avatar_local_id(std::string_view uuid_text) const;
    // The object's linkset root is in the table and is worn (attachment point or avatar parent).
    bool is_attachment(std::uint32_t local_id) const;
};

// One listed prim of a nearby-object listing, copied from the table under the session mutex so
// that its row can be written after the mutex is released.
struct NearbyListed {
    ObjectEntry entry;
    ObjectPos position{};
    std::uint32_t root = 0;
    float distance = 0;
    bool attached = false;
    std::uint32_t children = 0;  // on a root: the number of child entries that follow it
};

// The later pages of the last nearby-object listing, kept until the page fetches each of them
// once; a newer listing replaces them. Each page is a range of `listed` (whole linksets), written
// as text only when it is fetched; the copy is shared with the writers and never changed.
struct NearbyPagesHeld {
    std::uint64_t query = 0;
    std::shared_ptr<const std::vector<NearbyListed>> listed;
    std::vector<std::pair<std::size_t, std::size_t>> pages;  // [begin, end) of each page; pages[0] went out with the answer
    std::vector<bool> taken;
};

struct ObjectsState {
    ObjectTable table;
    NearbyPagesHeld nearby_pages;
    // Local ids of the table as it was when a teleport to another region began, and that
    // region's grid position: a failed teleport re-requests them.
    std::vector<std::uint32_t> stale_ids;
    std::pair<std::uint64_t, std::uint64_t> stale_grid{0, 0};
};

}  // namespace zoph
