// The chat part of the test grid: nearby chat reaches the agents in hearing range, instant
// messages and typing notices go between logged-in agents in whichever regions they are, group
// and conference sessions (parts/conferences.cpp); the scripted chat lines.
#include <array>
#include <cctype>
#include <cmath>
#include <sstream>

#include <boost/asio/post.hpp>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "codec/mod.hpp"
#include "parts/conferences.hpp"
#include "parts/fields.hpp"
#include "parts/groups_dialogs.hpp"
#include "parts/inventory_offers.hpp"
#include "parts/map_world.hpp"
#include "parts/parts.hpp"
#include "sim_scripted.hpp"

namespace zoph::grid {

namespace {

// Hearing range of nearby chat by chat type: whisper, say, shout.
double hearing_range(std::int64_t chat_type) {
    switch (chat_type) {
        case 0: return 10.0;
        case 2: return 100.0;
        default: return 20.0;
    }
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}


// Nearby chat on the public channel reaches every logged-in agent within hearing range of the
// speaker, the speaker included (its own line comes back as the echo). As a simulator does, a
// line or message keeps only the first 1,023 bytes of its text. Other channels are for
// scripts: no avatar hears them.
void chat_from_viewer(SimTurn& turn, const Json& msg) {
    SimAgent& from = turn.agent;
    if (from.agent_id.empty() || from.logged_out) return;
    const Json* chat = first_instance(msg, "ChatData");
    const std::int64_t type = static_cast<std::int64_t>(number_field(chat, "Type"));
    if (signed_field(chat, "Channel") != 0 || type < 0 || type > 2) return;
    const std::string text = kept_message_text(chat, "Message");
    const Json blocks{{"ChatData",
                       {{"FromName", variable_text_field(turn.name_of(from.agent_id), 1)},
                        {"SourceID", from.agent_id},
                        {"OwnerID", from.agent_id},
                        {"SourceType", 1},
                        {"ChatType", type},
                        {"Audible", 1},
                        {"Position", Json::array({from.position[0], from.position[1], from.position[2]})},
                        {"Message", variable_text_field(text, 2)}}}};
    const double range = hearing_range(type);
    for (auto& [ep, listener] : turn.agents()) {
        if (listener->logged_out || listener->agent_id.empty()) continue;
        if (distance(listener->position, from.position) > range) continue;
        turn.send_to(*listener, ep, "ChatFromSimulator", blocks, true);
    }
}

// Instant messages and typing notices go to the recipient's circuit, in this region or another
// of the grid, with the sender's name and the conversation's id; a message to a resident who is
// not logged in is answered in that resident's name as offline.
void improved_instant_message(SimTurn& turn, const Json& msg) {
    SimAgent& from = turn.agent;
    if (from.agent_id.empty() || from.logged_out) return;
    const Json* block = first_instance(msg, "MessageBlock");
    if (!block) return;
    const std::string to_id = text_field(block, "ToAgentID");
    const std::int64_t dialog = static_cast<std::int64_t>(number_field(block, "Dialog"));
    if (relay_inventory_offer(turn, msg)) return;  // offers and their answers: the inventory part
    if (answer_group_dialog(turn, msg)) return;    // invitation answers, teleport requests: the groups part
    if (relay_session_line(turn, msg)) return;     // group and conference sessions
    // Messages, friendship offers (38; the answer's transaction id is this message's id) and
    // typing notices go from resident to resident.
    if (dialog != 0 && dialog != 38 && dialog != 41 && dialog != 42) return;
    asio::ip::udp::endpoint target_ep;
    SimAgent* target = to_id == from.agent_id ? nullptr : turn.find_agent(to_id, &target_ep);
    auto im = [&](const std::string& sender, std::int64_t dlg, const std::string& text, std::uint8_t offline,
                  const std::array<double, 3>& pos) {
        return Json{{"AgentData", {{"AgentID", sender}, {"SessionID", kNil}}},
                    {"MessageBlock",
                     {{"FromGroup", false},
                      {"ToAgentID", sender == from.agent_id ? to_id : from.agent_id},
                      {"ParentEstateID", 1},
                      {"RegionID", kNil},
                      {"Position", Json::array({pos[0], pos[1], pos[2]})},
                      {"Offline", offline},
                      {"Dialog", dlg},
                      {"ID", xor_ids(from.agent_id, to_id)},
                      {"Timestamp", 0},
                      {"FromAgentName", variable_text_field(turn.name_of(sender), 1)},
                      {"Message", variable_text_field(text, 2)},
                      {"BinaryBucket", nul_terminated_base64("")}}}};
    };
    const bool resent = dialog == 0 || dialog == 38;  // typing notices are never resent
    if (to_id == from.agent_id) return;
    const Json message = im(from.agent_id, dialog, kept_message_text(block, "Message"), 0, from.position);
    const Json offline = dialog == 0 ? im(to_id, 0, "User is not logged in. Message not saved.", 1, {0.0, 0.0, 0.0}) : Json();
    // A resident is in the region where their avatar last arrived; a circuit alone (a teleport
    // that never completed its arrival) is not a presence.
    if (target && target->arrivals > 0) {
        turn.send_to(*target, target_ep, "ImprovedInstantMessage", message, resent);
        return;
    }
    std::vector<GridRegion> elsewhere;
    Simulator* here = nullptr;
    for (const GridRegion& r : grid_regions()) {
        if (r.name == turn.region_name()) here = r.sim;
        else if (r.sim) elsewhere.push_back(r);
    }
    if (elsewhere.empty() || !here) {
        if (!offline.is_null()) turn.reply("ImprovedInstantMessage", offline, true);
        return;
    }
    // The grid hands the message on to the region the resident is in, outside this region's turn.
    boost::asio::post(zoph::runtime(), [elsewhere, here, to_id, from_id = from.agent_id, message, offline, resent] {
        for (const GridRegion& r : elsewhere) {
            bool sent = false;
            r.sim->with_agent(to_id, [&](SimTurn& t) {
                if (t.agent.arrivals == 0) return;
                t.reply("ImprovedInstantMessage", message, resent);
                sent = true;
            });
            if (sent) return;
        }
        if (!offline.is_null()) here->with_agent(from_id, [&](SimTurn& t) { t.reply("ImprovedInstantMessage", offline, true); });
    });
}

// "im-offer AGENT-ID NAME": the scripted resident offers that agent a notecard of that name (an
// ImprovedInstantMessage of dialog 4 whose bucket holds the asset type and the item id).
bool offer_item(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, agent, name;
    in >> word >> agent;
    std::getline(in >> std::ws, name);
    if (agent.empty() || name.empty()) return false;
    std::string bucket(1, static_cast<char>(7));
    for (int i = 0; i < 16; ++i) bucket += static_cast<char>(0xA0 + i);
    return sim.with_agent(agent, [&](SimTurn& turn) {
        turn.reply("ImprovedInstantMessage",
                   instant_message(turn, kScriptedResidentId, turn.agent.agent_id, 4, "0ffe4000-0000-4000-8000-000000000001",
                                   name, bucket, false),
                   true);
    });
}

// "im-from AGENT FROM NAME|TEXT": an instant message to that agent from the resident FROM (an id
// the grid need not know) named NAME exactly as given, blanks and control characters included,
// as a grid may send a name.
bool im_from(Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word, agent, from;
    in >> word >> agent >> from;
    std::string rest;
    if (in.get() != ' ' || !std::getline(in, rest)) return false;
    const std::size_t bar = rest.find('|');
    if (agent.empty() || from.empty() || bar == std::string::npos) return false;
    const std::string name = rest.substr(0, bar), text = rest.substr(bar + 1);
    return sim.with_agent(agent, [&](SimTurn& turn) {
        const std::string to = turn.agent.agent_id;
        turn.reply("ImprovedInstantMessage",
                   Json{{"AgentData", {{"AgentID", from}, {"SessionID", kNil}}},
                        {"MessageBlock",
                         {{"FromGroup", false},
                          {"ToAgentID", to},
                          {"ParentEstateID", 1},
                          {"RegionID", kNil},
                          {"Position", Json::array({128.0, 128.0, 25.0})},
                          {"Offline", 0},
                          {"Dialog", 0},
                          {"ID", xor_ids(from, to)},
                          {"Timestamp", 0},
                          {"FromAgentName", variable_text_field(name, 1)},
                          {"Message", variable_text_field(text, 2)},
                          {"BinaryBucket", nul_terminated_base64("")}}}},
                   true);
    });
}

constexpr UdpEntry kUdp[] = {
    {"ChatFromViewer", chat_from_viewer},
    {"ImprovedInstantMessage", improved_instant_message},
};

constexpr CapRoute kCaps[] = {
    {"ChatSessionRequest", "/cap/chat-session", on_chat_session_request},
};

constexpr SimControl kSimControls[] = {
    {"chat", send_scripted,
     "chat SOURCE TYPE NAME|TEXT      a line in nearby chat: SOURCE agent, self, object, system or region;\n"
     "                                TYPE whisper, say, shout or typing"},
    {"chatsession", chat_session_control,
     "chatsession close SESSION [REASON]   the grid ends a group or conference session\n"
     "chatsession voice AGENT SESSION FROM a voice call from FROM rings that resident"},
    {"im-offer", offer_item, "im-offer AGENT NAME             a resident offers that agent a notecard of that name"},
    {"im-from", im_from, "im-from AGENT FROM NAME|TEXT    an instant message to that agent from FROM named NAME as given"},
};

}  // namespace

GridPart chat_part() { return {kUdp, kCaps, kSimControls, {}}; }

}  // namespace zoph::grid
