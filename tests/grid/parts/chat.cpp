// The chat part of the test grid: nearby chat reaches the agents in hearing range, instant
// messages and typing notices go between logged-in agents; the scripted chat lines.
#include <array>
#include <cctype>
#include <cmath>

#include "core/events.hpp"
#include "codec/mod.hpp"
#include "parts/fields.hpp"
#include "parts/groups_dialogs.hpp"
#include "parts/inventory_offers.hpp"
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

// The id both sides of a one-to-one conversation use: the two ids combined by exclusive or.
std::string xor_ids(const std::string& a, const std::string& b) {
    auto hex = [](const std::string& id) {
        std::string h;
        for (char c : id)
            if (std::isxdigit(static_cast<unsigned char>(c))) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return h.size() == 32 ? h : std::string(32, '0');
    };
    const std::string x = hex(a), y = hex(b);
    std::string out;
    for (std::size_t i = 0; i < 32; ++i) {
        const int v = std::stoi(x.substr(i, 1), nullptr, 16) ^ std::stoi(y.substr(i, 1), nullptr, 16);
        out += "0123456789abcdef"[v];
        if (i == 7 || i == 11 || i == 15 || i == 19) out += '-';
    }
    return out;
}

// Nearby chat on the public channel reaches every logged-in agent within hearing range of the
// speaker, the speaker included (its own line comes back as the echo). Other channels are for
// scripts: no avatar hears them.
void chat_from_viewer(SimTurn& turn, const Json& msg) {
    SimAgent& from = turn.agent;
    if (from.agent_id.empty() || from.logged_out) return;
    const Json* chat = first_instance(msg, "ChatData");
    const std::int64_t type = static_cast<std::int64_t>(number_field(chat, "Type"));
    if (signed_field(chat, "Channel") != 0 || type < 0 || type > 2) return;
    const std::string text = variable_field(chat, "Message");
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

// Instant messages and typing notices go to the recipient's circuit with the sender's name and
// the conversation's id; a message to a resident who is not logged in is answered in that
// resident's name as offline.
void improved_instant_message(SimTurn& turn, const Json& msg) {
    SimAgent& from = turn.agent;
    if (from.agent_id.empty() || from.logged_out) return;
    const Json* block = first_instance(msg, "MessageBlock");
    if (!block) return;
    const std::string to_id = text_field(block, "ToAgentID");
    const std::int64_t dialog = static_cast<std::int64_t>(number_field(block, "Dialog"));
    if (relay_inventory_offer(turn, msg)) return;  // offers and their answers: the inventory part
    if (answer_group_dialog(turn, msg)) return;    // invitation answers, teleport requests: the groups part
    if (dialog != 0 && dialog != 41 && dialog != 42) return;  // the grid keeps no group sessions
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
    if (target) {
        turn.send_to(*target, target_ep, "ImprovedInstantMessage",
                     im(from.agent_id, dialog, variable_field(block, "Message"), 0, from.position),
                     dialog == 0);  // typing notices are never resent
    } else if (dialog == 0 && to_id != from.agent_id) {
        turn.reply("ImprovedInstantMessage", im(to_id, 0, "User is not logged in. Message not saved.", 1, {0.0, 0.0, 0.0}),
                   true);
    }
}

constexpr UdpEntry kUdp[] = {
    {"ChatFromViewer", chat_from_viewer},
    {"ImprovedInstantMessage", improved_instant_message},
};

constexpr SimControl kSimControls[] = {
    {"chat", send_scripted},
};

}  // namespace

GridPart chat_part() { return {kUdp, {}, kSimControls, {}}; }

}  // namespace zoph::grid
