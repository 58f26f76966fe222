// The parcel record of both roads, its filters and the snapshot, and the other parcel and estate
// replies (parcel info, access lists, object owners, covenant).
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/land/land.hpp"
#include "bridge/names/names.hpp"
#include "bridge/reply_rows.hpp"
#include "bridge/session/grid_endpoints.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "codec/xmlrpc.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// Land of this owner is never editable.
constexpr std::string_view kFixedOwnerId = "3d6181b0-6a4b-97ef-18d8-722652995cf1";

// The ParcelData fields this build knows (read here or carried back by the capability save).
constexpr std::string_view kKnownFields[] = {
    "RequestResult", "SequenceID", "SnapSelection", "SelfCount", "OtherCount", "PublicCount", "LocalID", "OwnerID",
    "IsGroupOwned", "AuctionID", "ClaimDate", "ClaimPrice", "RentPrice", "AABBMin", "AABBMax", "Bitmap", "Area",
    "Status", "SimWideMaxPrims", "SimWideTotalPrims", "MaxPrims", "TotalPrims", "OwnerPrims", "GroupPrims",
    "OtherPrims", "SelectedPrims", "ParcelPrimBonus", "OtherCleanTime", "ParcelFlags", "SalePrice", "Name", "Desc",
    "MusicURL", "MediaURL", "MediaID", "MediaAutoScale", "GroupID", "PassPrice", "PassHours", "Category",
    "AuthBuyerID", "SnapshotID", "UserLocation", "UserLookAt", "LandingType", "RegionPushOverride",
    "RegionDenyAnonymous", "RegionDenyIdentified", "RegionDenyTransacted", "SeeAVs", "GroupAVSounds", "AnyAVSounds"};

// Each unknown field name is reported once per process.
std::mutex& reported_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& reported_names() {
    // Allocated once and never deleted, so the set remains usable while other statics are being
    // destroyed at exit.
    static auto* names = new std::set<std::string>();
    return *names;
}

void report_unknown_fields(const Json& p) {
    if (!p.is_object()) return;
    // One lock covers the whole scan, because the set is shared by every circuit in the process
    // and is both measured and changed below.
    std::lock_guard lock(reported_mutex());
    for (const auto& [key, value] : p.items()) {
        bool known = false;
        for (std::string_view k : kKnownFields) known = known || k == key;
        if (known) continue;
        // The set is bounded by what a simulator can name; cap it all the same.
        if (reported_names().size() >= 1000) return;
        // `insert` reports true only for a name not yet in the set, which is what limits each name
        // to one log line.
        if (reported_names().insert(key).second && diaglog_enabled())
            diaglog_write(kCoreLogTag, "ParcelProperties: unknown ParcelData field '" + key +
                                           "' - this build cannot round-trip it, so a capability save would reset it");
    }
}

// The fields of one ParcelProperties, whichever road brought it.
struct ParcelFields {
    // These point into the message being parsed and own nothing, so the message must outlive this
    // struct. A null pointer means the block was absent; the readers below accept that and give
    // their empty or zero value.
    const Json* p = nullptr;  // ParcelData
    const Json* m = nullptr;  // MediaData
    const Json* l = nullptr;  // MediaLinkSharing
    const Json* x = nullptr;  // ParcelExtendedFlags
    bool udp = false;         // texts are Variable fields (base64)

