/*
 * Turns decoded profile replies from the simulator into front-end events: each arm reads the first
 * instance of a block, builds one JSON payload and appends it to the caller's effects, so nothing
 * is sent from here. The arms share small readers that tolerate absent fields, and the two detail
 * arms share the split of a global position into region cell and local offset. Two arms also
 * depend on session state: a properties reply must match a remembered request, and a notes reply
 * is dropped when the capability has already delivered the notes. The other arms convert whatever
 * arrives.
 */
#include "bridge/names/profile_arms.hpp"

#include <cmath>
#include <limits>

#include "bridge/circuit/circuit.hpp"
#include "bridge/reply_rows.hpp"
#include "bridge/dispatch/texts.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// Single-bit masks tested against the Flags word of a properties reply; a word of 21 (1 + 4 + 16)
// means publishable, identified and online, but not transacted.
constexpr std::uint64_t kFlagAllowPublish = 1;
constexpr std::uint64_t kFlagIdentified = 4;
constexpr std::uint64_t kFlagTransacted = 8;
constexpr std::uint64_t kFlagOnline = 16;

// Truncation with saturation; NaN gives 0.
std::int64_t saturate_i64(double v) {
    // NaN has to go first: it fails both range comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(v)) return 0;
    // The bound is 2^63, written as a double because the largest int64 has no exact double form.
    // The test includes equality since 2^63 itself no longer fits, while -2^63 does fit and so
    // passes the strict comparison below.
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The fallback also covers a field of another type: a numeric 1 is not read as true.
bool bool_or(const Json& instance, std::string_view field, bool fallback) {
    if (!instance.is_object()) return fallback;
    auto f = instance.find(field);
    return f != instance.end() && f->is_boolean() ? f->get<bool>() : fallback;
}

// Drains the reader into an array, moving each row out; a message without instances gives an empty
// array, not null.
Json rows_of(RowReader reader) {
    Json rows = Json::array();
    for (Json& row : reader) rows.push_back(std::move(row));
    return rows;
}

// The pointer refers into the message, so it is good only while that message lives unchanged. An
// absent field gives null, which the callers pass straight on to the json_as_ converters.
const Json* field_ptr(const Json& instance, std::string_view field) {
    if (!instance.is_object()) return nullptr;
    auto f = instance.find(field);
    return f == instance.end() ? nullptr : &*f;
}

}  // namespace

// Expects an object payload and adds its keys to it, replacing any of the same name. The factor
// 0.00390625 is 1/256, the region edge in metres: gx = 256100.25 gives gridX 1000 and x 100. Using
// floor instead of truncation keeps the offset non-negative below zero, so gx = -10 lands in cell
// -1 at x 246.
void add_global_position(Json& payload, const Json* pos_global) {
    const auto [gx, gy, gz] = json_as_vector3(pos_global);
    const double cell_x = std::floor(gx * 0.00390625);
    const double cell_y = std::floor(gy * 0.00390625);
    payload["posGlobal"] = {{"x", finite_or_null(gx)}, {"y", finite_or_null(gy)}, {"z", finite_or_null(gz)}};
    payload["globalX"] = finite_or_null(gx);
    payload["globalY"] = finite_or_null(gy);
    payload["gridX"] = saturate_i64(cell_x);
    payload["gridY"] = saturate_i64(cell_y);
    // Rounding happens after the cell is chosen, so an offset can come out as 256: gx = 255.7
    // stays in cell 0 with x 256.
    payload["x"] = saturate_i64(std::round(gx - cell_x * 256.0));
    payload["y"] = saturate_i64(std::round(gy - cell_y * 256.0));
    payload["z"] = saturate_i64(std::round(gz));
}

