#include "bridge/eventqueue/eq_dispatch.hpp"

#include <span>
#include <vector>

#include "bridge/arm.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// Every room's handlers, in the fixed order of areas. A message whose name is in none of them
// is passed over.
using EqList = std::span<const EqEntry> (*)();
constexpr EqList kRooms[] = {
    region_eq, chat_eq, groups_eq, names_eq, people_eq, objects_eq, avatar_eq,
    map_eq, land_eq, inventory_eq, scripts_eq, voice_eq, currency_eq, feeds_eq,
};

const std::vector<EqEntry>& joined_handlers() {
    static const auto rows = [] {
        std::vector<EqEntry> all;
        for (EqList list : kRooms) {
            const auto rows = list();
            all.insert(all.end(), rows.begin(), rows.end());
        }
        return all;
    }();
    return rows;
}

}  // namespace

void dispatch_event_queue_message(Effects& effects, CircuitState& state, std::string_view name, const Json& body) {
    for (const EqEntry& e : joined_handlers()) {
        if (e.name != name) continue;
        try {
            e.handler(state, body, effects);
        } catch (const std::exception& ex) {
            // The handler stops where it failed; what it had appended still runs.
            if (diaglog_enabled())
                diaglog_write(kCoreLogTag, "event queue: " + std::string(name) + " failed: " + ex.what());
        }
        return;
    }
}

}  // namespace zoph
