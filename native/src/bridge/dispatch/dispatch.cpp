#include "bridge/dispatch/dispatch.hpp"

#include <array>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/chat/im_dispatch.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

struct ArmEntry {
    std::string_view name;
    DispatchArm arm;
};

// One row per message with an arm. A message whose name is not here is passed over (no effect,
// nothing logged); a feature adds its arms by adding rows (ImprovedInstantMessage gets a row that
// hands the whole message to the instant-message handler).
constexpr ArmEntry kArms[] = {
    // Chat, alerts and region restart.
    {"ChatFromSimulator", arm_chat_from_simulator},
    {"AlertMessage", arm_alert_message},
    {"AgentAlertMessage", arm_alert_message},
    {"ViewerFrozenMessage", arm_viewer_frozen_message},
    {"FeatureDisabled", arm_feature_disabled},
    // Instant messages, typing, offers and notices.
    {"ImprovedInstantMessage", arm_improved_instant_message},
    // Names and agent data.
    {"UUIDNameReply", arm_uuid_name_reply},
    {"UUIDGroupNameReply", arm_uuid_group_name_reply},
    {"AgentDataUpdate", arm_agent_data_update},
    // Region handshake, statistics, neighbours and pings.
    {"RegionHandshake", arm_region_handshake},
    {"SimStats", arm_sim_stats},
    {"EnableSimulator", arm_ignored},
    {"StartPingCheck", arm_start_ping_check},
    {"CompletePingCheck", arm_ignored},
    // Session-ending messages.
    {"LogoutReply", arm_logout_reply},
    {"KickUser", arm_kick_user},
    {"SystemKickUser", arm_system_kick_user},
};

constexpr std::size_t kMinNameLength = 7;
constexpr std::size_t kMaxNameLength = 25;

// The arms grouped by name length, so a lookup compares only names of the same length.
const std::array<std::vector<ArmEntry>, kMaxNameLength + 1>& arms_by_length() {
    static const auto table = [] {
        std::array<std::vector<ArmEntry>, kMaxNameLength + 1> t;
        for (const ArmEntry& e : kArms) t[e.name.size()].push_back(e);
        return t;
    }();
    return table;
}

}  // namespace

DispatchArm find_dispatch_arm(std::string_view name) {
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
    for (const ArmEntry& e : arms_by_length()[name.size()])
        if (e.name == name) return e.arm;
    return nullptr;
}

void arm_ignored(CircuitState&, const Json&, Effects&) {}

Effects dispatch_udp_message(CircuitState& state, const Json& message) {
    Effects out;
    if (!message.is_object()) return out;
    auto name = message.find("name");
    if (name == message.end() || !name->is_string()) return out;
    DispatchArm arm = find_dispatch_arm(name->get_ref<const std::string&>());
    if (!arm) return out;
    try {
        arm(state, message, out);
    } catch (const std::exception& e) {
        // The arm stops where it failed; what it had appended still runs.
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "dispatch: " + name->get<std::string>() + " failed: " + e.what());
    }
    return out;
}

}  // namespace zoph
