#pragma once
// Arms of the simulator's profile replies: properties, interests, groups, picks, classifieds,
// private notes and pick and classified details, each turned into one front-end event.
#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;

void arm_avatar_properties_reply(CircuitState& state, const Json& message, Effects& out);
void arm_avatar_interests_reply(CircuitState& state, const Json& message, Effects& out);
void arm_avatar_groups_reply(CircuitState& state, const Json& message, Effects& out);
void arm_avatar_picks_reply(CircuitState& state, const Json& message, Effects& out);
void arm_avatar_classified_reply(CircuitState& state, const Json& message, Effects& out);
// Dropped once for a resident whose notes already came through the profile capability.
void arm_avatar_notes_reply(CircuitState& state, const Json& message, Effects& out);
void arm_pick_info_reply(CircuitState& state, const Json& message, Effects& out);
void arm_classified_info_reply(CircuitState& state, const Json& message, Effects& out);

// The region cell and the position inside it of a global position: gridX, gridY, x, y, z,
// with the raw components as posGlobal {x, y, z}, globalX and globalY.
void add_global_position(Json& payload, const Json* pos_global);

}  // namespace zoph
