#pragma once
// Starting and stopping animations on the own avatar: one AgentAnimation message per change.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;

// The stock stand animation a region plays when nothing else does.
inline constexpr std::string_view kStockStandAnimation = "2408fe9e-df1d-1d7d-f4ff-1384fa7b350f";

// Trimmed and ASCII lower-cased, accepted only as a non-nil UUID text; else none.
std::optional<std::string> normalize_animation_id(std::string_view text);
// The blocks of one AgentAnimation message (one AnimationList entry, no physical events).
Json agent_animation_blocks(std::string_view agent_id, std::string_view session_id, std::string_view anim_id,
                            bool start);
// Play (start true) or stop one animation: {assetId, ok, started}.
boost::asio::awaitable<Outcome<Json>> send_agent_animation(std::shared_ptr<AppState> app, std::string asset_id,
                                                           bool start);
// Stops the stock stand, then starts the given animation: {assetId, ok}.
boost::asio::awaitable<Outcome<Json>> apply_stand_animation(std::shared_ptr<AppState> app, std::string asset_id);

}  // namespace zoph
