#include "bridge/circuit/agent_update.hpp"

#include <cmath>

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

constexpr double kFarDataSaver = 48.0;
constexpr double kFarNormal = 128.0;

Json vector_json(double x, double y, double z) {
    return Json::array({finite_or_null(x), finite_or_null(y), finite_or_null(z)});
}

}  // namespace

Json rotation_json(double x, double y, double z, double w) {
    return Json::array({finite_or_null(x), finite_or_null(y), finite_or_null(z), finite_or_null(w)});
}

std::optional<Json> build_agent_update(Circuit& circuit, std::uint64_t extra_control_flags) {
    std::optional<Json> blocks;
    const double far = DATA_SAVER.load(std::memory_order_relaxed) ? kFarDataSaver : kFarNormal;
    circuit.with_state([&](CircuitState& s) {
        if (s.agent_id.empty() || !s.region_ready) return;
        const Vec3d at = s.position.value_or(Vec3d{128.0, 128.0, 25.0});
        const Quatd q = s.rotation.value_or(Quatd{});
        const double yaw =
            s.rotation ? std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z)) : 0.0;
        const double c = std::cos(yaw), sn = std::sin(yaw);
        const std::uint64_t flags = extra_control_flags | s.control_flags | (s.flying ? FLY : 0);
        Json rotation = rotation_json(q.x, q.y, q.z, q.w);
        blocks = Json{{"AgentData",
                       Json::array({{{"AgentID", s.agent_id},
                                     {"SessionID", s.session_id},
                                     {"BodyRotation", rotation},
                                     {"HeadRotation", rotation},
                                     {"State", 0u},
                                     {"CameraCenter", vector_json(at.x, at.y, at.z)},
                                     {"CameraAtAxis", vector_json(c, sn, 0.0)},
                                     {"CameraLeftAxis", vector_json(-sn, c, 0.0)},
                                     {"CameraUpAxis", vector_json(0.0, 0.0, 1.0)},
                                     {"Far", far},
                                     {"ControlFlags", static_cast<std::uint32_t>(flags)},
                                     {"Flags", 0u}}})}};
    });
    return blocks;
}

}  // namespace zoph
