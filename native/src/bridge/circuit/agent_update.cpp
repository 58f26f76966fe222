#include "bridge/circuit/agent_update.hpp"

#include "bridge/circuit/circuit.hpp"

namespace zoph {

std::optional<Json> build_agent_update(Circuit& circuit, std::uint64_t extra_control_flags) {
    std::optional<Json> blocks;
    circuit.with_state([&](CircuitState& s) {
        if (s.agent_id.empty() || !s.region_ready) return;
        const Vec3d at = s.position.value_or(Vec3d{128, 128, 25});
        const Quatd rot = s.rotation.value_or(Quatd{});
        Json body_rotation = Json::array({rot.x, rot.y, rot.z});
        blocks = Json{{"AgentData",
                       {{"AgentID", s.agent_id},
                        {"SessionID", s.session_id},
                        {"BodyRotation", body_rotation},
                        {"HeadRotation", body_rotation},
                        {"State", 0},
                        {"CameraCenter", Json::array({at.x, at.y, at.z})},
                        {"CameraAtAxis", Json::array({1.0, 0.0, 0.0})},
                        {"CameraLeftAxis", Json::array({0.0, 1.0, 0.0})},
                        {"CameraUpAxis", Json::array({0.0, 0.0, 1.0})},
                        {"Far", 64.0},
                        {"ControlFlags", static_cast<std::uint32_t>(s.control_flags | extra_control_flags)},
                        {"Flags", 0}}}};
    });
    return blocks;
}

}  // namespace zoph
