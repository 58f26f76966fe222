#include "bridge/dispatch/dispatch.hpp"

#include <span>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// Every room's rows, in the fixed order of areas. A message whose name is in none of them is
// passed over (no effect, nothing logged).
using ArmList = std::span<const ArmEntry> (*)();
constexpr ArmList kRooms[] = {
    session_arms, chat_arms, groups_arms, names_arms, people_arms, objects_arms, avatar_arms,
    map_arms, land_arms, inventory_arms, scripts_arms, voice_arms, currency_arms, feeds_arms,
};

// The arms grouped by name length, so a lookup compares only names of the same length. Rows
// keep their join order within a length: the first row of a name wins.
const std::vector<std::vector<ArmEntry>>& arms_by_length() {
    static const auto table = [] {
        std::vector<std::vector<ArmEntry>> t;
        for (ArmList rows : kRooms) {
            for (const ArmEntry& e : rows()) {
                if (t.size() <= e.name.size()) t.resize(e.name.size() + 1);
                t[e.name.size()].push_back(e);
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

DispatchArm find_dispatch_arm(std::string_view name) {
    const auto& table = arms_by_length();
    if (name.size() >= table.size()) return nullptr;
    for (const ArmEntry& e : table[name.size()])
        if (e.name == name) return e.arm;
    return nullptr;
}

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
