// Arms of the people room: directory search replies and the block-list download.
#include <algorithm>
#include <string>

#include "bridge/circuit/circuit.hpp"
#include "bridge/arm.hpp"
#include "bridge/inventory/transfers.hpp"
#include "bridge/people/mute.hpp"
#include "bridge/reply_lists.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

constexpr std::size_t kXferLimitBytes = 1048576;
constexpr std::string_view kMuteListPurpose = "mute-list";

// A reply counts only when it is ours and answers a query we sent.
void dir_reply(CircuitState& state, const Json& message, Effects& out, std::string_view name, const char* event,
               const char* key, Json rows) {
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, name)) return;
    auto query_id = store_dir_reply(state, message, rows);
    if (!query_id) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, std::string(name) + " answers no query of ours; ignored");
        return;
    }
    out.push_back(Effect::emit(event, Json{{"queryId", std::move(*query_id)}, {key, std::move(rows)}}));
}

// The XferID of SendXferPacket and AbortXfer: unsigned decimal text, 0 for anything else.
std::uint64_t xfer_id_of(const Json& message) {
    return parse_u64_text(string_field(first_instance(message, "XferID"), "ID")).value_or(0);
}

void arm_dir_people_reply(CircuitState& state, const Json& message, Effects& out) {
    dir_reply(state, message, out, "DirPeopleReply", "dir-people-reply", "people", dir_person_rows(message));
}

void arm_dir_places_reply(CircuitState& state, const Json& message, Effects& out) {
    dir_reply(state, message, out, "DirPlacesReply", "dir-places-reply", "places", dir_place_rows(message));
}

void arm_dir_groups_reply(CircuitState& state, const Json& message, Effects& out) {
    dir_reply(state, message, out, "DirGroupsReply", "dir-groups-reply", "groups", dir_group_rows(message));
}

// A download that has not ended after this long no longer holds back a newer one.
constexpr std::uint64_t kMuteXferStaleMs = 60000;

void start_mute_xfer(CircuitState& state, const std::string& file, Effects& out) {
    ++state.inventory.xfer_counter;
    const std::uint64_t id = (state.dispatch_ms << 20) | (state.inventory.xfer_counter & 0xFFFFF);
    PendingXfer& pending = state.inventory.pending_xfers[id];
    pending = PendingXfer{};
    pending.name = std::string(kMuteListPurpose);
    state.people.mute_xfer_id = id;
    state.people.mute_xfer_started_ms = state.dispatch_ms;
    state.people.mute_file_waiting.clear();
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "mute list: fetching " + file + " as xfer " + std::to_string(id));
    out.push_back(Effect::send("RequestXfer", Json{{"XferID", Json::array({{{"ID", std::to_string(id)},
                                                                             {"Filename", variable_text_field(file)},
                                                                             {"FilePath", 4},
                                                                             {"DeleteOnCompletion", true},
                                                                             {"UseBigPackets", false},
                                                                             {"VFileID", kNilId},
                                                                             {"VFileType", -1}}})}}));
}

// The block-list download `id` has ended: the file named meanwhile is fetched now.
void mute_xfer_ended(CircuitState& state, std::uint64_t id, Effects& out) {
    if (id != state.people.mute_xfer_id) return;
    state.people.mute_xfer_id = 0;
    if (!state.people.mute_file_waiting.empty()) start_mute_xfer(state, std::string(state.people.mute_file_waiting), out);
}

// The grid names the block-list file; ask for it by Xfer under a new transfer id. One download
// at a time: a name that comes while one runs is fetched after it (the last such name only).
void arm_mute_list_update(CircuitState& state, const Json& message, Effects& out) {
    if (for_another_agent(field_value(message, "MuteData", "AgentID"), state.agent_id, "MuteListUpdate")) return;
    const std::string file(trim_ws(field_text(first_instance(message, "MuteData"), "Filename")));
    if (file.empty() || state.agent_id.empty()) return;
    PeopleState& people = state.people;
    if (people.mute_xfer_id != 0 && state.inventory.pending_xfers.count(people.mute_xfer_id) &&
        state.dispatch_ms - std::min(state.dispatch_ms, people.mute_xfer_started_ms) < kMuteXferStaleMs) {
        people.mute_file_waiting = file;
        return;
    }
    if (people.mute_xfer_id != 0) state.inventory.pending_xfers.erase(people.mute_xfer_id);
    start_mute_xfer(state, file, out);
}

