/*
 * Turns avatar commands into timed sequences of messages on one circuit. Each command is a
 * coroutine that waits through a ClockTicker and sends its control flags with send_update, either
 * as a pulse of repeats or as single updates. Longer-lived intent sits in the circuit itself: the
 * persistent controls, the flying and seated flags, the pending sit and the rotation. Commands
 * overlap at their waits, so the code reads these again after sleeping. Standing up and sitting on
 * an object also start detached tasks that finish the animation or report a sit that got no
 * result.
 */
#include "bridge/avatar/avatar.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <cstdio>
#include <limits>

#include "bridge/circuit/agent_update.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"

namespace zoph {

namespace asio = boost::asio;

Json agent_animation_blocks(std::string_view agent_id, std::string_view session_id, std::string_view anim_id,
                            bool start) {
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}})},
                {"AnimationList", Json::array({{{"AnimID", anim_id}, {"StartAnim", start}}})},
                {"PhysicalAvatarEventList", Json::array()}};
}

namespace {

constexpr std::uint64_t kPulseSpacingMs = 150;
constexpr std::uint64_t kStandUpAnimDelayMs = 1200;
constexpr std::uint64_t kTeleportSettleMs = 1500;
constexpr std::uint64_t kFinishAnimDebounceMs = 1500;
constexpr std::uint64_t kFinishAnimSpacingMs = 200;

// Together with the step time this bounds a walk to 300 * 120 ms, about 36 seconds.
constexpr int kWalkStepLimit = 300;
constexpr std::uint64_t kWalkStepMs = 120;
constexpr double kArrivalSquared = 1.8225;  // 1.35 m
constexpr std::uint64_t kAfterStandMs = 180;
constexpr std::uint64_t kAfterLandingMs = 200;
constexpr std::uint64_t kWalkStopGapMs = 60;
constexpr std::uint64_t kStopGapMs = 80;
constexpr std::uint64_t kMoveAfterStandMs = 120;
constexpr std::uint64_t kLandBeforeSitMs = 800;
constexpr std::uint64_t kSitWatchdogMs = 10000;

// Sends one AgentUpdate when it can be built.
void send_update(Circuit& circuit, std::uint64_t extra, bool reliable) {
    // There is no retry: a walk step whose update cannot be built still sleeps and counts towards
    // the step limit.
    if (auto update = build_agent_update(circuit, extra)) circuit.send_message_now(*update, reliable);
}

// The operations below share one ticker per command, so a manual clock sees each command as one
// task that sleeps and wakes in order.
asio::awaitable<void> pulse(Circuit& circuit, std::uint64_t flags, ClockTicker& ticker) {
    // The FLY bit is fixed for the whole pulse, so callers change the flying flag before calling.
    // Flags other than 0 go out at 0, 150 and 300 ms, flags of 0 at 0 and 150 ms.
    const std::uint64_t sent = flags | (circuit.is_flying() ? FLY : 0);
    const int count = flags != 0 ? 3 : 2;
    for (int i = 0; i < count; ++i) {
        if (i > 0) co_await ticker.sleep(kPulseSpacingMs);
        send_update(circuit, sent, true);
    }
}

// Sleeps until `deadline` of the circuit clock. Detached tasks count their waits from the moment
// they were started, not from when the runtime first ran them.
asio::awaitable<void> sleep_until(ClockTicker& ticker, std::uint64_t deadline) {
    // The comparison keeps the unsigned subtraction from wrapping to a huge wait when the deadline
    // has already passed.
    const std::uint64_t now = ticker.now_ms();
    co_await ticker.sleep(deadline > now ? deadline - now : 0);
}

asio::awaitable<void> finish_anim_from(std::shared_ptr<Circuit> circuit, std::uint64_t delay_ms, std::uint64_t started) {
    ClockTicker ticker(circuit->clock_handle());
    const std::uint64_t last = circuit->last_stand_ms.load();
    // Zero means no run was accepted yet. With the last run at 4000, a start at 5000 is 1000 ms
    // later and ends here; a start at 5500 goes on. A start before the stored time counts as 0 ms
    // and ends too.
    if (last != 0 && (started > last ? started - last : 0) < kFinishAnimDebounceMs) co_return;
    // Stored before the first wait, so a second task started during the delay already sees this
    // run.
    circuit->last_stand_ms.store(started);
    co_await sleep_until(ticker, started + delay_ms);
    send_update(*circuit, FINISH_ANIM, false);
    co_await ticker.sleep(kFinishAnimSpacingMs);
    send_update(*circuit, 0, false);
    // The avatar may have sat down during the waits, and a stand animation would then play over
    // the sitting one.
    if (circuit->is_seated()) co_return;
    auto ids = circuit->session_ids();
    if (!ids) co_return;
    circuit->send_message_now("AgentAnimation", agent_animation_blocks(ids->first, ids->second, STAND_ANIMATION_ID, true),
                              true);
}

void start_finish_anim(std::shared_ptr<Circuit> circuit, std::uint64_t delay_ms) {
    // Read before the spawn, so a busy runtime does not lengthen the delay. The lambda passes its
    // shared pointer by value into the coroutine, which keeps the circuit alive until the task
    // ends.
    const std::uint64_t started = circuit->now_ms();
    asio::co_spawn(
        runtime(), [circuit = std::move(circuit), delay_ms, started]() { return finish_anim_from(circuit, delay_ms, started); },
        asio::detached);
}

asio::awaitable<void> sit_watchdog_from(std::shared_ptr<Circuit> circuit, std::uint64_t started) {
    {
        ClockTicker ticker(circuit->clock_handle());
        co_await sleep_until(ticker, started + kSitWatchdogMs);
    }
    bool pending = false;
    circuit->with_state([&](CircuitState& s) { pending = s.sit_pending; });
    // Either sign is enough to stay quiet: the pending flag was cleared, or the avatar is seated
    // by now.
    if (!pending || circuit->is_seated()) co_return;
    circuit->set_sit_pending(false);
    // An old circuit's failure must not reach a session that started since.
    emit_if_live(circuit.get(), "sit-state",
                 sit_state_payload_json({false, "", std::string("Could not sit there - the object did not respond.")}));
}

// Returns right after the pulse, about 300 ms in; the finishing animation runs on in its own task.
asio::awaitable<void> stand(const std::shared_ptr<Circuit>& circuit, ClockTicker& ticker) {
    co_await pulse(*circuit, STAND_UP, ticker);
    circuit->set_seated(false);
    start_finish_anim(circuit, kStandUpAnimDelayMs);
}

// Rounded half away from zero into 64 bits: NaN gives 0, values beyond the range the limits.
std::int64_t rounded_coordinate(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // The literal is 2 to the 63rd, the first double beyond the 64-bit range. Casting such a value
    // would be undefined, so the limits are returned before the cast.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

}  // namespace

asio::awaitable<void> send_control_pulse(std::shared_ptr<Circuit> circuit, std::uint64_t flags) {
    ClockTicker ticker(circuit->clock_handle());
    co_await pulse(*circuit, flags, ticker);
}

asio::awaitable<void> stand_up(std::shared_ptr<Circuit> circuit) {
    ClockTicker ticker(circuit->clock_handle());
    co_await stand(circuit, ticker);
}

asio::awaitable<void> stand_up_first(std::shared_ptr<Circuit> circuit) {
    if (!circuit->is_seated()) co_return;
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "teleport: standing up first (we're seated)");
    ClockTicker ticker(circuit->clock_handle());
    co_await stand(circuit, ticker);
    // Long enough for the detached task, which sends its two updates 1200 and 1400 ms after the
    // stand.
    co_await ticker.sleep(kTeleportSettleMs);
}

