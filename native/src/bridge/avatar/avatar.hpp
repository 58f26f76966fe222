#pragma once
// The avatar's body: control pulses and standing up, walking to a point, the direction keys,
// flying, sitting on the ground or on an object and the sit watchdog, and the location link.
// Every wait runs on the circuit's clock, so tests drive these on virtual time.
#include <boost/asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

class Circuit;

// The stock stand animation a region plays when nothing else does.
inline constexpr std::string_view STAND_ANIMATION_ID = "2408fe9e-df1d-1d7d-f4ff-1384fa7b350f";

// The blocks of one AgentAnimation message (one AnimationList entry, no physical events).
Json agent_animation_blocks(std::string_view agent_id, std::string_view session_id, std::string_view anim_id,
                            bool start);

// Reliable AgentUpdates with `flags` (plus FLY while flying): three 150 ms apart, two when the
// flags are 0. Each is built from the state of its moment; one that cannot be built is skipped.
boost::asio::awaitable<void> send_control_pulse(std::shared_ptr<Circuit> circuit, std::uint64_t flags);
// A STAND_UP pulse, the seated flag cleared, and the finish-animation task started (1200 ms).
boost::asio::awaitable<void> stand_up(std::shared_ptr<Circuit> circuit);
// Before a teleport: nothing when not seated; else stand_up and a 1500 ms settle wait.
boost::asio::awaitable<void> stand_up_first(std::shared_ptr<Circuit> circuit);
// After `delay_ms`: FINISH_ANIM, 200 ms, a plain update, then the stock stand animation unless
// the avatar sat down again. A run less than 1500 ms after the last accepted one does nothing.
boost::asio::awaitable<void> finish_anim_task(std::shared_ptr<Circuit> circuit, std::uint64_t delay_ms);

// ---- movement commands' bodies (the session is already found) ----

struct WalkOutcome {
    bool arrived = false;
    bool cancelled = false;
};
// Whether (x, y, z) is a target a walk accepts: finite, x and y within 0..256.
bool valid_walk_target(double x, double y, double z);
boost::asio::awaitable<WalkOutcome> walk_to(std::shared_ptr<Circuit> circuit, double x, double y, double z);
boost::asio::awaitable<void> stop_movement(std::shared_ptr<Circuit> circuit);
// Holds the direction mask (AT_POS | AT_NEG | LEFT_POS | LEFT_NEG); answers whether it moves.
boost::asio::awaitable<bool> move_control(std::shared_ptr<Circuit> circuit, std::uint64_t mask);
// Answers the seated flag after the pulse.
boost::asio::awaitable<bool> set_flying(std::shared_ptr<Circuit> circuit, bool flying);
boost::asio::awaitable<void> sit_ground(std::shared_ptr<Circuit> circuit);

// ---- sitting on objects ----

struct SitStatePayload {
    bool sitting = false;
    std::string object_id;
    std::optional<std::string> error;
};
Json sit_state_payload_json(SitStatePayload payload);
// Sets sit pending, sends AgentRequestSit for the object and starts the sit watchdog.
boost::asio::awaitable<void> request_sit(std::shared_ptr<Circuit> circuit, std::string agent_id,
                                         std::string session_id, std::string object_id);
// 10 s after its start: when the sit is still pending and the avatar is not seated, clears the
// flag and reports the failure ("sit-state"), only while the circuit is still the live one.
boost::asio::awaitable<void> sit_watchdog(std::shared_ptr<Circuit> circuit);

// ---- location link ----

// https://<host>/secondlife/<region, percent-encoded>/<x>/<y>/<z>, coordinates rounded
// (128/128/25 when the position is not known); without a host, secondlife://<region>/<x>/<y>/<z>,
// the location link of a grid that has no map web host (one given by its login URL).
std::string location_link(std::string_view host, std::string_view region, std::optional<std::array<double, 3>> position);

}  // namespace zoph
