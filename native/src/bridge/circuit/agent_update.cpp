/*
 * Builds the message that tells the simulator where the avatar looks and which controls are held.
 * The agent state is read in one go under with_state, and the camera sits at the avatar's
 * position, facing its heading.
 */
#include "bridge/circuit/agent_update.hpp"

#include <cmath>

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

// Draw distances, the shorter one for data saver.
constexpr double kFarDataSaver = 48.0;
constexpr double kFarNormal = 128.0;

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

outgoing::Vec3 finite_vector(double x, double y, double z) { return {finite_or_zero(x), finite_or_zero(y), finite_or_zero(z)}; }

}  // namespace

Json rotation_json(double x, double y, double z, double w) {
    return Json::array({finite_or_null(x), finite_or_null(y), finite_or_null(z), finite_or_null(w)});
}

std::optional<outgoing::AgentUpdate> build_agent_update(Circuit& circuit, std::uint64_t extra_control_flags) {
    // Stays empty if the lambda returns early or is not run.
    std::optional<outgoing::AgentUpdate> update;
    const double far = DATA_SAVER.load(std::memory_order_relaxed) ? kFarDataSaver : kFarNormal;
    circuit.with_state([&](CircuitState& s) {
        if (s.agent_id.empty() || !s.region_ready) return;
        // Until a position is known, the camera is put at this fixed point.
        const Vec3d at = s.position.value_or(Vec3d{128.0, 128.0, 25.0});
        const Quatd q = s.rotation.value_or(Quatd{});
        // Heading about the vertical axis. With z and w both 0.7071 it is atan2(1, 0), or 90
        // degrees, giving a forward axis of (0, 1, 0) and a left axis of (-1, 0, 0).
        const double yaw =
            s.rotation ? std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z)) : 0.0;
        const double c = std::cos(yaw), sn = std::sin(yaw);
        const std::uint64_t flags = extra_control_flags | s.control_flags | (s.flying ? FLY : 0);
        const outgoing::Rotation rotation{finite_or_zero(q.x), finite_or_zero(q.y), finite_or_zero(q.z), finite_or_zero(q.w)};
        outgoing::AgentUpdate& u = update.emplace();
        u.agent = outgoing::AgentData::of(s.agent_id, s.session_id);
        u.body_rotation = rotation;
        u.head_rotation = rotation;
        u.camera_center = finite_vector(at.x, at.y, at.z);
        u.camera_at_axis = finite_vector(c, sn, 0.0);
        u.camera_left_axis = finite_vector(-sn, c, 0.0);
        u.camera_up_axis = {0.0, 0.0, 1.0};
        u.far = far;
        u.control_flags = static_cast<std::uint32_t>(flags);
    });
    return update;
}

}  // namespace zoph
