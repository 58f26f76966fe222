// The avatar room's simulator-message arms: arrival in a region, the coarse locations of everyone
// in it (with the radar), sit confirmations and the animations avatars play. The dispatcher's
// frame joins this list.
#include <algorithm>
#include <cmath>

#include "bridge/avatar/avatar.hpp"
#include "bridge/avatar/radar.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/arm.hpp"
#include "bridge/dispatch/notices.hpp"
#include "bridge/names/names.hpp"
#include "bridge/session/session_arms.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace {

// A fix farther than this from the stored position, measured flat, is held back until a second one
// confirms it; a distance of exactly 100 is still taken at once.
constexpr double kFarFixLimit = 100.0;
constexpr double kFarFixConfirm = 8.0;
// The comparison is with the last stored position, which smaller moves leave untouched, so a slow
// drift is still reported once it adds up to more than this on one axis.
constexpr double kPositionEpsilon = 0.25;

// JSON has no NaN or infinity, hence the finite_or_null around each coordinate.
Json position_json(const Vec3d& p) {
    return Json{{"x", finite_or_null(p.x)}, {"y", finite_or_null(p.y)}, {"z", finite_or_null(p.z)}};
}

// Reads the position out of the state, so callers store the new one first; the zero vector only
// stands in when none is stored.
Effect position_event(const CircuitState& state, std::string_view source) {
    return Effect::emit("position", Json{{"position", position_json(state.position.value_or(Vec3d{}))},
                                         {"region", region_record_json(state)},
                                         {"source", source}});
}

// Message blocks are arrays of instances, so even this single instance is wrapped in an array.
Json agent_data(const CircuitState& state) {
    return Json::array({{{"AgentID", state.agent_id}, {"SessionID", state.session_id}}});
}

// The own avatar's coarse fix of this message, with the height filled in from the stored
// position when the grid does not know it; none when the message gives none.
std::optional<Vec3d> own_fix(const CircuitState& state, const BlockView& locations, const MessageView& message) {
    // "You" is the own avatar's index into the Location block; a negative one means the message
    // does not list it.
    const std::int64_t you = int_field(message.block("Index").first(), "You");
    if (you < 0) return std::nullopt;
    auto fix = decode_coarse_location(locations, static_cast<std::uint64_t>(you));
    if (!fix) return std::nullopt;
    Vec3d at{fix->x, fix->y, fix->z};
    if (fix->unknown_z) {
        // Without a stored height the whole fix is dropped, x and y included, rather than stored
        // with a made-up z.
        if (!state.position) return std::nullopt;
        at.z = state.position->z;
    }
    return at;
}

// Takes or rejects the own fix (a single wild jump is not believed until a second fix confirms it).
void apply_own_fix(CircuitState& state, const Vec3d& fix, Effects& out) {
    // A fix at exactly (0, 0) counts as no fix. It also drops a held jump, so the confirming fix
    // must directly follow the one it confirms.
    if (fix.x == 0 && fix.y == 0) {
        state.position_jump.reset();
        return;
    }
    if (state.position) {
        // With (20, 20) stored, a fix at (200, 20) is 180 away and is only held. If the next one
        // is (203, 24), it is 5 from the held fix and is accepted; if it is (60, 20), it is 40
        // from the stored position, so the held jump is forgotten and the normal path applies.
        const double d = std::hypot(fix.x - state.position->x, fix.y - state.position->y);
        if (d > kFarFixLimit) {
            if (state.position_jump &&
                std::hypot(fix.x - state.position_jump->first, fix.y - state.position_jump->second) < kFarFixConfirm) {
                state.position_jump.reset();
            } else {
                // A far fix that confirms nothing replaces the held one, so the next fix is
                // compared with the newest candidate.
                state.position_jump = std::make_pair(fix.x, fix.y);
                return;
            }
        } else {
            state.position_jump.reset();
        }
    } else {
        state.position_jump.reset();
    }
    const bool changed = !state.position || std::abs(fix.x - state.position->x) > kPositionEpsilon ||
                         std::abs(fix.y - state.position->y) > kPositionEpsilon ||
                         std::abs(fix.z - state.position->z) > kPositionEpsilon;
    if (!changed) return;
    state.position = fix;
    out.push_back(position_event(state, "coarse"));
}