    // Null covers a missing block, a block that is not an object and a missing field alike. A
    // field that is present but holds JSON null still comes back as a pointer.
    static const Json* get(const Json* inst, const char* field) {
        if (!inst || !inst->is_object()) return nullptr;
        auto it = inst->find(field);
        return it == inst->end() ? nullptr : &*it;
    }
    // The one reader that depends on the road: datagram texts have to be decoded, event-queue
    // texts are plain strings. Text that cannot be read becomes an empty string, so the record
    // keeps its shape.
    std::string text(const Json* inst, const char* field) const {
        const Json* v = get(inst, field);
        if (!v) return {};
        if (udp) return variable_text(v).value_or(std::string());
        return v->is_string() ? v->get<std::string>() : std::string();
    }
    static std::string id(const Json* inst, const char* field) {
        const Json* v = get(inst, field);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    static std::int64_t i64(const Json* inst, const char* field) { return json_as_i64(get(inst, field)); }
    // Accepts a number or its text form; anything else, including text that does not parse, counts
    // as 0.
    static double f64(const Json* inst, const char* field) {
        const Json* v = get(inst, field);
        if (!v) return 0.0;
        if (v->is_number()) return v->get<double>();
        if (v->is_string()) return parse_f64_text(v->get_ref<const std::string&>()).value_or(0.0);
        return 0.0;
    }
    static Vec3 vec(const Json* inst, const char* field) { return json_as_vector3(get(inst, field)); }
};

// Event-queue blocks are arrays of instances and only the first is used. An empty array counts as
// a missing block, and the result points into `body`.
const Json* first_member(const Json& body, const char* name) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(name);
    if (it == body.end() || !it->is_array() || it->empty()) return nullptr;
    return &(*it)[0];
}

// ParcelFlags: an integer's low 32 bits, or the first four bytes of a binary value, big-endian.
std::uint32_t flag_word(const Json* v) {
    if (!v) return 0;
    // Unsigned is tested first because the library's integer test is true for unsigned values too.
    // The cast keeps the low 32 bits.
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        return i >= 0 ? static_cast<std::uint32_t>(i) : 0;
    }
    if (v->is_array() && v->size() >= 4) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const Json& b = (*v)[i];
            const std::int64_t byte = b.is_number_integer() && b.get<std::int64_t>() >= 0 ? b.get<std::int64_t>() : 0;
            // The first byte lands highest: bytes 8, 0, 0, 64 give 0x08000040. The mask keeps an
            // oversized element from spilling into its neighbours.
            word |= static_cast<std::uint32_t>(byte & 0xFF) << (8 * (3 - i));
        }
        return word;
    }
    return 0;
}

double round_half_away(double v) { return std::round(v); }

Json vec_json(const Vec3& v) {
    return Json{{"x", finite_or_null(v[0])}, {"y", finite_or_null(v[1])}, {"z", finite_or_null(v[2])}};
}

// Casting an out-of-range double to an integer is undefined, so NaN becomes 0 and the extremes are
// clamped before the cast.
std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Whether the agent may edit the parcel. The fixed owner is refused before anything else. Land
// held by a person needs the agent to be that owner; group land needs bit 0x40000 in the agent's
// powers for the owning group, and a group with no entry in the table gives false.
bool can_edit(const CircuitState& state, const std::string& owner_id, bool group_owned) {
    if (owner_id.empty() || same_id(owner_id, kFixedOwnerId)) return false;
    if (!group_owned) return same_id(owner_id, state.agent_id);
    auto powers = table_lookup_by_name(state.groups.group_powers, ascii_lower(trim_ws(owner_id)));
    return powers && (*powers & 0x40000) != 0;
}

