#pragma once
// What the scripts part of the test grid saw, for tests that drive it in process.
#include <string>
#include <vector>

namespace zoph::grid {

// GET requests the LSLSyntax capability answered since the last reset.
int lsl_syntax_requests();
// Animations playing on an avatar, as the grid keeps them (the stock stand when nothing else).
std::vector<std::string> playing_animations(const std::string& agent_id);
// Every AgentAnimation change the grid took, in order.
struct AnimationChange {
    std::string agent_id, animation;
    bool start = false;
};
std::vector<AnimationChange> animation_log();
// Back to answering a good syntax document and an empty request count.
void reset_scripts_part();

}  // namespace zoph::grid
