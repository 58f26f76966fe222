#include "bridge/dispatch/dispatch.hpp"

#include <span>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/util.hpp"
#include "codec/view.hpp"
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
    // Built once and never destroyed: receive loops may still look up arms while the process exits.
    static const auto& table = *new std::vector<std::vector<ArmEntry>>([] {
        std::vector<std::vector<ArmEntry>> t;
        for (ArmList rows : kRooms) {
            for (const ArmEntry& e : rows()) {
                if (t.size() <= e.name.size()) t.resize(e.name.size() + 1);
                t[e.name.size()].push_back(e);
            }
        }
        return t;
    }());
    return table;
}

const ArmEntry* find_entry(std::string_view name) {
    const auto& table = arms_by_length();
    if (name.size() >= table.size()) return nullptr;
    for (const ArmEntry& e : table[name.size()])
        if (e.name == name) return &e;
    return nullptr;
}

template <class Run>
Effects run_arm(std::string_view name, Run&& run) {
    Effects out;
    try {
        run(out);
    } catch (const std::exception& e) {
        // The arm stops where it failed; what it had appended still runs.
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "dispatch: " + std::string(name) + " failed: " + e.what());
    }
    return out;
}

}  // namespace

DispatchArm find_dispatch_arm(std::string_view name) {
    const ArmEntry* e = find_entry(name);
    return e ? e->arm : nullptr;
}

Effects dispatch_udp_message(CircuitState& state, const Json& message) {
    if (!message.is_object()) return {};
    auto name = message.find("name");
    if (name == message.end() || !name->is_string()) return {};
    const std::string& text = name->get_ref<const std::string&>();
    const ArmEntry* e = find_entry(text);
    if (!e) return {};
    if (e->arm) return run_arm(text, [&](Effects& out) { e->arm(state, message, out); });
    if (!e->view) return {};
    MessageView view;
    if (!view_of_json(*embedded_message_template(), message, view)) return {};
    return run_arm(text, [&](Effects& out) { e->view(state, view, out); });
}

Effects dispatch_udp_message(CircuitState& state, const MessageView& message) {
    const std::string_view name = message.name();
    if (name.empty()) return {};
    const ArmEntry* e = find_entry(name);
    if (!e) return {};
    if (e->view) return run_arm(name, [&](Effects& out) { e->view(state, message, out); });
    if (!e->arm) return {};
    const Json json = message.to_json();
    return run_arm(name, [&](Effects& out) { e->arm(state, json, out); });
}

}  // namespace zoph