// Arrival in a region: stores position and grid place, then queues the follow-up work in order.
// The position is taken as given, without the far-jump test of the coarse fixes, because an
// arrival may put the avatar anywhere.
void arm_agent_movement_complete(CircuitState& state, const Json& message, Effects& out) {
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "AgentMovementComplete",
                          field_value(message, "AgentData", "SessionID"), state.session_id))
        return;
    const auto p = json_as_vector3(field_value(message, "Data", "Position"));
    state.position = Vec3d{p[0], p[1], p[2]};
    const Json* handle = field_value(message, "Data", "RegionHandle");
    // The handle may come as text or as an unsigned number; anything else becomes empty text. The
    // stored grid place changes only when the text parses.
    std::string handle_text = handle && handle->is_string() ? handle->get<std::string>()
                              : handle && handle->is_number_unsigned() ? std::to_string(handle->get<std::uint64_t>())
                                                                      : std::string();
    if (auto grid = parse_region_handle(handle_text)) state.region_grid = *grid;
    out.push_back(position_event(state, "movement"));
    out.push_back(Effect::EnableInterestList{});
    push_optional_effect(out, take_seated_effect(state));
    // The numbers are delays in milliseconds. The outfit task gets the longer one because it
    // compares the attachments the region has shown so far with the outfit, and too early a count
    // would come out low.
    out.push_back(Effect::StandUp{2000});
    out.push_back(Effect::ReattachOutfit{8000});
    // The requests below have to name the agent; without an id the state changes and effects above
    // still stand.
    if (state.agent_id.empty()) return;
    out.push_back(Effect::send("MoneyBalanceRequest",
                               Json{{"AgentData", agent_data(state)},
                                    {"MoneyData", Json::array({{{"TransactionID", kNilId}}})}}));
    // Asks for the parcel under the avatar through the 4 m square that holds it. For x = 130.7,
    // 130.7 * 0.25 is 32.675, floored to 32, so west is 128 and east 132.
    const double west = std::floor(p[0] * 0.25) * 4.0, south = std::floor(p[1] * 0.25) * 4.0;
    out.push_back(Effect::send("ParcelPropertiesRequest",
                               Json{{"AgentData", agent_data(state)},
                                    {"ParcelData", Json::array({{{"SequenceID", -50000},
                                                                 {"West", finite_or_null(west)},
                                                                 {"South", finite_or_null(south)},
                                                                 {"East", finite_or_null(west + 4.0)},
                                                                 {"North", finite_or_null(south + 4.0)},
                                                                 {"SnapSelection", true}}})}}));
    out.push_back(Effect::send("AgentDataUpdateRequest", Json{{"AgentData", agent_data(state)}}));
}

// Applies the own fix first, because the heights and distances of the other avatars depend on it,
// then builds one row per other avatar, runs the radar over the rows, sends them to the page and
// asks for missing names.
void arm_coarse_location_update(CircuitState& state, const MessageView& message, Effects& out) {
    const BlockView locations = message.block("Location");
    const BlockView agents = message.block("AgentData");
    const std::int64_t you = int_field(message.block("Index").first(), "You");

    // Distances are measured from this message's own fix, even while apply_own_fix holds that fix
    // back as a jump; with no fix they are measured from the region's centre.
    Vec3d origin{128.0, 128.0, 25.0};
    if (auto fix = own_fix(state, locations, message)) {
        origin = *fix;
        apply_own_fix(state, *fix, out);
    }

    // Each update lists every avatar of the region: the positions of those it leaves out are gone.
    state.avatar.avatar_positions.clear();
    Json rows = Json::array();
    std::vector<std::pair<double, std::string>> unnamed;  // (distance, id)
    for (std::size_t i = 0; i < agents.size(); ++i) {
        // The own avatar is skipped by index here and again by id below, so it stays out of the
        // list even when "You" does not point at it.
        if (static_cast<std::int64_t>(i) == you) continue;
        if (!agents[i].has("AgentID")) continue;
        const std::string id = string_field(agents[i], "AgentID");
        if (same_id(id, state.agent_id) || same_id(id, kNilId)) continue;
        // Entry i of AgentData belongs to entry i of Location. An avatar without a location still
        // gets a row, at 0, 0 with its height unknown.
        const CoarseLocation at = decode_coarse_location(locations, i).value_or(CoarseLocation{0, 0, 0, true});
        // Only the recorded position gets this substitute height; the row sent to the page keeps
        // the decoded z and flags it with unknownZ.
        const double height = at.unknown_z ? (state.position ? state.position->z : 25.0) : at.z;
        record_avatar_position(state, id, {static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(height)});
        // An unknown height decodes to 0 or 1020, which would distort the range, so such avatars
        // are measured flat: 30 m east and 40 m north gives 50.
        const double distance = at.unknown_z ? std::hypot(at.x - origin.x, at.y - origin.y)
                                             : std::sqrt((at.x - origin.x) * (at.x - origin.x) +
                                                         (at.y - origin.y) * (at.y - origin.y) +
                                                         (at.z - origin.z) * (at.z - origin.z));
        const std::string* name = cached_name(state, id);
        // A distance that is not finite sorts last as 1e300; a NaN would break the ordering
        // std::partial_sort relies on.
        if (!name) unnamed.emplace_back(std::isfinite(distance) ? distance : 1e300, id);
        rows.push_back(Json{{"id", id},
                            {"name", name ? *name : std::string()},
                            {"pos", {{"x", finite_or_null(at.x)}, {"y", finite_or_null(at.y)}, {"z", finite_or_null(at.z)}}},
                            {"range", rounded_or_null(distance)},
                            {"unknownZ", at.unknown_z},
                            {"age", "?"},
                            {"status", ""},
                            {"region", state.region_name}});
    }
    const RadarAlerts& prefs = RADAR_ALERTS;
    // Has to run before the rows are moved into the event below. Its chat lines are kept aside and
    // appended last, after the row update and the name request.
    Effects lines = update_radar(state, rows, prefs.enabled.load(std::memory_order_relaxed),
                                 static_cast<double>(prefs.range.load(std::memory_order_relaxed)));
    out.push_back(Effect::emit("radar-update", std::move(rows)));
    // The radar lists the nearest first: those are named first, within the budget of the second.
    const std::uint64_t second = state.dispatch_ms / 1000;
    // The count belongs to one whole second of dispatch time and starts again at 0 when that
    // second changes, so several updates within a second share one budget.
    if (second != state.avatar.radar_names_second) {
        state.avatar.radar_names_second = second;
        state.avatar.radar_names_asked = 0;
    }
    // The inner minimum keeps the unsigned subtraction from wrapping below zero. With 20 names
    // already asked this second, 12 remain.
    const std::size_t budget = kRadarNamesPerSecond - std::min(kRadarNamesPerSecond, state.avatar.radar_names_asked);
    if (unnamed.size() > budget) {
        // Pairs compare by distance first, then id, so the nearest move to the front and the rest
        // is cut off. Those cut are not lost: the list is rebuilt with every update, and ids still
        // without a cached name turn up again. A budget of 0 empties the list and no request goes
        // out.
        std::partial_sort(unnamed.begin(), unnamed.begin() + static_cast<std::ptrdiff_t>(budget), unnamed.end());
        unnamed.resize(budget);
    }
    if (!unnamed.empty()) {
        state.avatar.radar_names_asked += unnamed.size();
        std::vector<std::string> ids;
        for (auto& [_, id] : unnamed) ids.push_back(std::move(id));
        out.push_back(Effect::ResolveNames{std::move(ids)});
    }
    append_effects(out, std::move(lines));
}

