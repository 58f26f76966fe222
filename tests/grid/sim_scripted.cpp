/*
 * Turns one text control line into one simulator message. send_scripted borrows the circuit that
 * last spoke as a SimTurn, scripted picks a branch by the first word, and that branch reads its
 * arguments from the same stream, so they are taken strictly left to right. Arguments are checked
 * before the reply is made, so a line refused with false has sent nothing.
 */
#include "sim_scripted.hpp"

#include <charconv>
#include <optional>
#include <sstream>

#include "codec/llsd.hpp"
#include "core/events.hpp"
#include "parts/parts.hpp"
#include "simulator.hpp"

namespace zoph::grid {

namespace {

// Message blocks are arrays of instances here, even a block that occurs once, so a single instance
// is wrapped in a one-element array.
Json one(Json instance) { return Json::array({std::move(instance)}); }
Json text(const std::string& s) { return nul_terminated_base64(s); }

// Reads a whole word as a number, or gives nullopt. An empty word, a leading plus sign, a value
// out of range for T and a minus sign with an unsigned T all fail.
template <class T>
std::optional<T> number(const std::string& word) {
    T v{};
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // from_chars succeeds on a numeric prefix, so the end pointer is compared too: "12x" stops at
    // the x and is refused.
    if (ec != std::errc{} || p != word.data() + word.size()) return std::nullopt;
    return v;
}

// Takes what is left of the line after the words read with >>, which leave the separating space
// behind. Leading spaces go, inner and trailing ones stay; nothing left gives an empty string.
std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    std::size_t start = rest.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : rest.substr(start);
}

bool chat(SimTurn& turn, std::istringstream& in) {
    std::string source, type;
    in >> source >> type;
    std::string rest = rest_of(in);
    // The first bar splits name from text, so the text may hold more bars but the name cannot:
    // "chat agent say Bot|a|b" sends the name "Bot" and the message "a|b".
    std::size_t bar = rest.find('|');
    if (bar == std::string::npos) return false;
    int source_type = 0, chat_type = 0;
    // These defaults already fit the agent source, which therefore sets only its type. The owner
    // stays the null id except for an object.
    std::string id = kScriptedResidentId, owner = "00000000-0000-0000-0000-000000000000";
    if (source == "agent") source_type = 1;
    else if (source == "self") source_type = 1, id = turn.agent.agent_id;
    else if (source == "object") source_type = 2, id = kScriptedObjectId, owner = kScriptedOwnerId;
    else if (source == "system") source_type = 0, id = "00000000-0000-0000-0000-000000000000";
    else if (source == "region") source_type = 5, id = "00000000-0000-0000-0000-000000000000";
    else return false;
    if (type == "whisper") chat_type = 0;
    else if (type == "say") chat_type = 1;
    else if (type == "shout") chat_type = 2;
    else if (type == "typing") chat_type = 4;
    else return false;
    turn.reply("ChatFromSimulator",
               Json{{"ChatData", one({{"FromName", text(rest.substr(0, bar))},
                                      {"SourceID", id},
                                      {"OwnerID", owner},
                                      {"SourceType", source_type},
                                      {"ChatType", chat_type},
                                      {"Audible", 1},
                                      {"Position", Json::array({128.0, 129.0, 25.0})},
                                      {"Message", text(rest.substr(bar + 1))}})}},
               true);
    return true;
}

bool restart(SimTurn& turn, std::istringstream& in) {
    std::string unit, count;
    in >> unit >> count;
    auto n = number<long long>(count);
    // The count may be zero or negative, as number accepts a minus sign for a signed type; only
    // the unit word is restricted.
    if (!n || (unit != "minutes" && unit != "seconds")) return false;
    std::string region = rest_of(in);
    // The unit picks both the parameter key here and the alert's name below, and the two must
    // agree: "restart minutes 5 Foo Bar" gives MINUTES 5 and NAME "Foo Bar" with
    // RegionRestartMinutes.
    Json params{{unit == "minutes" ? "MINUTES" : "SECONDS", *n}};
    if (!region.empty()) params["NAME"] = region;
    turn.reply("AlertMessage",
               Json{{"AlertData", one({{"Message", text("The region is restarting.")}})},
                    {"AlertInfo", one({{"Message", text(unit == "minutes" ? "RegionRestartMinutes" : "RegionRestartSeconds")},
                                       {"ExtraParams", text(json_to_llsd_xml(params))}})}},
               true);
    return true;
}

bool handshake(SimTurn& turn, std::istringstream& in) {
    std::string flags_word, extended_word;
    in >> flags_word >> extended_word;
    // Flags are decimal only: "0x10" parses as 0, stops at the x and is refused.
    auto flags = number<std::uint32_t>(flags_word);
    if (!flags) return false;
    // Region name and id are fixed values here, not taken from the simulator's options.
    Json blocks{{"RegionInfo", one({{"RegionFlags", *flags},
                                    {"SimAccess", 13},
                                    {"SimName", text(kScriptedRegionName)},
                                    {"SimOwner", "00000000-0000-0000-0000-000000000000"},
                                    {"WaterHeight", 20.0},
                                    {"BillableFactor", 1.0}})},
                {"RegionInfo2", one({{"RegionID", "8a8b8c8d-0000-4000-8000-000000000001"}})},
                {"RegionInfo3", one({{"ProductName", text("Zoph Test Grid")}})}};
    // RegionInfo4 is present only when the second word is given. A second word that does not parse
    // refuses the whole line, not just this block.
    if (!extended_word.empty()) {
        auto extended = number<std::uint64_t>(extended_word);
        if (!extended) return false;
        // The 64-bit value travels as decimal text. Parsing it first normalises it, so "007" is
        // sent as "7".
        blocks["RegionInfo4"] = one({{"RegionFlagsExtended", std::to_string(*extended)}, {"RegionProtocols", "0"}});
    }
    turn.reply("RegionHandshake", blocks, true);
    return true;
}

bool scripted(SimTurn& turn, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "chat") return chat(turn, in);
    if (word == "restart") return restart(turn, in);
    if (word == "handshake") return handshake(turn, in);
    // Text is optional for both alerts: a bare "alert" sends an empty message and still counts as
    // taken.
    if (word == "alert" || word == "agent-alert") {
        std::string message = rest_of(in);
        if (word == "alert") turn.reply("AlertMessage", Json{{"AlertData", one({{"Message", text(message)}})}}, true);
        else
            turn.reply("AgentAlertMessage",
                       Json{{"AgentData", one({{"AgentID", turn.agent.agent_id}})},
                            {"AlertData", one({{"Modal", false}, {"Message", text(message)}})}},
                       true);
        return true;
    }
    if (word == "simstats") {
        std::string fps, dilation;
        in >> fps >> dilation;
        auto f = number<double>(fps), d = number<double>(dilation);
        if (!f || !d) return false;
        // The line gives frame rate first, the message dilation first: "simstats 45 0.98" puts
        // 0.98 in StatID 0 and 45 in StatID 1.
        turn.reply("SimStats",
                   Json{{"Region", one({{"RegionX", 1000}, {"RegionY", 1000}, {"RegionFlags", 0}, {"ObjectCapacity", 15000}})},
                        {"Stat", Json::array({{{"StatID", 0}, {"StatValue", *d}}, {{"StatID", 1}, {"StatValue", *f}}})},
                        {"PidStat", one({{"PID", 1}})}},
                   false);
        return true;
    }
    if (word == "ping") {
        std::string id;
        in >> id;
        auto n = number<unsigned>(id);
        // A ping id is a single byte in the protocol, so 255 passes and 256 is refused.
        if (!n || *n > 255) return false;
        turn.reply("StartPingCheck", Json{{"PingID", one({{"PingID", *n}, {"OldestUnacked", 0}})}}, false);
        return true;
    }
    if (word == "kick") {
        turn.reply("KickUser",
                   Json{{"TargetBlock", one({{"TargetIP", "127.0.0.1"}, {"TargetPort", 0}})},
                        {"UserInfo", one({{"AgentID", turn.agent.agent_id},
                                          {"SessionID", "00000000-0000-0000-0000-000000000000"},
                                          {"Reason", text(rest_of(in))}})}},
                   true);
        return true;
    }
    if (word == "logout") {
        // The region logs the resident out on its own: a LogoutReply no LogoutRequest asked for.
        turn.reply("LogoutReply",
                   Json{{"AgentData", one({{"AgentID", turn.agent.agent_id}, {"SessionID", turn.agent.session_id}})},
                        {"InventoryData", one({{"ItemID", "00000000-0000-0000-0000-000000000000"}})}},
                   true);
        return true;
    }
    if (word == "system-kick") {
        std::string who;
        in >> who;
        if (who != "self" && who != "other") return false;
        // The other resident is always listed first. With "self" the receiver's own id comes
        // second, so a viewer has to search the whole list to find itself.
        Json agents = Json::array({{{"AgentID", kScriptedResidentId}}});
        if (who == "self") agents.push_back({{"AgentID", turn.agent.agent_id}});
        turn.reply("SystemKickUser", Json{{"AgentInfo", agents}}, true);
        return true;
    }
    if (word == "name-reply") {
        std::string id, first, last;
        in >> id >> first >> last;
        // Only the last name may be missing, and it is then sent empty. The id is passed on
        // without a check of its form.
        if (id.empty() || first.empty()) return false;
        turn.reply("UUIDNameReply",
                   Json{{"UUIDNameBlock", one({{"ID", id}, {"FirstName", text(first)}, {"LastName", text(last)}})}}, true);
        return true;
    }
    return false;
}

}  // namespace

// A line that names no resident goes to the region's last sender, and a message that names an
// agent names that one: the circuit the message goes to.
bool send_scripted(Simulator& sim, const std::string& line) {
    bool taken = false;
    // The lambda runs inside with_agent under the simulator's lock, a std::mutex that cannot be
    // taken twice by one thread, so commands must act through the turn and not call Simulator
    // methods that lock. The return value tells whether a circuit was there, taken whether the
    // line was understood; success needs both.
    const bool present = sim.with_agent("", [&](SimTurn& turn) { taken = scripted(turn, line); });
    return present && taken;
}

}  // namespace zoph::grid
