#pragma once
// The land room: the parcel record that both roads (UDP and the event queue) make of
// ParcelProperties, its filters and the circuit's parcel snapshot; the other parcel and estate
// replies; and the work behind the parcel commands (guards, messages, the settings save, access
// lists, the covenant, experiences, the environment and the remote parcel lookup).
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/effect.hpp"
#include "bridge/land/land_state.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;
struct CircuitState;

// ---- the parcel record (inside the dispatchers, under the circuit lock; never fail) ----

// The event-queue road: `body` is the ParcelProperties event body (LLSD read as JSON). None when
// the message is dropped or the record equals the last one emitted.
std::optional<Effect> parse_parcel_properties(CircuitState& state, const Json& body);
// The UDP road: `message` is the decoded ParcelProperties (MessageJson).
std::optional<Effect> parse_parcel_properties_udp(CircuitState& state, const Json& message);
// Whether a ParcelProperties with this SequenceID and box is current enough to use (positive:
// a push, newer than the last one; otherwise a reply, not far from where the agent stands).
bool accept_parcel_update(CircuitState& state, std::int64_t sequence_id, const ParcelBounds& bounds);
// Stores the snapshot from the record and answers Emit "parcel" unless the record is identical
// to the last one emitted on this circuit.
std::optional<Effect> parcel_json(CircuitState& state, Json record);
ParcelSnapshot snapshot_from_record(const Json& record);
// ParcelObjectOwnersReply of either road (its "Data" instances as the message or the event body
// carries them): Emit "parcel-object-owners" {owners} and the owners' name requests.
void parcel_object_owners_effects(const Json& data_instances, Effects& out);
// The picture of a snapshot id at the web image service of the grid logged in to: only a
// well-formed, non-nil id, in lower case; the empty text when the grid has no such service.
std::string snapshot_url(std::string_view snapshot_id);

// ---- readers shared by the room ----

// The member of an object, or null (also for a value that is not an object).
const Json* parcel_key(const Json& object, std::string_view key);
// An integer number within the signed 64-bit range as it is; anything else gives `fallback`.
std::int64_t parcel_int(const Json* value, std::int64_t fallback = 0);
// A number rounded to a whole number without a point, for diagnostic lines.
std::string whole_number_text(double value);

// ---- the settings save (pure) ----

using Vec3 = std::array<double, 3>;
std::uint32_t parcel_flags_from_json(std::uint32_t base, const Json& parcel);
std::uint32_t parcel_flags_base(const Json& parcel);
std::optional<Vec3> landing_point_arg(const Json& parcel);
Vec3 landing_heading_arg(const Json& parcel);
// The ParcelPropertiesUpdate capability document: all 34 keys, in one line.
std::string parcel_update_llsd(const Json& parcel, std::uint32_t flags, const Vec3& landing, const Vec3& look_at,
                               std::int64_t sale_price, std::int64_t pass_price);
// The UDP ParcelPropertiesUpdate blocks.
Json parcel_update_blocks(const Json& parcel, std::string_view agent_id, std::string_view session_id,
                          std::uint32_t flags, const Vec3& landing, const Vec3& look_at, std::int64_t sale_price,
                          std::int64_t pass_price);
// A double in the shortest decimal digits that read back the same, positional (no exponent),
// whole numbers without a point; not finite gives "0".
std::string plain_real_text(double value);

// ---- access lists and lookups (pure) ----

// The List instances of ParcelAccessListUpdate from the caller's entries; `now_s` is the clock
// reading for durations. Unusable elements are skipped.
// The gathered access list of (parcel, list flags), made when new. Asking (`asked`) empties
// it. Past kAccessListMaxLists the list used longest ago goes, one the page did not ask for first.
PendingAccessList& access_list_slot(LandState& land, std::pair<std::int64_t, std::uint32_t> key, bool asked);

std::vector<Json> access_entries_arg(const std::vector<Json>& entries, std::int64_t now_s);
// The ParcelAccessListUpdate packets' blocks for these entries (an empty list empties it).
std::vector<Json> access_update_packets(std::string_view agent_id, std::string_view session_id, std::uint32_t flags,
                                        std::int64_t local_id, std::string_view transaction_id,
                                        const std::vector<Json>& entries);
inline constexpr std::size_t kAccessUpdateMaxEntries = 300;
std::string remote_parcel_body(double x, double y, double z, std::optional<std::string> region_id,
                               std::int64_t grid_x, std::int64_t grid_y);
// The 36-byte TransferRequest parameters of the covenant.
std::string covenant_params(std::string_view agent_id, std::string_view session_id);
std::string experience_query_url(std::string_view cap_url, const std::vector<std::string>& chunk);

// ---- the parcel commands (each answers its JSON object or its error text) ----

namespace land {

using Result = boost::asio::awaitable<Outcome<Json>>;
using App = std::shared_ptr<AppState>;

Result request_parcel(App app);
// `price`/`area`/`hours`: what the confirm dialog showed; a snapshot that differs is stale.
Result buy(App app, std::int64_t local_id, std::optional<std::int64_t> price, std::optional<std::int64_t> area);
Result buy_pass(App app, std::int64_t local_id, std::optional<std::int64_t> price, std::optional<double> hours);
Result release(App app, std::int64_t local_id);
Result deed_to_group(App app, std::int64_t local_id, std::string group_id);
Result update_parcel(App app, Json parcel);
Result set_autoreturn(App app, std::int64_t local_id, std::int64_t minutes);
Result return_objects(App app, std::int64_t local_id, std::uint32_t return_type, std::vector<std::string> owner_ids);
Result request_object_owners(App app, std::int64_t local_id);
Result request_access(App app, std::int64_t local_id, std::uint32_t flags);
Result update_access(App app, std::int64_t local_id, std::uint32_t flags, std::vector<Json> entries);
Result experience_names(App app, std::vector<std::string> ids);
Result parcel_environment(App app, std::int64_t local_id);
Result request_covenant(App app);
Result fetch_covenant_text(App app);
Result remote_parcel(App app, std::int64_t grid_x, std::int64_t grid_y, double x, double y, double z,
                     std::optional<std::string> region_id);
// A parcel's music stream for the page: an http or https address whose host is not this machine
// or its networks (unless private hosts are allowed), as outbound requests are judged. Answers
// {ok, url, source} or why not: the page plays `source`, the core's loopback relay of the stream,
// which fetches it through the same guard (pinned address, every redirect checked). Refused
// without a live session; the stream ends with the session, however it ends.
Result open_music_stream(App app, std::string url);

}  // namespace land

}  // namespace zoph
