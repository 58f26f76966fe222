#pragma once
// The executor of effects (bridge/effect.hpp): carries out what a dispatcher asked for once the
// session lock has been released, and the follow-up services other areas install for it.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct AppState;
class Circuit;

// The follow-up work of other areas that effects start. Each area installs its operation at
// application set-up; an operation not installed is skipped.
struct EffectServices {
    // One display-name lookup over the ids; the result is discarded.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>, std::shared_ptr<Circuit>,
                                               std::vector<std::string>)>
        resolve_display_names;
    // Empties the application's map of voice neighbours.
    std::function<void(AppState&)> clear_voice_neighbours;
    // Stand-up after a delay (skipped when another run started less than 1500 ms earlier).
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Circuit>, std::uint64_t delay_ms)> finish_anim_task;
    std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>, std::shared_ptr<Circuit>,
                                               std::uint64_t delay_ms)>
        outfit_reattach_task;
    std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>, Effect::ProvisionVoice,
                                               std::shared_ptr<Circuit>)>
        voice_provision_task;
};
void set_effect_services(EffectServices services);
EffectServices effect_services();

// Carries out one effect after the session lock has been released. Reports nothing; for Send
// and MoveToSim it completes once the network sends are done, for every other variant at once
// (follow-up work runs as its own detached task).
boost::asio::awaitable<void> apply_effect(Effect effect, std::shared_ptr<Circuit> circuit,
                                          std::shared_ptr<AppState> app);

// Applies a list strictly in order, each to completion before the next.
boost::asio::awaitable<void> apply_effects(Effects effects, std::shared_ptr<Circuit> circuit,
                                           std::shared_ptr<AppState> app);

}  // namespace zoph