// Flattens the blocks into the one record shape both roads share. snapshot_from_record reads
// several of these keys back by name, so renaming one here without changing it there would
// silently leave the snapshot at its default.
Json build_record(const CircuitState& state, const ParcelFields& f) {
    const Json* p = f.p;
    const std::uint32_t flags = flag_word(ParcelFields::get(p, "ParcelFlags"));
    auto bit = [flags](std::uint32_t b) { return (flags & b) != 0; };
    const double bonus_raw = ParcelFields::f64(p, "ParcelPrimBonus");
    // A missing, zero, negative or NaN bonus counts as 1, leaving the limit unscaled.
    const double bonus = bonus_raw > 0 ? bonus_raw : 1.0;
    const std::int64_t max_prims = ParcelFields::i64(p, "MaxPrims");
    // A limit of 117 with a bonus of 1.5 gives 175.5, rounded to 176. If a small bonus rounds the
    // product down to 0, as 1 times 0.3 does, the unscaled limit is used instead.
    std::int64_t total = saturating_i64(round_half_away(static_cast<double>(max_prims) * bonus));
    if (total < 1) total = max_prims;
    // The counts come from the simulator and may be huge. Signed overflow is undefined, so the sum
    // is made in unsigned arithmetic, where it wraps.
    const auto wrap_add = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    };
    const std::int64_t owner_prims = ParcelFields::i64(p, "OwnerPrims"), group_prims = ParcelFields::i64(p, "GroupPrims"),
                       other_prims = ParcelFields::i64(p, "OtherPrims");
    const std::int64_t used =
        wrap_add(wrap_add(wrap_add(owner_prims, group_prims), other_prims), ParcelFields::i64(p, "SelectedPrims"));
    const Vec3 look = ParcelFields::vec(p, "UserLookAt");
    Json heading = 0.0;
    // A look vector with no horizontal part has no direction, so the heading stays 0. Otherwise it
    // is in degrees counter-clockwise from the x axis; adding 360 before the remainder removes
    // negatives: (0, -1) gives -90, then 270.
    if (look[0] != 0.0 || look[1] != 0.0) {
        const double h = round_half_away(std::fmod(std::atan2(look[1], look[0]) * 57.29577951308232 + 360.0, 360.0));
        heading = finite_or_null(h);
    }
    const Vec3 location = ParcelFields::vec(p, "UserLocation");
    // Whole-number copy for `landingPoint`; the unrounded position still goes out as
    // `userLocation`.
    const Vec3 landing{round_half_away(location[0]), round_half_away(location[1]), round_half_away(location[2])};
    const std::string owner_id = ParcelFields::id(p, "OwnerID");
    const std::string group_id = ParcelFields::id(p, "GroupID");
    const bool group_owned = json_truthy(ParcelFields::get(p, "IsGroupOwned"));
    const std::string snapshot_id = ParcelFields::id(p, "SnapshotID");
    // Null when the name is not cached, and the record then carries an empty `ownerName`. Once the
    // name is known the record's text differs, so the same parcel passes the duplicate check
    // again.
    const std::string* owner_name = cached_name(state, owner_id);

    Json r = Json::object();
    r["localId"] = ParcelFields::i64(p, "LocalID");
    r["name"] = f.text(p, "Name");
    r["desc"] = f.text(p, "Desc");
    r["area"] = ParcelFields::i64(p, "Area");
    r["primsUsed"] = used;
    r["primsTotal"] = total;
    r["parcelPrimBonus"] = finite_or_null(bonus);
    r["ownerPrims"] = owner_prims;
    r["groupPrims"] = group_prims;
    r["otherPrims"] = other_prims;
    r["simWideTotalPrims"] = ParcelFields::i64(p, "SimWideTotalPrims");
    r["simWideMaxPrims"] = ParcelFields::i64(p, "SimWideMaxPrims");
    r["ownerId"] = owner_id;
    r["ownerName"] = owner_name ? *owner_name : std::string();
    r["isGroupOwned"] = group_owned;
    r["groupId"] = group_id;
    r["groupName"] = stored_name_member(state, group_id);
    // The raw word goes out beside the booleans taken from it, and it is what the snapshot derives
    // its own flags from.
    r["parcelFlags"] = flags;
    // The list bit outranks the group bit: with both set (0x300) the result is 1, with only 0x100
    // it is 2, with neither 0. `useAccessGroup` and `useAccessList` report the two bits
    // separately.
    r["access"] = bit(0x200) ? 1 : bit(0x100) ? 2 : 0;
    r["pushRestricted"] = bit(0x200000);
    // True if either the everyone bit or the group bit is set; the next two keys tell which.
    // Scripts follow the same pattern.
    r["allowBuild"] = bit(0x40) || bit(0x4000000);
    r["allowBuildEveryone"] = bit(0x40);
    r["allowBuildGroup"] = bit(0x4000000);
    r["allowScripts"] = bit(0x2) || bit(0x2000000);
    r["allowScriptsEveryone"] = bit(0x2);
    r["allowScriptsGroup"] = bit(0x2000000);
    r["allowFly"] = bit(0x1);
    r["allowTerraform"] = bit(0x10);
    // Inverted: the bit being set makes this false.
    r["safeEnvironment"] = !bit(0x20);
    r["soundLocal"] = bit(0x8000);
    r["allowVoice"] = bit(0x20000000);
    r["showInSearch"] = bit(0x1000);
    r["sellPasses"] = bit(0x800);
    r["allowObjectEntryAll"] = bit(0x8000000);
    r["allowObjectEntryGroup"] = bit(0x10000000);
    r["allowDeedToGroup"] = bit(0x2000);
    r["denyAnonymous"] = bit(0x400000);
    r["denyAgeUnverified"] = bit(0x80000000u);
    r["useAccessGroup"] = bit(0x100);
    r["useAccessList"] = bit(0x200);
    r["forSale"] = bit(0x4);
    r["sellWithObjects"] = bit(0x10000);
    r["maturePublish"] = bit(0x40000);
    r["voiceUseEstate"] = bit(0x40000000);
    r["auctionId"] = ParcelFields::i64(p, "AuctionID");
    r["status"] = ParcelFields::i64(p, "Status");
    r["musicUrl"] = f.text(p, "MusicURL");
    r["mediaUrl"] = f.text(p, "MediaURL");
    r["mediaId"] = ParcelFields::id(p, "MediaID");
    r["mediaAutoScale"] = ParcelFields::i64(p, "MediaAutoScale");
    r["mediaType"] = f.text(f.m, "MediaType");
    r["mediaDesc"] = f.text(f.m, "MediaDesc");
    r["mediaWidth"] = ParcelFields::i64(f.m, "MediaWidth");
    r["mediaHeight"] = ParcelFields::i64(f.m, "MediaHeight");
    r["mediaLoop"] = ParcelFields::i64(f.m, "MediaLoop");
    r["mediaCurrentUrl"] = f.text(f.l, "MediaCurrentURL");
    r["mediaAllowNavigate"] = json_truthy(ParcelFields::get(f.l, "MediaAllowNavigate"));
    r["mediaPreventCameraZoom"] = json_truthy(ParcelFields::get(f.l, "MediaPreventCameraZoom"));
    r["mediaUrlTimeout"] = finite_or_null(ParcelFields::f64(f.l, "MediaURLTimeout"));
    r["seeAvs"] = json_flag_or_true(ParcelFields::get(p, "SeeAVs"));
    r["anyAvSounds"] = json_flag_or_true(ParcelFields::get(p, "AnyAVSounds"));
    r["groupAvSounds"] = json_flag_or_true(ParcelFields::get(p, "GroupAVSounds"));
    r["obscureMoap"] = ParcelFields::i64(f.x, "Flags") != 0;
    // Depends on the session holding the capability, not on the parcel; `canEdit` below answers
    // for the agent's rights.
    r["canEditCapFields"] = state.caps.contains("ParcelPropertiesUpdate");
    r["salePrice"] = ParcelFields::i64(p, "SalePrice");
    r["passPrice"] = ParcelFields::i64(p, "PassPrice");
    r["passHours"] = finite_or_null(ParcelFields::f64(p, "PassHours"));
    r["category"] = ParcelFields::i64(p, "Category");
    r["authBuyerId"] = ParcelFields::id(p, "AuthBuyerID");
    r["snapshotId"] = snapshot_id;
    r["snapshotUrl"] = snapshot_url(snapshot_id);
    r["landingPoint"] = vec_json(landing);
    r["landingHeading"] = heading;
    r["userLocation"] = vec_json(location);
    r["userLookAt"] = vec_json(look);
    r["landingType"] = ParcelFields::i64(p, "LandingType");
    r["claimDate"] = ParcelFields::i64(p, "ClaimDate");
    r["otherCleanTime"] = ParcelFields::i64(p, "OtherCleanTime");
    r["regionId"] = state.region_id;
    r["canEdit"] = can_edit(state, owner_id, group_owned);
    // Part of the fingerprinted text, so the same parcel arriving over the other road does not
    // count as a duplicate.
    r["source"] = f.udp ? "udp" : "eq";
    r["stub"] = false;
    return r;
}

