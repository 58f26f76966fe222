/*
 * Builds the JSON block trees of the legacy profile requests, in which every block is an array of
 * instances, even when it holds just one. The builders are pure; only send_generic_message hands a
 * message to the circuit, and only note_properties_request changes session state.
 */
#include "bridge/names/profile_requests.hpp"

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"
#include "core/events.hpp"

namespace zoph {

namespace {

Json agent_data(std::string_view agent_id, std::string_view session_id) {
    return Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}});
}

}  // namespace

// Parameters keep their order, one ParamList instance each, and an empty list yields an empty
// array. TransactionID and Invoice are always nil.
Json generic_message_blocks(std::string_view agent_id, std::string_view session_id, std::string_view method,
                            const std::vector<std::string>& params) {
    Json list = Json::array();
    for (const auto& p : params) list.push_back({{"Parameter", nul_terminated_base64(p)}});
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}, {"TransactionID", kNilId}}})},
                {"MethodData", Json::array({{{"Method", nul_terminated_base64(method)}, {"Invoice", kNilId}}})},
                {"ParamList", std::move(list)}};
}

// The texts are taken by value so that the coroutine frame owns them; views could dangle once the
// caller moves on.
boost::asio::awaitable<void> send_generic_message(std::shared_ptr<Circuit> circuit, std::string agent_id,
                                                  std::string session_id, std::string method,
                                                  std::vector<std::string> params) {
    co_await circuit->send_message("GenericMessage", generic_message_blocks(agent_id, session_id, method, params), true);
}

Json avatar_properties_request_blocks(std::string_view agent_id, std::string_view session_id, std::string_view avatar_id) {
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}, {"AvatarID", avatar_id}}})}};
}

// Needed alongside each properties request, since arm_avatar_properties_reply drops a reply whose
// avatar is not in this table. Changes session state, so the session mutex must be held.
void note_properties_request(NamesState& names, std::string_view avatar_id, std::uint64_t now_ms) {
    names.properties_requests.ask(id_as_sent(avatar_id), now_ms);
}

// Block and field names are chosen at run time: "Data" and "ClassifiedID" give a Data array with
// one object holding ClassifiedID.
Json info_request_blocks(std::string_view agent_id, std::string_view session_id, std::string_view block,
                         std::string_view field, std::string_view id) {
    Json data = Json::object();
    data[std::string(field)] = id;
    Json blocks{{"AgentData", agent_data(agent_id, session_id)}};
    blocks[std::string(block)] = Json::array({std::move(data)});
    return blocks;
}

Json avatar_notes_update_blocks(std::string_view agent_id, std::string_view session_id, std::string_view target_id,
                                std::string_view notes) {
    return Json{{"AgentData", agent_data(agent_id, session_id)},
                {"Data", Json::array({{{"TargetID", target_id}, {"Notes", nul_terminated_base64(notes)}}})}};
}

}  // namespace zoph