// The grid thinks we hold the list already; we keep none, so ask once more.
void arm_use_cached_mute_list(CircuitState& state, const Json& message, Effects& out) {
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "UseCachedMuteList")) return;
    if (state.people.mute_list_requested || state.agent_id.empty()) return;
    state.people.mute_list_requested = true;
    out.push_back(mute_list_request(state));
}

// One packet of a download: confirm it, keep it when it is the next one in order, and read the
// block list once the last packet is in. A list whose packets did not all arrive in order (or
// that passed the size cap) would unblock residents, so the current list stays then.
void arm_send_xfer_packet(CircuitState& state, const Json& message, Effects& out) {
    const std::uint64_t id = xfer_id_of(message);
    const std::uint32_t raw = static_cast<std::uint32_t>(json_as_i64(field_value(message, "XferID", "Packet")));
    const std::uint32_t number = raw & 0x7FFFFFFF;
    const bool last = (raw & 0x80000000u) != 0;
    std::string data = base64_decode(string_field(first_instance(message, "DataPacket"), "Data")).value_or("");

    auto it = state.inventory.pending_xfers.find(id);
    bool in_order = false;
    if (it != state.inventory.pending_xfers.end() && number == it->second.next_packet) {
        in_order = true;
        PendingXfer& pending = it->second;
        std::string_view bytes(data);
        if (number == 0 && bytes.size() >= 4) bytes.remove_prefix(4);
        // A packet past the size cap is not kept, and nothing after it counts as in order: the
        // download can no longer complete, so the current list stays.
        if (pending.data.size() + bytes.size() <= kXferLimitBytes) {
            pending.data.insert(pending.data.end(), bytes.begin(), bytes.end());
            pending.next_packet = number + 1;
        } else {
            in_order = false;
        }
    }
    out.push_back(confirm_xfer_packet(id, number));
    if (!last || it == state.inventory.pending_xfers.end()) return;

    PendingXfer done = std::move(it->second);
    state.inventory.pending_xfers.erase(it);
    if (done.name != kMuteListPurpose) return;
    if (!in_order) {
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "mute list: xfer " + std::to_string(id) +
                                           " is incomplete (a packet missing or past the size limit); the current list stays");
        mute_xfer_ended(state, id, out);
        return;
    }
    const std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(done.data.data()), done.data.size()));
    Json people = mute_list_people(text);
    state.people.mute_list = parse_mute_list(text);
    reapply_mute_overrides(state);
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "mute list: " + std::to_string(people.size()) + " blocked person/people");
    std::vector<std::string> ids = blocked_people_ids(people);
    out.push_back(Effect::emit("mute-list", Json{{"people", std::move(people)}}));
    if (!ids.empty()) out.push_back(Effect::ResolveNames{std::move(ids)});
    mute_xfer_ended(state, id, out);
}

void arm_abort_xfer(CircuitState& state, const Json& message, Effects& out) {
    const std::uint64_t id = xfer_id_of(message);
    auto node = state.inventory.pending_xfers.extract(id);
    if (node.empty()) return;
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "xfer " + std::to_string(id) + " (" + node.mapped().name + ") aborted by sim, result " +
                                       std::to_string(json_as_i64(field_value(message, "XferID", "Result"))));
    if (node.mapped().name == kMuteListPurpose) {
        out.push_back(Effect::emit("mute-list", Json{{"people", Json::array()},
                                                     {"error", "The region refused to send the block list."}}));
        mute_xfer_ended(state, id, out);
    }
}

constexpr ArmEntry kArms[] = {
    {"DirPeopleReply", arm_dir_people_reply},
    {"DirPlacesReply", arm_dir_places_reply},
    {"DirGroupsReply", arm_dir_groups_reply},
    {"MuteListUpdate", arm_mute_list_update},
    {"UseCachedMuteList", arm_use_cached_mute_list},
    {"SendXferPacket", arm_send_xfer_packet},
    {"AbortXfer", arm_abort_xfer},
};

}  // namespace

std::span<const ArmEntry> people_arms() { return kArms; }

}  // namespace zoph