// Steps shared by both roads once the blocks are found.
std::optional<Effect> accept_and_build(CircuitState& state, const ParcelFields& f) {
    // Tested before the sequence check, so a refused request cannot advance the stored sequence
    // number.
    if (ParcelFields::i64(f.p, "RequestResult") == -1) return std::nullopt;
    ParcelBounds bounds{true, ParcelFields::vec(f.p, "AABBMin"), ParcelFields::vec(f.p, "AABBMax")};
    // Everything that changes the snapshot or the fingerprint comes after this gate, so a stale
    // record leaves both as they were.
    if (!accept_parcel_update(state, ParcelFields::i64(f.p, "SequenceID"), bounds)) return std::nullopt;
    if (!f.udp && f.p) report_unknown_fields(*f.p);
    return parcel_json(state, build_record(state, f));
}

// Setting the low bit keeps the result from ever being 0, the initial value of
// `parcel_payload_hash`, so the first record is never taken for a repeat. The value serves only
// for comparison within this process.
std::uint64_t fingerprint(const Json& record) { return std::hash<std::string>{}(record.dump()) | 1; }

std::string text_or_empty(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

// Empty unless the trimmed id is a well-formed, non-nil UUID and the grid names an image service.
// The id is lowercased in the path, so one picture has one address whatever the case it arrived
// in.
std::string snapshot_url(std::string_view snapshot_id) {
    const std::string_view id = trim_ws(snapshot_id);
    if (!is_uuid_text(id) || is_nil_id_text(id)) return {};
    const std::string service = grid_image_service();
    if (service.empty()) return {};  // the grid has no picture service: none is asked elsewhere
    return service + "/app/image/" + ascii_lower(id) + "/256";
}

// Tells a current record from a stale one in two ways. A positive sequence number must exceed the
// highest accepted so far: after 7, 8 passes while 7 and 6 are dropped. A record without one is
// judged by whether the agent stands in or near the parcel's box.
bool accept_parcel_update(CircuitState& state, std::int64_t sequence_id, const ParcelBounds& bounds) {
    auto& land = state.land;
    if (sequence_id > 0) {
        if (sequence_id > land.parcel_push_seq) {
            land.parcel_push_seq = sequence_id;
            return true;
        }
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "parcel: dropped out-of-order push (seq " + std::to_string(sequence_id) +
                                           " <= " + std::to_string(land.parcel_push_seq) + ")");
        return false;
    }
    // With no known position or no box there is nothing to compare, so the record is let through.
    if (!state.position || !bounds.present) return true;
    // A box of all zeros is treated as not given; tested as a real box it would reject an agent
    // standing anywhere but near the origin.
    bool zero = true;
    for (int i = 0; i < 3; ++i) zero = zero && bounds.min[i] == 0.0 && bounds.max[i] == 0.0;
    if (zero) return true;
    const double x = state.position->x, y = state.position->y;
    // The box is widened by 16 on each side, so one spanning 64 to 128 accepts 48 through 144.
    // Height is left out of the test.
    if (bounds.min[0] - 16 <= x && x <= bounds.max[0] + 16 && bounds.min[1] - 16 <= y && y <= bounds.max[1] + 16)
        return true;
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "parcel: dropped stale reply (we stand at " + whole_number_text(x) + "," + whole_number_text(y) +
                                       ", parcel spans " + whole_number_text(bounds.min[0]) + "," + whole_number_text(bounds.min[1]) + "-" +
                                       whole_number_text(bounds.max[0]) + "," + whole_number_text(bounds.max[1]) + ")");
    return false;
}

