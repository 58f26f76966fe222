#pragma once
// Starting and stopping animations on the own avatar: one AgentAnimation message per change, its
// blocks built by the avatar room (agent_animation_blocks).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;

// Trimmed and ASCII lower-cased, accepted only as a non-nil UUID text; else none.
std::optional<std::string> normalize_animation_id(std::string_view text);
// Play (start true) or stop one animation: {assetId, ok, started}.
boost::asio::awaitable<Outcome<Json>> send_agent_animation(std::shared_ptr<AppState> app, std::string asset_id,
                                                           bool start);
// Stops the stock stand, then starts the given animation: {assetId, ok}.
boost::asio::awaitable<Outcome<Json>> apply_stand_animation(std::shared_ptr<AppState> app, std::string asset_id);

}  // namespace zoph