asio::awaitable<void> finish_anim_task(std::shared_ptr<Circuit> circuit, std::uint64_t delay_ms) {
    const std::uint64_t started = circuit->now_ms();
    co_await finish_anim_from(std::move(circuit), delay_ms, started);
}

// ---- movement ----

bool valid_walk_target(double x, double y, double z) {
    // The range checks already refuse NaN and infinity for x and y; the finite test decides only
    // for z.
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && x >= 0 && x <= 256 && y >= 0 && y <= 256;
}

asio::awaitable<WalkOutcome> walk_to(std::shared_ptr<Circuit> circuit, double x, double y, double z) {
    (void)z;  // heights take no part in steering
    ClockTicker ticker(circuit->clock_handle());
    if (circuit->is_seated()) {
        co_await stand(circuit, ticker);
        co_await ticker.sleep(kAfterStandMs);
    }
    if (circuit->is_flying()) {
        circuit->set_flying(false);
        send_update(*circuit, 0, false);
        co_await ticker.sleep(kAfterLandingMs);
    }
    // This mask also marks the walk as running: a command that stores another one, such as
    // stop_movement with 0, cancels it at the next step.
    circuit->set_persistent_controls(AT_POS);
    WalkOutcome outcome;
    for (int step = 0; step < kWalkStepLimit; ++step) {
        if (circuit->persistent_controls() != AT_POS) {
            outcome.cancelled = true;
            break;
        }
        // Until a position is known, steering assumes the middle of the region.
        const Vec3d at = circuit->known_agent_position().value_or(Vec3d{128.0, 128.0, 0.0});
        const double dx = x - at.x, dy = y - at.y;
        // Compares squares to spare the root: 1.0 and 0.9 m away gives 1.81, which has arrived.
        if (dx * dx + dy * dy <= kArrivalSquared) {
            outcome.arrived = true;
            break;
        }
        const double yaw = std::atan2(dy, dx);
        // A turn about the vertical axis only. A target straight along +y has a yaw of 90 degrees,
        // giving z and w of about 0.707.
        circuit->with_state([&](CircuitState& s) { s.rotation = Quatd{0.0, 0.0, std::sin(yaw / 2), std::cos(yaw / 2)}; });
        send_update(*circuit, 0, false);
        co_await ticker.sleep(kWalkStepMs);
    }
    // Reached on arrival or when the steps run out, where both outcome flags stay false. After a
    // cancel the newer command's controls are left alone.
    if (circuit->persistent_controls() == AT_POS) {
        circuit->set_persistent_controls(0);
        send_update(*circuit, STOP, false);
        co_await ticker.sleep(kWalkStopGapMs);
        send_update(*circuit, 0, false);
    }
    co_return outcome;
}

