/*
 * Keeps the names known for agent ids and turns pending radar notices into chat lines once their
 * names are there. The HTTP lookup and the simulator message arms both store names through
 * cache_name, then call take_ready_radar_notices on the same state. That order matters, because a
 * notice is released only if its name is already in the cache.
 */
#include "bridge/names/names.hpp"

#include <cmath>
#include <limits>

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"

namespace zoph {

const std::string* cached_name(const CircuitState& state, std::string_view id) {
    // Spares building the string key that the lookup below needs.
    if (state.names.cache.empty()) return nullptr;
    auto it = state.names.cache.find(std::string(id));
    return it == state.names.cache.end() ? nullptr : &it->second;
}

bool cache_name(CircuitState& state, std::string_view id, std::string_view name) {
    if (id.empty() || is_blank(name)) return false;
    // A single lookup serves both cases, since try_emplace leaves an existing entry alone. Storing
    // "Ann" twice answers true and then false, and "Ann B" after that answers true again.
    auto [it, inserted] = state.names.cache.try_emplace(std::string(id), name);
    if (inserted) return true;
    if (it->second == name) return false;
    it->second = std::string(name);
    return true;
}

void cache_name_if_absent(CircuitState& state, std::string_view id, std::string_view name) {
    if (id.empty() || is_blank(name)) return;
    state.names.cache.try_emplace(std::string(id), name);
}

Effect build_radar_chat_line(std::string_view id, std::string_view name, bool left, std::optional<double> distance,
                             std::uint64_t timestamp_ms) {
    std::string text = left ? "left radar range" : "entered radar range";
    Json range = nullptr;
    if (distance) {
        // Halves round away from zero, so 12.5 reads "(13 m)" in the text while the payload's
        // range is made from the unrounded 12.5.
        double r = std::round(*distance);
        std::int64_t n = 0;
        // Casting NaN or an out-of-range double to an integer is undefined, so these cases are
        // settled first. The upper test is >= because 2^63 is exact as a double but one too large
        // for the integer.
        if (std::isnan(r)) n = 0;
        else if (r >= 9223372036854775808.0) n = std::numeric_limits<std::int64_t>::max();
        else if (r < -9223372036854775808.0) n = std::numeric_limits<std::int64_t>::min();
        else n = static_cast<std::int64_t>(r);
        text += " (" + std::to_string(n) + " m)";
        range = finite_or_null(*distance);
    }
    text += '.';
    return Effect::emit("chat", Json{{"kind", "radar"},
                                     {"fromId", id},
                                     {"fromName", name},
                                     {"text", text},
                                     {"type", "normal"},
                                     {"source", "system"},
                                     {"ownerId", ""},
                                     {"channel", 0},
                                     {"outgoing", false},
                                     {"emote", false},
                                     {"timestamp", timestamp_ms},
                                     {"radar", {{"event", left ? "leave" : "enter"}, {"range", range}}}});
}

Effects take_ready_radar_notices(CircuitState& state, bool alerts_on) {
    Effects out;
    if (!alerts_on) {
        // Notices queued so far are dropped for good, not held until alerts are switched on again.
        state.avatar.radar_notices.clear();
        return out;
    }
    std::vector<RadarNotice> waiting;
    for (RadarNotice& notice : state.avatar.radar_notices) {
        const std::string* name = cached_name(state, notice.agent_id);
        // The cache holds names untrimmed, so the trimming is done here.
        std::string_view trimmed = name ? trim_ws(*name) : std::string_view{};
        if (trimmed.empty()) {
            waiting.push_back(std::move(notice));
            continue;
        }
        out.push_back(build_radar_chat_line(notice.agent_id, trimmed, false, notice.distance, notice.timestamp_ms));
    }
    // Notices still without a name were moved into this list in their old order, so assigning it
    // drops exactly the ones that became lines.
    state.avatar.radar_notices = std::move(waiting);
    return out;
}

}  // namespace zoph
