// Control pulses, standing up, walking and the posture commands on virtual time: what goes out,
// when, and with which control flags.
#include <gtest/gtest.h>


#include "avatar/avatar_recording.hpp"
#include "bridge/avatar/avatar.hpp"
#include "bridge/circuit/agent_update.hpp"
#include "bridge/eventqueue/effects.hpp"

namespace zoph {
namespace {

using testing::RecordingSession;
using testing::Sent;

// (time, control flags, reliable) of every AgentUpdate.
std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> updates(RecordingSession& r) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> out;
    // Times are virtual milliseconds, and the list keeps the order of sending, so one comparison
    // checks timing, flags and reliability together.
    for (const Sent& s : r.named("AgentUpdate")) out.emplace_back(s.at, s.control_flags(), s.reliable);
    return out;
}
using U = std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>;

// The circuit is taken by value: the coroutine's frame then owns a reference that lasts across its
// suspensions. The wrappers below do the same.
asio::awaitable<int> pulse_then(std::shared_ptr<Circuit> c, std::uint64_t flags) {
    co_await send_control_pulse(c, flags);
    co_return 0;
}

TEST(ControlPulse, TwoOrThreeReliableUpdates150msApartKeepingFly) {
    {
        RecordingSession r;
        // A pulse without flags is two updates, at 0 and 150 ms. One with STAND_UP, as in the next
        // block, is three and ends at 300 ms.
        r.run(pulse_then(r.circuit, 0));
        EXPECT_EQ(updates(r), (U{{0, 0, true}, {150, 0, true}}));
    }
    {
        RecordingSession r;
        r.circuit->set_flying(true);
        r.run(pulse_then(r.circuit, STAND_UP));
        // 0x12000 is STAND_UP with the FLY bit added from the circuit's state. A pulse that left
        // the bit out would tell the region to land the avatar.
        EXPECT_EQ(updates(r), (U{{0, 0x12000, true}, {150, 0x12000, true}, {300, 0x12000, true}}));
    }
    {
        RecordingSession r;  // before the region handshake: nothing goes out, the time still passes
        r.circuit->with_state([](CircuitState& s) { s.region_ready = false; });
        r.run(pulse_then(r.circuit, STAND_UP));
        EXPECT_TRUE(updates(r).empty());
        // The two gaps of 150 ms pass even when nothing may be sent, so whatever a caller does
        // after the pulse keeps its timing.
        EXPECT_EQ(r.now(), 300u);
    }
}

asio::awaitable<int> stand_then(std::shared_ptr<Circuit> c) {
    co_await stand_up(c);
    co_return 0;
}
asio::awaitable<int> stand_first_then(std::shared_ptr<Circuit> c) {
    co_await stand_up_first(c);
    co_return 0;
}
asio::awaitable<int> idle(std::uint64_t ms, std::shared_ptr<Circuit> c) {
    // Sleeps on the session's own clock. Running this moves virtual time forward, which lets tasks
    // left behind by earlier commands reach their wake-up times.
    ClockTicker t(c->clock_handle());
    co_await t.sleep(ms);
    co_return 0;
}

TEST(StandUp, FinishAnimationDebounce1499And1500) {
    // The debounce runs from the start of one animation task to the start of the next. The first
    // starts at 300 ms. With a gap of 1499 the second stand-up begins at 1499 and its task would
    // start at 1799, so it is dropped; with 1500 it starts at 1800 and runs.
    for (std::uint64_t gap : {1499u, 1500u}) {
        SCOPED_TRACE(gap);
        RecordingSession r;
        r.run(stand_then(r.circuit));       // pulse at 0, 150, 300; its animation task starts at 300
        // The animation task runs on its own after stand_up returns. Its sleep must be registered
        // before the clock moves on, or it would be measured from a later time.
        ASSERT_TRUE(r.clock->wait_for_sleepers(1));
        r.run(idle(gap - 300, r.circuit));  // so the second stand-up's task starts `gap` ms after it
        r.run(stand_then(r.circuit));
        // By now the first task is done, so only the longer gap leaves a sleeper to wait for. At
        // 1499 there is none and the wait would fail.
        if (gap == 1500) {
            ASSERT_TRUE(r.clock->wait_for_sleepers(1));
        }
        r.run(idle(3000, r.circuit));
        const auto anims = r.named("AgentAnimation");
        ASSERT_EQ(anims.size(), gap == 1499 ? 1u : 2u);
        // The task starts at 300, sleeps 1200 ms, sends FINISH_ANIM at 1500, and 200 ms later
        // sends the plain update and the stand animation at 1700.
        EXPECT_EQ(anims[0].at, 300u + 1200 + 200);
        EXPECT_EQ(anims[0].blocks["AnimationList"][0]["AnimID"], std::string(STAND_ANIMATION_ID));
        EXPECT_EQ(anims[0].blocks["AnimationList"][0]["StartAnim"], true);
        U finish;
        // The pulse's updates are reliable and the task's are not, so this filter leaves only what
        // the animation tasks sent: two updates for each task that ran.
        for (auto [at, flags, reliable] : updates(r))
            if (!reliable) finish.emplace_back(at, flags, reliable);
        EXPECT_EQ(finish[0], std::make_tuple(1500u, FINISH_ANIM, false));
        EXPECT_EQ(finish[1], std::make_tuple(1700u, 0u, false));
        EXPECT_EQ(finish.size(), gap == 1499 ? 2u : 4u);
    }
}

asio::awaitable<int> effect(Effect e, std::shared_ptr<Circuit> c, std::shared_ptr<AppState> app) {
    co_await apply_effect(std::move(e), std::move(c), std::move(app));
    co_return 0;
}

TEST(StandUp, TheStandUpEffectRunsTheTaskAfterItsDelay) {
    RecordingSession r;
    EffectServices services;
    // The effect reaches the task through this table of services. The table outlives the test's
    // session, so it is emptied again once the task has run.
    services.finish_anim_task = finish_anim_task;
    set_effect_services(services);
    // The effect's 2000 ms take the place of the usual 1200 ms delay: FINISH_ANIM goes out at
    // 2000, the plain update and the animation at 2200.
    r.run(effect(Effect::StandUp{2000}, r.circuit, r.app));
    ASSERT_TRUE(r.clock->wait_for_sleepers(1));
    r.run(idle(2500, r.circuit));
    set_effect_services({});
    EXPECT_EQ(updates(r), (U{{2000, FINISH_ANIM, false}, {2200, 0, false}}));
    ASSERT_EQ(r.named("AgentAnimation").size(), 1u);
    EXPECT_EQ(r.named("AgentAnimation")[0].at, 2200u);
}

TEST(StandUp, StandUpFirstWaits1500msOnlyWhenSeated) {
    RecordingSession r;
    r.run(stand_first_then(r.circuit));
    // An avatar that is not seated costs no time and no message, so callers can use this before
    // any movement.
    EXPECT_EQ(r.now(), 0u);
    EXPECT_TRUE(r.sent().empty());

    r.circuit->set_seated(true);
    const std::uint64_t start = r.now();
    r.run(stand_first_then(r.circuit));
    // The pulse takes 300 ms, and the further 1500 ms give the region time to act on it before the
    // caller goes on.
    EXPECT_EQ(r.now() - start, 300u + 1500u);
    EXPECT_FALSE(r.circuit->is_seated());
    // Only reliable updates are counted, because the animation task can send its unreliable ones
    // during the same wait.
    std::size_t reliable = 0;
    for (auto u : updates(r)) reliable += std::get<2>(u) ? 1 : 0;
    EXPECT_EQ(reliable, 3u);
}

TEST(StandUp, SittingDownAgainDuringTheDelaySkipsTheAnimation) {
    RecordingSession r;
    r.run(stand_then(r.circuit));
    // stand_up returned at 300 ms with its animation task still asleep, so the avatar sits down
    // again inside the delay. The task still sends its two updates but leaves out the animation.
    r.circuit->set_seated(true);
    r.run(idle(2000, r.circuit));
    EXPECT_TRUE(r.named("AgentAnimation").empty());
    EXPECT_EQ(updates(r).size(), 5u);  // three of the pulse, FINISH_ANIM and the plain one
}

asio::awaitable<WalkOutcome> walk(std::shared_ptr<Circuit> c, double x, double y) { return walk_to(c, x, y, 25); }
asio::awaitable<int> stop(std::shared_ptr<Circuit> c) {
    co_await stop_movement(c);
    co_return 0;
}

TEST(Walk, StopCancelsItAndTheStopCommandSendsItsOwnStop) {
    RecordingSession r;
    // start leaves the walk running while the test does other things; finish later moves the clock
    // on and collects the outcome.
    auto walking = r.start(walk(r.circuit, 200, 128));
    r.advance_to(250);
    r.run(stop(r.circuit));
    auto walked = r.finish(walking);
    EXPECT_TRUE(walked.cancelled);
    EXPECT_FALSE(walked.arrived);
    // Steps at 0, 120, 240; the stop at 250 (STOP, 80 ms, plain); the walk's step at 360 sees it.
    EXPECT_EQ(updates(r), (U{{0, AT_POS, false}, {120, AT_POS, false}, {240, AT_POS, false},
                             {250, STOP, false}, {330, 0, false}}));
}

// Direction keys pressed 130 ms into a walk toward a point 3 m away that is never reached.
WalkOutcome walk_with_keys(RecordingSession& r, std::uint64_t mask) {
    auto walking = r.start(walk(r.circuit, 128, 131));
    // 130 ms falls between the walk's steps at 120 and 240, so the keys arrive while the walk
    // sleeps and it finds the change at its next step.
    r.advance_to(130);
    r.run(move_control(r.circuit, mask));
    return r.finish(walking, 60000, 10);
}

TEST(Walk, ForwardAloneKeepsItRunningAnyOtherMaskCancels) {
    {
        RecordingSession r;
        r.circuit->with_state([](CircuitState& s) { s.position = Vec3d{128, 128, 25}; });
        // AT_POS is the very flag the walk sends with each step, so pressing forward alone does
        // not contradict it. Adding LEFT_POS below steers elsewhere and takes over from the walk.
        auto w = walk_with_keys(r, AT_POS);
        EXPECT_FALSE(w.cancelled);
    }
    {
        RecordingSession r;
        r.circuit->with_state([](CircuitState& s) { s.position = Vec3d{128, 128, 25}; });
        auto w = walk_with_keys(r, AT_POS | LEFT_POS);
        EXPECT_TRUE(w.cancelled);
        EXPECT_EQ(updates(r).back(), std::make_tuple(130u, AT_POS | LEFT_POS, false));  // no STOP of the walk
    }
}

TEST(Walk, StandsUpOrLandsFirst) {
    {
        RecordingSession r;
        r.circuit->set_seated(true);
        r.circuit->with_state([](CircuitState& s) { s.position = Vec3d{128, 128, 25}; });
        // The target is where the avatar already stands, so what goes out is the preparation and
        // the stop on arrival, with no steps between them.
        r.run(walk(r.circuit, 128, 128));
        auto u = updates(r);
        ASSERT_GE(u.size(), 3u);
        EXPECT_EQ(u[2], std::make_tuple(300u, STAND_UP, true));
        EXPECT_EQ(u[3], std::make_tuple(480u, STOP, false));  // arrived at the first check, 180 ms later
    }
    {
        RecordingSession r;
        r.circuit->set_flying(true);
        r.circuit->with_state([](CircuitState& s) { s.position = Vec3d{128, 128, 25}; });
        r.run(walk(r.circuit, 128, 128));
        // Landing sends one plain update with the fly bit gone and waits 200 ms. The arrival's
        // STOP is then followed by a plain update after 60 ms, where the stop command above waits
        // 80.
        EXPECT_EQ(updates(r), (U{{0, 0, false}, {200, STOP, false}, {260, 0, false}}));
        EXPECT_FALSE(r.circuit->is_flying());
    }
}

// Part of the posture table: what each command leaves in the state and sends.
asio::awaitable<int> posture(std::shared_ptr<Circuit> c, std::string what) {
    // "keys-forward" presses both AT_POS and AT_NEG, which is 1 | 2 = 3. The table expects 3
    // unchanged: opposite keys are passed on, not cancelled against each other.
    if (what == "keys-zero") co_await move_control(c, 0);
    else if (what == "keys-forward") co_await move_control(c, AT_POS | AT_NEG);
    else if (what == "fly") co_await set_flying(c, true);
    else if (what == "land") co_await set_flying(c, false);
    else if (what == "sit-ground") co_await sit_ground(c);
    else if (what == "stand") co_await stand_up(c);
    co_return 0;
}

TEST(Posture, CommandsLeaveTheStateAndSendAsTheTableSays) {
    struct Row {
        const char* what;
        bool seated, flying;
        std::uint64_t persistent_before;
        // expected
        std::uint64_t persistent;
        bool seated_after, flying_after;
        U sent;
    };
    // Zero keys clear the held controls but leave a seated avatar seated, while other keys stand
    // it up first and follow 120 ms after the pulse. Flying from a seat joins STAND_UP and FLY in
    // one pulse of three. Sitting on the ground while flying lands first: two updates at 0 and
    // 150, a wait of 800 ms, then the sit pulse from 950. Landing does not touch the seat.
    const Row rows[] = {
        {"keys-zero", true, false, 5, 0, true, false, {{0, 0, false}}},
        {"keys-forward", false, false, 0, 3, false, false, {{0, 3, false}}},
        {"keys-forward", true, false, 0, 3, false, false,
         {{0, STAND_UP, true}, {150, STAND_UP, true}, {300, STAND_UP, true}, {420, 3, false}}},
        {"fly", false, false, 0, 0, false, true, {{0, FLY, true}, {150, FLY, true}}},
        {"fly", true, false, 0, 0, false, true, {{0, STAND_UP | FLY, true}, {150, STAND_UP | FLY, true}, {300, STAND_UP | FLY, true}}},
        {"land", true, true, 0, 0, true, false, {{0, 0, true}, {150, 0, true}}},
        {"sit-ground", false, true, 1, 0, true, false,
         {{0, 0, true}, {150, 0, true}, {950, SIT_ON_GROUND, true}, {1100, SIT_ON_GROUND, true}, {1250, SIT_ON_GROUND, true}}},
        {"sit-ground", false, false, 0, 0, true, false,
         {{0, SIT_ON_GROUND, true}, {150, SIT_ON_GROUND, true}, {300, SIT_ON_GROUND, true}}},
        {"stand", false, false, 0, 0, false, false, {{0, STAND_UP, true}, {150, STAND_UP, true}, {300, STAND_UP, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + (row.seated ? " seated" : "") + (row.flying ? " flying" : ""));
        RecordingSession r;
        // These setters change the state without sending anything, so the list compared below
        // holds only the command's own updates.
        r.circuit->set_seated(row.seated);
        r.circuit->set_flying(row.flying);
        r.circuit->set_persistent_controls(row.persistent_before);
        r.run(posture(r.circuit, row.what));
        EXPECT_EQ(r.circuit->persistent_controls(), row.persistent);
        EXPECT_EQ(r.circuit->is_seated(), row.seated_after);
        EXPECT_EQ(r.circuit->is_flying(), row.flying_after);
        // Virtual time stops when the command returns, at 300 ms for a plain stand-up. The
        // animation task's updates, due 1200 ms later, are therefore not in the expected lists.
        EXPECT_EQ(updates(r), row.sent);
    }
}

}  // namespace
}  // namespace zoph