// The simulator's confirmation of a sit: records the seat, answers with AgentSit and tells the
// page. Clearing the pending flag is what keeps the sit watchdog from reporting a failure later.
void arm_avatar_sit_response(CircuitState& state, const Json& message, Effects& out) {
    const Json* id = field_value(message, "SitObject", "ID");
    std::string object_id = id && id->is_string() ? id->get<std::string>() : std::string();
    state.seated = true;
    state.sit_pending = false;
    // Copied rather than moved, since the page event below still needs the id.
    state.sit_object = object_id;
    out.push_back(Effect::send("AgentSit", Json{{"AgentData", agent_data(state)}}));
    out.push_back(Effect::emit("sit-state", sit_state_payload_json({true, std::move(object_id), std::nullopt})));
}

constexpr std::string_view AWAY_ANIMATION_ID = "fd037134-85d4-f241-72c6-4f42164fedee";

// Every avatar's animations go to the page ("avatar-animation", lower-cased, with whether one is
// the away animation); when the own avatar plays one that leaves it stuck in a pose, the
// finish-animation task runs a second later.
void arm_avatar_animation(CircuitState& state, const MessageView& message, Effects& out) {
    const InstanceView sender = message.block("Sender").first();
    if (!sender.has("ID")) return;
    const std::string sender_id = string_field(sender, "ID");
    const BlockView list = message.block("AnimationList");
    Json animations = Json::array();
    bool away = false;
    for (InstanceView inst : list) {
        if (!inst.has("AnimID")) continue;
        std::string text = string_field(inst, "AnimID");
        // The comparison is case-sensitive, against a lower-case constant.
        if (text == AWAY_ANIMATION_ID) away = true;
        animations.push_back(std::move(text));
    }
    out.push_back(Effect::emit("avatar-animation", Json{{"avatarId", sender_id}, {"animations", std::move(animations)}, {"away", away}}));
    if (same_id(sender_id, state.agent_id) && has_stand_up_trigger(list)) out.push_back(Effect::StandUp{1000});
}

// An entry carries its handler in the second place when it takes the message as Json, and in the
// third, after a nullptr, when it takes a MessageView.
constexpr ArmEntry kArms[] = {
    {"AgentMovementComplete", arm_agent_movement_complete},
    {"CoarseLocationUpdate", nullptr, arm_coarse_location_update},
    {"AvatarSitResponse", arm_avatar_sit_response},
    {"AvatarAnimation", nullptr, arm_avatar_animation},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const ArmEntry> avatar_arms() { return kArms; }

}  // namespace zoph
