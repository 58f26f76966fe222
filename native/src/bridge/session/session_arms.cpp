// Arms of the messages that end the resident's session from the simulator's side.
#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/dispatch.hpp"
#include "bridge/dispatch/notices.hpp"
#include "bridge/util.hpp"

namespace zoph {

void arm_logout_reply(CircuitState&, const Json&, Effects& out) {
    out.push_back(Effect::emit("disconnected", Json::object()));
}

void arm_kick_user(CircuitState&, const Json& message, Effects& out) {
    std::string reason(trim_ws(block_text_field(message, "UserInfo", "Reason").value_or(std::string())));
    out.push_back(Effect::emit("session-lost", Json{{"reason", reason}}));
}

void arm_system_kick_user(CircuitState& state, const Json& message, Effects& out) {
    if (kick_names_agent(block_instances(message, "AgentInfo"), state.agent_id))
        out.push_back(Effect::emit("session-lost", Json{{"reason", "You were kicked by the system."}}));
}

}  // namespace zoph
