// The land room's event-queue handlers: the parcel under the agent and the parcel's object
// owners, which real simulators send over the event queue.
#include "bridge/arm.hpp"
#include "bridge/land/land.hpp"

namespace zoph {

namespace {

void eq_parcel_properties(CircuitState& state, const Json& body, Effects& out) {
    if (auto effect = parse_parcel_properties(state, body)) out.push_back(std::move(*effect));
}

void eq_parcel_object_owners_reply(CircuitState&, const Json& body, Effects& out) {
    static const Json none = Json::array();
    const auto it = body.is_object() ? body.find("Data") : body.end();
    parcel_object_owners_effects(body.is_object() && it != body.end() ? *it : none, out);
}

constexpr EqEntry kEq[] = {
    {"ParcelProperties", eq_parcel_properties},
    {"ParcelObjectOwnersReply", eq_parcel_object_owners_reply},
};

}  // namespace

std::span<const EqEntry> land_eq() { return kEq; }

}  // namespace zoph