// The checks run before the request is looked up, so a reply addressed to another agent or without
// an avatar id never touches the table of asked avatars. The lookup key goes through id_as_sent,
// the same conversion note_properties_request applies when it stores the id; the two must stay the
// same or replies stop matching.
void arm_avatar_properties_reply(CircuitState& state, const Json& message, Effects& out) {
    const Json& agent = first_instance(message, "AgentData");
    if (!for_own_agent(field_ptr(agent, "AgentID"), state.agent_id, "AvatarPropertiesReply")) return;
    const std::string avatar = string_field(agent, "AvatarID");
    if (avatar.empty()) return;
    if (!state.names.properties_requests.take(id_as_sent(avatar), state.dispatch_ms))
        return note_unasked_reply("AvatarPropertiesReply");
    const Json& p = first_instance(message, "PropertiesData");
    const auto flags = static_cast<std::uint32_t>(json_as_i64(field_ptr(p, "Flags")));
    Json flag_object{{"raw", flags},
                     {"allowPublish", (flags & kFlagAllowPublish) != 0},
                     {"identified", (flags & kFlagIdentified) != 0},
                     {"transacted", (flags & kFlagTransacted) != 0}};
    Json payload{{"avatarId", avatar},
                 {"imageId", string_field(p, "ImageID")},
                 {"flImageId", string_field(p, "FLImageID")},
                 {"partnerId", string_field(p, "PartnerID")},
                 {"about", field_text(p, "AboutText")},
                 {"flAbout", field_text(p, "FLAboutText")},
                 {"bornOn", field_text(p, "BornOn")},
                 {"profileUrl", field_text(p, "ProfileURL")},
                 {"charterMember", field_text(p, "CharterMember")},
                 {"source", "udp"}};
    // The online key is added only when the bit is set, both in the flags object and at the top
    // level. A clear bit leaves it out, so the page sees "not stated" rather than false.
    if (flags & kFlagOnline) {
        flag_object["online"] = true;
        payload["online"] = true;
    }
    payload["flags"] = std::move(flag_object);
    out.push_back(Effect::emit("avatar-profile", std::move(payload)));
}

void arm_avatar_interests_reply(CircuitState&, const Json& message, Effects& out) {
    const Json& p = first_instance(message, "PropertiesData");
    // Each mask goes out twice, as the raw number and as the names of its bits, so bits without a
    // name are still visible to the page.
    const std::int64_t want = json_as_i64(field_ptr(p, "WantToMask"));
    const std::int64_t skills = json_as_i64(field_ptr(p, "SkillsMask"));
    out.push_back(Effect::emit("avatar-interests",
                               Json{{"avatarId", string_field(first_instance(message, "AgentData"), "AvatarID")},
                                    {"wantToMask", want},
                                    {"wantTo", mask_names(want, want_to_names())},
                                    {"wantToText", field_text(p, "WantToText")},
                                    {"skillsMask", skills},
                                    {"skills", mask_names(skills, skills_names())},
                                    {"skillsText", field_text(p, "SkillsText")},
                                    {"languagesText", field_text(p, "LanguagesText")}}));
}

void arm_avatar_groups_reply(CircuitState&, const Json& message, Effects& out) {
    // ListInProfile sits in a block of its own, apart from the groups, so one value is applied to
    // every row; without it the groups count as listed.
    const bool list_in_profile = bool_or(first_instance(message, "NewGroupData"), "ListInProfile", true);
    out.push_back(Effect::emit(
        "avatar-groups",
        Json{{"avatarId", string_field(first_instance(message, "AgentData"), "AvatarID")},
             {"groups", rows_of(avatar_group_row(block_instances(message, "GroupData"), list_in_profile))}}));
}

// The resident is read from TargetID here and in the classifieds arm, whereas the groups and
// interests arms read AvatarID.
void arm_avatar_picks_reply(CircuitState&, const Json& message, Effects& out) {
    out.push_back(Effect::emit("avatar-picks",
                               Json{{"avatarId", string_field(first_instance(message, "AgentData"), "TargetID")},
                                    {"picks", rows_of(pick_row(block_instances(message, "Data")))}}));
}

