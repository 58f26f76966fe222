// The groups room's event-queue handlers: the agent's groups as real grids send them
// (AgentGroupDataUpdate, AgentDropGroup). They keep the same group tables as the
// simulator-message arms, under the same lock. (The parcel messages of the queue are the land
// room's rows.)
#include <limits>

#include "bridge/arm.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

// The first element of an array member, or an empty object.
const Json& first_entry(const Json& body, std::string_view key) {
    static const Json kNone = Json::object();
    const Json* array = json_member(body, key);
    return array && array->is_array() && !array->empty() ? array->front() : kNone;
}

const Json& entries(const Json& body, std::string_view key) {
    static const Json kNone = Json::array();
    const Json* array = json_member(body, key);
    return array && array->is_array() ? *array : kNone;
}

// One group of GroupData as the tables hold it; none for an element without a usable GroupID.
std::optional<Json> group_entry(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const Json* id = json_member(element, "GroupID");
    if (!id || !id->is_string() || is_nil_id_text(id->get<std::string>())) return std::nullopt;
    const Json* notices = json_member(element, "AcceptNotices");
    const Json* contribution = json_member(element, "Contribution");
    std::int64_t amount = 0;
    if (contribution && contribution->is_number_integer() &&
        (!contribution->is_number_unsigned() ||
         contribution->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        amount = contribution->get<std::int64_t>();
    return Json{{"id", *id},
                {"name", string_field(element, "GroupName")},
                {"insigniaId", string_field(element, "GroupInsigniaID")},
                {"powers", u64_field_text(json_member(element, "GroupPowers"))},
                {"acceptNotices", notices && notices->is_boolean() && notices->get<bool>()},
                {"contribution", amount}};
}

void eq_agent_group_data_update(CircuitState& state, const Json& body, Effects& out) {
    if (for_another_agent(json_member(first_entry(body, "AgentData"), "AgentID"), state.agent_id, "AgentGroupDataUpdate"))
        return;
    std::vector<Json> groups;
    for (const Json& element : entries(body, "GroupData"))
        if (auto entry = group_entry(element)) groups.push_back(std::move(*entry));
    if (update_group_powers(state, std::move(groups))) emit_group_list_if_changed(state, group_list(state), out);
}

void eq_agent_drop_group(CircuitState& state, const Json& body, Effects& out) {
    const Json* list = json_member(body, "AgentData");
    if (!list || !list->is_array() || list->empty()) return;
    const Json& agent = list->front();
    if (for_another_agent(json_member(agent, "AgentID"), state.agent_id, "AgentDropGroup")) return;
    const std::string group = string_field(agent, "GroupID");
    if (is_nil_id_text(group)) return;
    if (remove_group(state, group)) emit_group_list_if_changed(state, group_list(state), out);
}

constexpr EqEntry kEq[] = {
    {"AgentGroupDataUpdate", eq_agent_group_data_update},
    {"AgentDropGroup", eq_agent_drop_group},
};

}  // namespace

std::span<const EqEntry> groups_eq() { return kEq; }

}  // namespace zoph
