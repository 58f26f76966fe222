/*
 * Turns coarse avatar locations into radar state and into chat lines for avatars that enter or
 * leave the range. update_radar compares the rows of one update with the in-range set kept in the
 * circuit's state, then replaces that set. An arrival whose name is not cached waits as a notice,
 * and later updates announce it without a name once it is too old. The state is changed in place,
 * and the lines go back to the caller as effects.
 */
#include "bridge/avatar/radar.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "bridge/circuit/circuit.hpp"
#include "bridge/names/names.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

// Avatars enter at the range but leave only beyond this margin, so one hovering at the edge does
// not cause line after line: with a range of 20 it enters at 20 and leaves past 28.
constexpr double kStayMargin = 8.0;
constexpr std::uint64_t kNoticeExpiryMs = 3000;

std::optional<double> row_distance(const Json& row) {
    auto it = row.find("range");
    if (it == row.end() || !it->is_number()) return std::nullopt;
    const double d = it->get<double>();
    // Written as a negated "less than" so that NaN is rejected along with infinity.
    if (!(d < std::numeric_limits<double>::max())) return std::nullopt;
    return d;
}

bool has_notice(const std::vector<RadarNotice>& notices, std::string_view id) {
    return std::any_of(notices.begin(), notices.end(), [&](const RadarNotice& n) { return ascii_iequals(n.agent_id, id); });
}

// A cached name made of whitespace alone comes out empty and so counts as unknown.
std::string trimmed_name(const CircuitState& state, std::string_view id) {
    const std::string* name = cached_name(state, id);
    return name ? std::string(trim_ws(*name)) : std::string();
}

}  // namespace

// Z comes in steps of 4 m, so 6 means 24 m. The values 0 and 255 mark the height as unknown,
// though z is still filled in, as 0 or 1020.
std::optional<CoarseLocation> decode_coarse_location(const BlockView& locations, std::uint64_t index) {
    if (index >= locations.size()) return std::nullopt;
    const InstanceView inst = locations[index];
    auto field = [&](const char* name) -> std::int64_t { return int_field(inst, name); };
    const std::int64_t z = field("Z");
    return CoarseLocation{static_cast<double>(field("X")), static_cast<double>(field("Y")), 4.0 * static_cast<double>(z),
                          z == 0 || z == 255};
}

void record_avatar_position(CircuitState& state, std::string_view agent_id, std::array<float, 3> position) {
    const UuidBytes bytes = parse_uuid_bytes(agent_id);
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return;
    // The key is rebuilt from the parsed bytes, so different spellings of one id share an entry.
    state.avatar.avatar_positions[uuid_bytes_text(bytes)] = position;
}

Effects update_radar(CircuitState& state, const Json& rows, bool alerts_on, double range) {
    std::unordered_set<std::string> next;
    std::map<std::string, double> distances;
    std::vector<std::pair<std::string, double>> arrivals;
    for (const Json& row : rows) {
        if (!row.is_object()) continue;
        auto id_it = row.find("id");
        if (id_it == row.end() || !id_it->is_string() || id_it->get_ref<const std::string&>().empty()) continue;
        const std::string& id = id_it->get_ref<const std::string&>();
        const std::string lower = ascii_lower(id);
        const auto d = row_distance(row);
        if (d) distances[lower] = *d;
        // An avatar already in range stays out of the new set, and so departs, when its distance
        // is missing. For a new one, the insert lets a repeated id arrive only once.
        if (state.avatar.radar_in_range.count(lower)) {
            if (d && *d <= range + kStayMargin) next.insert(lower);
        } else if (d && *d <= range && next.insert(lower).second) {
            arrivals.emplace_back(id, *d);
        }
    }
    std::vector<std::string> departed;
    for (const std::string& id : state.avatar.radar_in_range)
        if (!next.count(id)) departed.push_back(id);
    state.avatar.radar_in_range = std::move(next);

    Effects out;
    // The first update only sets the baseline; avatars already there are not announced.
    if (!state.avatar.radar_primed) {
        state.avatar.radar_primed = true;
        return out;
    }
    // The in-range set is already up to date here, so switching alerts on later does not announce
    // those present.
    if (!alerts_on) {
        state.avatar.radar_notices.clear();
        return out;
    }
    const std::uint64_t now = state.dispatch_ms;
    // The set has no fixed order; sorting makes the order of the lines repeatable.
    std::sort(departed.begin(), departed.end());
    for (const std::string& id : departed) {
        auto pending = std::find_if(state.avatar.radar_notices.begin(), state.avatar.radar_notices.end(),
                                    [&](const RadarNotice& n) { return ascii_iequals(n.agent_id, id); });
        // The entry was never announced, so the departure is dropped together with it.
        if (pending != state.avatar.radar_notices.end()) {
            state.avatar.radar_notices.erase(pending);
            continue;
        }
        auto d = distances.find(id);
        out.push_back(build_radar_chat_line(id, trimmed_name(state, id), true,
                                            d == distances.end() ? std::nullopt : std::optional<double>(d->second), now));
    }
    for (const auto& [id, d] : arrivals) {
        std::string name = trimmed_name(state, id);
        if (!name.empty()) {
            out.push_back(build_radar_chat_line(id, name, false, d, now));
        } else if (!has_notice(state.avatar.radar_notices, id)) {
            state.avatar.radar_notices.push_back(RadarNotice{id, d, now});
        }
    }
    std::vector<RadarNotice> waiting;
    for (RadarNotice& notice : state.avatar.radar_notices) {
        // A timestamp ahead of now counts as age 0 instead of wrapping. At 10000, a notice from
        // 7200 is 2800 old and waits on; one from 7000 has reached 3000 and is announced under its
        // original time.
        const std::uint64_t age = now > notice.timestamp_ms ? now - notice.timestamp_ms : 0;
        if (age < kNoticeExpiryMs) {
            waiting.push_back(std::move(notice));
        } else {
            out.push_back(build_radar_chat_line(notice.agent_id, "", false, notice.distance, notice.timestamp_ms));
        }
    }
    state.avatar.radar_notices = std::move(waiting);
    return out;
}

}  // namespace zoph