void arm_avatar_classified_reply(CircuitState&, const Json& message, Effects& out) {
    out.push_back(Effect::emit("avatar-classifieds",
                               Json{{"avatarId", string_field(first_instance(message, "AgentData"), "TargetID")},
                                    {"classifieds", rows_of(classified_row(block_instances(message, "Data")))}}));
}

void arm_avatar_notes_reply(CircuitState& state, const Json& message, Effects& out) {
    const Json& data = first_instance(message, "Data");
    const std::string target = string_field(data, "TargetID");
    // The erase is both test and consumption: one mark swallows one legacy reply, and a later
    // reply for the same resident is emitted again. The id is lower-cased because
    // mark_notes_from_cap stores it that way.
    if (state.names.notes_from_cap.erase(ascii_lower(target)) > 0) {
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "notes: cap already answered for " + target + " - ignoring legacy reply");
        return;
    }
    out.push_back(Effect::emit("avatar-notes", Json{{"targetId", target}, {"notes", field_text(data, "Notes")}}));
}

// The description and the region name are each sent under two keys (desc and description, simName
// and location). A reply lacking the booleans is shown as an enabled pick that is not a top pick.
void arm_pick_info_reply(CircuitState&, const Json& message, Effects& out) {
    const Json& d = first_instance(message, "Data");
    const std::string sim = field_text(d, "SimName");
    const std::string desc = field_text(d, "Desc");
    Json payload{{"pickId", string_field(d, "PickID")},
                 {"creatorId", string_field(d, "CreatorID")},
                 {"topPick", bool_or(d, "TopPick", false)},
                 {"parcelId", string_field(d, "ParcelID")},
                 {"name", field_text(d, "Name")},
                 {"desc", desc},
                 {"description", desc},
                 {"snapshotId", string_field(d, "SnapshotID")},
                 {"simName", sim},
                 {"location", sim},
                 {"enabled", bool_or(d, "Enabled", true)}};
    add_global_position(payload, field_ptr(d, "PosGlobal"));
    // Logging has to stay ahead of the emit below, which moves the payload away while these lines
    // still read ids from it.
    if (diaglog_enabled()) {
        const auto [gx, gy, gz] = json_as_vector3(field_ptr(d, "PosGlobal"));
        // Very large coordinates can print hundreds of digits with %.0f; snprintf cuts the text to
        // the buffer, which affects the log line only.
        char pos[96];
        std::snprintf(pos, sizeof pos, "(%.0f,%.0f,%.0f)", gx, gy, gz);
        diaglog_write(kCoreLogTag, "PickInfoReply: pick=" + payload["pickId"].get<std::string>() + " sim='" + sim +
                                       "' posGlobal=" + pos + " parcel=" + payload["parcelId"].get<std::string>());
    }
    out.push_back(Effect::emit("pick-info", std::move(payload)));
}

// Unlike a pick, whose location is the region name, a classified reports its parcel name as
// location and keeps simName separate.
void arm_classified_info_reply(CircuitState&, const Json& message, Effects& out) {
    const Json& d = first_instance(message, "Data");
    const std::string desc = field_text(d, "Desc");
    const std::string parcel_name = field_text(d, "ParcelName");
    Json payload{{"classifiedId", string_field(d, "ClassifiedID")},
                 {"creatorId", string_field(d, "CreatorID")},
                 {"name", field_text(d, "Name")},
                 {"desc", desc},
                 {"description", desc},
                 {"category", json_as_i64(field_ptr(d, "Category"))},
                 {"parcelId", string_field(d, "ParcelID")},
                 {"snapshotId", string_field(d, "SnapshotID")},
                 {"simName", field_text(d, "SimName")},
                 {"parcelName", parcel_name},
                 {"location", parcel_name},
                 {"priceForListing", json_as_i64(field_ptr(d, "PriceForListing"))}};
    add_global_position(payload, field_ptr(d, "PosGlobal"));
    out.push_back(Effect::emit("classified-info", std::move(payload)));
}

}  // namespace zoph