asio::awaitable<void> stop_movement(std::shared_ptr<Circuit> circuit) {
    ClockTicker ticker(circuit->clock_handle());
    circuit->set_persistent_controls(0);
    send_update(*circuit, STOP, false);
    co_await ticker.sleep(kStopGapMs);
    send_update(*circuit, 0, false);
}

asio::awaitable<bool> move_control(std::shared_ptr<Circuit> circuit, std::uint64_t mask) {
    ClockTicker ticker(circuit->clock_handle());
    // Releasing the keys, mask 0, does not make a seated avatar stand.
    if (mask != 0 && circuit->is_seated()) {
        co_await stand(circuit, ticker);
        co_await ticker.sleep(kMoveAfterStandMs);
    }
    circuit->set_persistent_controls(mask);
    send_update(*circuit, 0, false);
    co_return mask != 0;
}

asio::awaitable<bool> set_flying(std::shared_ptr<Circuit> circuit, bool flying) {
    ClockTicker ticker(circuit->clock_handle());
    std::uint64_t extra = 0;
    if (flying && circuit->is_seated()) {
        // Cleared before the pulse, which then carries STAND_UP and FLY together in three updates;
        // without standing up, two are sent.
        circuit->set_seated(false);
        extra = STAND_UP;
    }
    circuit->set_flying(flying);
    co_await pulse(*circuit, extra, ticker);
    co_return circuit->is_seated();
}

asio::awaitable<void> sit_ground(std::shared_ptr<Circuit> circuit) {
    ClockTicker ticker(circuit->clock_handle());
    circuit->set_persistent_controls(0);
    if (circuit->is_flying()) {
        circuit->set_flying(false);
        co_await pulse(*circuit, 0, ticker);
        co_await ticker.sleep(kLandBeforeSitMs);
    }
    // Repeated because another command can set the flag during the waits above, and the pulse
    // would then add FLY.
    circuit->set_flying(false);
    co_await pulse(*circuit, SIT_ON_GROUND, ticker);
    circuit->with_state([](CircuitState& s) { s.seated = true; });
}

// ---- sitting on objects ----

Json sit_state_payload_json(SitStatePayload payload) {
    Json out{{"sitting", payload.sitting}, {"objectId", std::move(payload.object_id)}};
    if (payload.error) out["error"] = std::move(*payload.error);
    return out;
}

asio::awaitable<void> request_sit(std::shared_ptr<Circuit> circuit, std::string agent_id, std::string session_id,
                                  std::string object_id) {
    // Set before the send can suspend, so the flag is in place by the time an answer arrives.
    circuit->set_sit_pending(true);
    Json blocks{{"AgentData", Json::array({{{"AgentID", std::move(agent_id)}, {"SessionID", std::move(session_id)}}})},
                {"TargetObject", Json::array({{{"TargetID", std::move(object_id)}, {"Offset", Json::array({0.0, 0.0, 0.0})}}})}};
    co_await circuit->send_message("AgentRequestSit", std::move(blocks), true);
    // The ten seconds count from the end of the send, not from the request.
    const std::uint64_t started = circuit->now_ms();
    asio::co_spawn(runtime(), [circuit, started]() { return sit_watchdog_from(circuit, started); }, asio::detached);
}

asio::awaitable<void> sit_watchdog(std::shared_ptr<Circuit> circuit) {
    const std::uint64_t started = circuit->now_ms();
    co_await sit_watchdog_from(std::move(circuit), started);
}

// ---- location link ----

std::string location_link(std::string_view host, std::string_view region, std::optional<std::array<double, 3>> position) {
    const std::array<double, 3> at = position.value_or(std::array<double, 3>{128.0, 128.0, 25.0});
    // For region Foo at 10.5, 20.2, -0.4 either form ends in Foo/11/20/0.
    const std::string head = host.empty() ? std::string("secondlife://") : "https://" + std::string(host) + "/secondlife/";
    return head + percent_encoded(region) + "/" +
           std::to_string(rounded_coordinate(at[0])) + "/" + std::to_string(rounded_coordinate(at[1])) + "/" +
           std::to_string(rounded_coordinate(at[2]));
}

}  // namespace zoph
