#pragma once
// The one shape of simulator-message arms and event-queue handlers, and the rows each room
// answers. An arm reads a decoded message (an event-queue handler: the event's body), changes
// the circuit state and appends effects. Arms run under the circuit's session mutex: they never
// wait and perform no input or output except diagnostic lines.
//
// Each room lists its rows in its own file (bridge/<room>/<room>_arms.cpp, <room>_eq.cpp); the
// frames (bridge/dispatch/dispatch.cpp, bridge/eventqueue/eq_dispatch.cpp) join the lists in the
// order below. When two rows name the same message, the first one joined wins.
#include <span>
#include <string_view>

#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;
class MessageView;

using DispatchArm = void (*)(CircuitState& state, const Json& message, Effects& out);
// The same shape over the message as received (codec/view.hpp): the arms of the busiest
// messages read their fields in place instead of from the JSON form.
using ViewArm = void (*)(CircuitState& state, const MessageView& message, Effects& out);

// A simulator message name (exact, case-sensitive) and its arm: a JSON arm, or a view arm
// (`{name, nullptr, view_arm}`). The dispatcher gives a JSON arm the message's JSON form, made
// from the view only for it, and a view arm a view (view_of_json of a message handed over in
// its JSON form).
struct ArmEntry {
    std::string_view name;
    DispatchArm arm;
    ViewArm view = nullptr;
};

// An event-queue message name and its handler, which receives the event's body.
struct EqEntry {
    std::string_view name;
    DispatchArm handler;
};

// Simulator-message arms, in join order.
std::span<const ArmEntry> session_arms();
std::span<const ArmEntry> chat_arms();
std::span<const ArmEntry> groups_arms();
std::span<const ArmEntry> names_arms();
std::span<const ArmEntry> people_arms();
std::span<const ArmEntry> objects_arms();
std::span<const ArmEntry> avatar_arms();
std::span<const ArmEntry> map_arms();
std::span<const ArmEntry> land_arms();
std::span<const ArmEntry> inventory_arms();
std::span<const ArmEntry> scripts_arms();
std::span<const ArmEntry> voice_arms();
std::span<const ArmEntry> currency_arms();
std::span<const ArmEntry> feeds_arms();

// Event-queue handlers, in join order.
std::span<const EqEntry> region_eq();
std::span<const EqEntry> chat_eq();
std::span<const EqEntry> groups_eq();
std::span<const EqEntry> names_eq();
std::span<const EqEntry> people_eq();
std::span<const EqEntry> objects_eq();
std::span<const EqEntry> avatar_eq();
std::span<const EqEntry> map_eq();
std::span<const EqEntry> land_eq();
std::span<const EqEntry> inventory_eq();
std::span<const EqEntry> scripts_eq();
std::span<const EqEntry> voice_eq();
std::span<const EqEntry> currency_eq();
std::span<const EqEntry> feeds_eq();

}  // namespace zoph
