// The avatar room's simulator-message arms (agent state, movement, sitting, animations, the radar
// and outfit re-attach). The dispatcher's frame joins this list.
#include <string>
#include <string_view>

#include "bridge/arm.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace {

constexpr std::string_view AWAY_ANIMATION_ID = "fd037134-85d4-f241-72c6-4f42164fedee";

// The animations an avatar plays, lower-cased, and whether one of them is the away animation.
void arm_avatar_animation(CircuitState&, const Json& message, Effects& out) {
    const Json& sender = block_instances(message, "Sender");
    if (sender.empty() || !sender[0].is_object()) return;
    auto id = sender[0].find("ID");
    if (id == sender[0].end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
    Json animations = Json::array();
    bool away = false;
    for (const auto& inst : block_instances(message, "AnimationList")) {
        if (!inst.is_object()) continue;
        auto anim = inst.find("AnimID");
        if (anim == inst.end() || !anim->is_string()) continue;
        std::string text = ascii_lower(anim->get_ref<const std::string&>());
        if (text == AWAY_ANIMATION_ID) away = true;
        animations.push_back(std::move(text));
    }
    out.push_back(Effect::emit("avatar-animation", Json{{"avatarId", *id}, {"animations", std::move(animations)}, {"away", away}}));
}

constexpr ArmEntry kArms[] = {
    {"AvatarAnimation", arm_avatar_animation},
};

}  // namespace

std::span<const ArmEntry> avatar_arms() { return kArms; }

}  // namespace zoph
