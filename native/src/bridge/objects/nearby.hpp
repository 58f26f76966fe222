#pragma once
// The nearby-object list: the object table's prims grouped into linksets around the agent,
// nearest first, with their child prims nested, and the counts that say how complete the table
// is. Reads the table only (the caller holds the state mutex, or the query takes it).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/objects/objects_state.hpp"
#include "core/json.hpp"

namespace zoph {

struct NearbyQueryResult {
    Json rows = Json::array();
    // The paged form instead of `rows`: each page the JSON text of an array of rows as values
    // in the order of nearby_table_keys_text() (each root followed by its children), never empty.
    std::vector<std::string> pages;
    std::vector<std::string> ids_to_name;  // owners and creators of the listed prims, each once
    std::uint64_t pending = 0;             // prims within range without properties
    std::uint64_t tracked = 0;
    std::uint64_t cached = 0;
    std::uint64_t roots = 0;
    std::uint64_t unresolved_parents = 0;
    std::uint64_t attachments_tracked = 0;
    std::uint64_t attachments_in_range = 0;
    float nearest = -1;
    std::size_t listed_roots = 0;          // the roots in `rows`
};

// What the list needs of the table (each listed root followed by its listed children, nearest
// first; NearbyListed in objects_state.hpp), copied under the session mutex so that the rows can
// be built after it is released.
struct NearbySnapshot {
    std::vector<NearbyListed> listed;
    NearbyQueryResult counts;  // every member but rows and ids_to_name
};

// The copy, under the mutex the caller holds.
NearbySnapshot nearby_object_snapshot(const CircuitState& state, float range, bool include_attachments,
                                      bool include_physical);
// The rows and the ids to name, built from the copy (no mutex).
NearbyQueryResult nearby_rows(NearbySnapshot snapshot);

// Page sizes of the paged form, in rows: the first page is what the view shows at once.
struct NearbyPaging {
    std::size_t first_rows = 250;
    std::size_t later_rows = 1500;
};
// The paged form of the same rows, written straight as text (no tree per row): one array of
// values per listed prim (`position` as [x, y, z], reals in their shortest single-precision
// form, `childCount` last); a linkset is never split across pages, so a page holds more rows
// than asked only when one linkset does. `pages` holds at least one page, empty when nothing is listed.
NearbyQueryResult nearby_pages(NearbySnapshot snapshot, NearbyPaging paging);
// The same in parts, so that the first page can go out before the others are written: the
// [begin, end) ranges of `listed` that make the pages (at least one); one page's text; and the
// owners and creators of every listed prim, each once, in the order the rows form collects them.
std::vector<std::pair<std::size_t, std::size_t>> nearby_page_ranges(const std::vector<NearbyListed>& listed, NearbyPaging paging);
std::string nearby_page_text(const std::vector<NearbyListed>& listed, std::size_t begin, std::size_t end);
std::vector<std::string> nearby_people(const std::vector<NearbyListed>& listed);
// The number of linkset roots in `listed`.
std::size_t nearby_listed_roots(const std::vector<NearbyListed>& listed);
// The keys of the paged form's rows as a JSON array text: nearby_row_keys(), then "childCount".
const std::string& nearby_table_keys_text();

// The later pages of a paged listing, kept in the objects state (under the session mutex) for
// the page to fetch: keep replaces what an older listing left; take hands out page `page` (1 and
// on) of listing `query` once (the copy and its range, to be written after the mutex is
// released), none when it is not held (another listing, out of range, taken).
struct NearbyPageToWrite {
    std::shared_ptr<const std::vector<NearbyListed>> listed;
    std::size_t begin = 0, end = 0;
};
void keep_nearby_pages(ObjectsState& objects, std::uint64_t query, std::shared_ptr<const std::vector<NearbyListed>> listed,
                       std::vector<std::pair<std::size_t, std::size_t>> pages);
std::optional<NearbyPageToWrite> take_nearby_page(ObjectsState& objects, std::uint64_t query, std::uint64_t page);

// One row of the list; `root_local_id` is the linkset root it is listed under.
Json nearby_object_row(const ObjectEntry& entry, const ObjectPos& position, std::uint32_t root_local_id, float distance,
                       bool attached);
// The same row as values in the order of nearby_row_keys() (`position` as [x, y, z]).
inline constexpr std::size_t kNearbyRowKeys = 20;
const std::array<std::string_view, kNearbyRowKeys>& nearby_row_keys();
Json nearby_row_values(const ObjectEntry& entry, const ObjectPos& position, std::uint32_t root_local_id, float distance,
                       bool attached);

// The agent's position for object distances: its avatar entry, else the stored position,
// else (128, 128, 25).
ObjectPos object_query_centre(const CircuitState& state);

// The query on a state (the caller holds the mutex): the rows of its snapshot.
NearbyQueryResult nearby_object_query(const CircuitState& state, float range, bool include_attachments,
                                      bool include_physical);
// The same, the snapshot taken under the circuit's mutex; empty without session state.
NearbyQueryResult nearby_object_query(Circuit& circuit, float range, bool include_attachments, bool include_physical);

// The shortest decimal form of a range in metres ("32", "8.5").
std::string range_text(float range);

// Collects an id text once (ASCII case ignored); texts without 32 hex digits and the nil id are left out.
void insert_uuid_text(std::unordered_set<std::string>& seen, std::vector<std::string>& ids, const std::string& text);

}  // namespace zoph