// Reads the finished record rather than the message, so the snapshot agrees with what is emitted.
// A key that is missing or of the wrong type leaves the member at its default.
ParcelSnapshot snapshot_from_record(const Json& record) {
    ParcelSnapshot s;
    if (!record.is_object()) return s;
    s.region_id = text_or_empty(record, "regionId");
    s.auth_buyer_id = text_or_empty(record, "authBuyerId");
    s.group_id = text_or_empty(record, "groupId");
    s.owner_id = text_or_empty(record, "ownerId");
    s.local_id = parcel_int(parcel_key(record, "localId"));
    s.sale_price = parcel_int(parcel_key(record, "salePrice"));
    s.area = parcel_int(parcel_key(record, "area"));
    s.pass_price = parcel_int(parcel_key(record, "passPrice"));
    if (auto it = record.find("passHours"); it != record.end() && it->is_number()) s.pass_hours = it->get<double>();
    if (auto it = record.find("parcelFlags"); it != record.end() && it->is_number_unsigned())
        s.parcel_flags = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    // Taken from the flag word, not from the record's `forSale` and `sellPasses` keys, so these
    // cannot disagree with `parcel_flags`.
    s.for_sale = (s.parcel_flags & 0x4) != 0;
    s.sells_passes = (s.parcel_flags & 0x800) != 0;
    if (auto it = record.find("isGroupOwned"); it != record.end() && it->is_boolean()) s.is_group_owned = it->get<bool>();
    return s;
}

