// Arms of the names that simulators report and of the agent's own data.
#include "bridge/circuit/circuit.hpp"
#include "bridge/names/names.hpp"
#include "bridge/names/names_arms.hpp"
#include "bridge/names/profile_arms.hpp"
#include "bridge/dispatch/notices.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

// Takes in the answers to UUIDNameRequest, including those that resolve_display_names sends as its
// fallback. Each name goes through the cache, and only new or changed ones are collected for the
// page.
void arm_uuid_name_reply(CircuitState& state, const Json& message, Effects& out) {
    Json names = Json::array();
    for (const Json& inst : block_instances(message, "UUIDNameBlock")) {
        std::string id = string_field(inst, "ID");
        std::string name = full_name(field_text(inst, "FirstName"), field_text(inst, "LastName"));
        if (cache_name(state, id, name)) names.push_back({{"id", id}, {"name", name}});
    }
    if (!names.empty()) out.push_back(Effect::emit("names-updated", Json{{"names", std::move(names)}}));
    // Runs even when no name changed, because a notice may be waiting for a name that was cached
    // some other way. The lines are added after names-updated, so the page learns the names first.
    append_effects(out, take_ready_radar_notices(state, RADAR_ALERTS.enabled.load(std::memory_order_relaxed)));
}

// Group names are not cached, so a repeated reply is announced again in full. Rows with a nil id
// or a blank name are left out, and a reply with no usable row emits nothing.
void arm_uuid_group_name_reply(CircuitState&, const Json& message, Effects& out) {
    Json groups = Json::array();
    for (const Json& inst : block_instances(message, "UUIDNameBlock")) {
        std::string id = string_field(inst, "ID");
        std::string name(trim_ws(field_text(inst, "GroupName")));
        if (is_nil_id_text(id) || name.empty()) continue;
        groups.push_back({{"id", id}, {"name", name}});
    }
    if (!groups.empty()) out.push_back(Effect::emit("group-names", Json{{"groups", std::move(groups)}}));
}

void arm_agent_data_update(CircuitState& state, const Json& message, Effects& out) {
    const Json& data = first_instance(message, "AgentData");
    // Data addressed to another agent is dropped before anything is stored, so it can't replace
    // this session's active group.
    if (for_another_agent(json_member(data, "AgentID"), state.agent_id, "AgentDataUpdate")) return;

    std::string agent = string_field(data, "AgentID");
    std::string name = full_name(field_text(data, "FirstName"), field_text(data, "LastName"));
    // The agent's own name shares the cache with all others and is announced only when it changes.
    // This comes before the early return below, so a new name gets through even when the group
    // stays the same.
    if (cache_name(state, agent, name))
        out.push_back(Effect::emit("names-updated", Json{{"names", Json::array({{{"id", agent}, {"name", name}}})}}));

    std::string group = string_field(data, "ActiveGroupID");
    // A nil id means that no group is active, which the state and the event express as empty text.
    if (same_id(group, kNilId)) group.clear();
    std::string title = field_text(data, "GroupTitle");
    std::string group_name = field_text(data, "GroupName");
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "AgentDataUpdate: activeGroup=" + group + " title='" + title + "'");

    // Only the id and the title decide whether there is news. The group's name travels with the
    // event but is neither stored nor compared.
    if (group == state.groups.active_group_id && title == state.groups.active_group_title) return;
    state.groups.active_group_id = group;
    state.groups.active_group_title = title;
    out.push_back(Effect::emit("active-group", Json{{"id", group}, {"name", group_name}, {"title", title}}));
}

namespace {

// Pairs each message name with the function that handles it. A new arm takes effect through its
// row here, and it must share the signature of state, message and effects.
constexpr ArmEntry kArms[] = {
    {"UUIDNameReply", arm_uuid_name_reply},
    {"UUIDGroupNameReply", arm_uuid_group_name_reply},
    {"AgentDataUpdate", arm_agent_data_update},
    // Profiles, picks, classifieds and notes.
    {"AvatarPropertiesReply", arm_avatar_properties_reply},
    {"AvatarInterestsReply", arm_avatar_interests_reply},
    {"AvatarGroupsReply", arm_avatar_groups_reply},
    {"AvatarPicksReply", arm_avatar_picks_reply},
    {"AvatarClassifiedReply", arm_avatar_classified_reply},
    {"AvatarNotesReply", arm_avatar_notes_reply},
    {"PickInfoReply", arm_pick_info_reply},
    {"ClassifiedInfoReply", arm_classified_info_reply},
};

}  // namespace

// The span points at an array with static storage, so it stays valid for the whole run.
std::span<const ArmEntry> names_arms() { return kArms; }

}  // namespace zoph