std::optional<Effect> parcel_json(CircuitState& state, Json record) {
    // Replaced before the duplicate check, so the snapshot is current even when no event follows.
    state.land.parcel = snapshot_from_record(record);
    const std::uint64_t hash = fingerprint(record);
    // Only the last emitted record is remembered: A, A, B, A sends A, B and A again.
    if (hash == state.land.parcel_payload_hash) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "parcel: identical payload suppressed");
        return std::nullopt;
    }
    state.land.parcel_payload_hash = hash;
    // The record is moved away here, so the snapshot and the fingerprint have to be taken first.
    return Effect::emit("parcel", std::move(record));
}

std::optional<Effect> parse_parcel_properties(CircuitState& state, const Json& body) {
    ParcelFields f;
    f.p = first_member(body, "ParcelData");
    // The event-queue road gives up without ParcelData; the other blocks are optional and stay
    // null when absent.
    if (!f.p) return std::nullopt;
    f.m = first_member(body, "MediaData");
    f.l = first_member(body, "MediaLinkSharing");
    f.x = first_member(body, "ParcelExtendedFlags");
    return accept_and_build(state, f);
}

std::optional<Effect> parse_parcel_properties_udp(CircuitState& state, const Json& message) {
    // Static because `f.p` may point at it. Reading fields from it gives the same defaults as
    // reading from an absent block.
    static const Json empty = Json::object();
    ParcelFields f;
    f.udp = true;
    const Json* p = first_block(message, "ParcelData");
    f.p = p ? p : &empty;
    f.m = first_block(message, "MediaData");
    f.l = first_block(message, "MediaLinkSharing");
    f.x = first_block(message, "ParcelExtendedFlags");
    return accept_and_build(state, f);
}

// Used by both roads. The event goes out even with no rows, so an empty owner list is reported
// too. Building the rows is what fills `ids`, so the loop must run before the test on it.
void parcel_object_owners_effects(const Json& data_instances, Effects& out) {
    std::vector<std::string> ids;
    Json owners = Json::array();
    for (Json& row : parcel_owner_row(data_instances, ids)) owners.push_back(std::move(row));
    out.push_back(Effect::emit("parcel-object-owners", Json{{"owners", std::move(owners)}}));
    if (!ids.empty()) out.push_back(Effect::ResolveNames{std::move(ids)});
}

}  // namespace zoph
