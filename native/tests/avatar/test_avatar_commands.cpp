// The avatar's commands through the dispatcher: argument checks, session checks, sitting on an
// object with its watchdog, and the location link.
#include <gtest/gtest.h>

#include <future>

#include "avatar/avatar_recording.hpp"
#include "bridge/avatar/avatar.hpp"
#include "bridge/map/map_web.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/eventqueue/effects.hpp"
#include "core/events.hpp"
#include "commands/dispatch.hpp"

namespace zoph {
namespace {

using testing::EventLog;
using testing::RecordingSession;

// Runs a command while the recording session's clock moves; answers its result.
CommandResult call(RecordingSession& r, const std::string& name, Json args, std::uint64_t limit_ms = 5000) {
    // The callback holds its own reference to the promise, so the promise stays alive however late
    // the command answers. A promise takes one value only, so a command must call back exactly
    // once.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatch_command(name, std::move(args), [promise](const CommandResult& c) { promise->set_value(c); }));
    // Each pass waits up to 1 ms of real time for the answer, then moves the virtual clock by 1
    // ms, so a command that sleeps between messages can finish. A command whose pauses add up to
    // 420 ms needs about 420 passes, well within the default limit.
    for (std::uint64_t t = 0; future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && t < limit_ms; ++t) r.advance(1);
    return future.get();
}

// Counts everything logged so far under that name without waiting, so a caller that expects an
// event has to wait for it first.
std::size_t count(EventLog& log, const std::string& name) {
    std::size_t n = 0;
    for (auto& [ev, payload] : log.all()) n += ev == name ? 1 : 0;
    return n;
}

TEST(AvatarCommands, WalkTargetsAndArgumentsAreCheckedFirst) {
    RecordingSession r;
    // With no session, a target that passes the range check fails on the session instead. The
    // error text therefore tells which of the two checks refused the call.
    r.app->set_current_session(std::nullopt);
    // Each target breaks one bound by a little and keeps the other coordinates valid: x is 0.5
    // above the upper limit, y is 0.1 below the lower one.
    for (Json bad : {Json{{"x", 256.5}, {"y", 0}, {"z", 0}}, Json{{"x", 0}, {"y", -0.1}, {"z", 0}}}) {
        auto out = call(r, "sl_walk_to", bad);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, "Walk target must be valid region coordinates (X/Y 0-256).");
    }
    // The upper bound is inclusive and height has no such limit: 256 and a z of 5000 pass the
    // range check, and the call gets as far as the session check.
    EXPECT_EQ(call(r, "sl_walk_to", Json{{"x", 256}, {"y", 0}, {"z", 5000}}).error, "No active session");
    // A number given as text is refused, not converted, and the error has to name the argument.
    auto typed = call(r, "sl_walk_to", Json{{"x", "1"}, {"y", 0}, {"z", 0}});
    EXPECT_FALSE(typed.ok);
    EXPECT_NE(typed.error.find("x"), std::string::npos);
    EXPECT_NE(call(r, "sl_move_control", Json{{"forward", 1}, {"back", false}, {"left", false}, {"right", false}}).error.find("forward"),
              std::string::npos);
    // Asking for the state without a session is no error: the command answers a value with ok
    // false and both postures false.
    EXPECT_EQ(call(r, "sl_avatar_state", Json::object()).value, (Json{{"ok", false}, {"sitting", false}, {"flying", false}}));
}

TEST(AvatarCommands, WalkToAnswersHowItEnded) {
    RecordingSession r;
    // Nothing moves the avatar in a recording session, so it has to stand within arrival distance
    // from the start. Here the target is 0.5 m away.
    r.circuit->with_state([](CircuitState& s) { s.position = Vec3d{128, 128, 25}; });
    auto out = call(r, "sl_walk_to", Json{{"x", 128.5}, {"y", 128}, {"z", 25}});
    EXPECT_EQ(out.value, (Json{{"ok", true}, {"arrived", true}, {"cancelled", false}, {"x", 128.5}, {"y", 128}, {"z", 25}}));
    // The next calls build on one another: the sit sets the seated state, the state command reads
    // it back, and the movement keys then end it.
    EXPECT_EQ(call(r, "sl_sit_ground", Json::object()).value, (Json{{"ok", true}, {"sitting", true}, {"flying", false}}));
    EXPECT_EQ(call(r, "sl_avatar_state", Json::object()).value, (Json{{"ok", true}, {"sitting", true}, {"flying", false}}));
    EXPECT_EQ(call(r, "sl_move_control", Json{{"forward", true}, {"back", false}, {"left", false}, {"right", false}}).value,
              (Json{{"ok", true}, {"moving", true}}));
    EXPECT_FALSE(r.circuit->is_seated());  // keys stand a seated avatar up first
}

TEST(AvatarCommands, ObjectSitRefusesWhatTheCodecWouldSendAsTheNilId) {
    RecordingSession r;
    struct Row {
        const char* id;
        bool sent;
    };
    // The first four rows are one id in different spellings: lower case, upper case, in braces and
    // without dashes. All must go out in the lower-case dashed form. The later rows include text
    // that is no id and the nil id in both spellings, and must send nothing.
    const Row rows[] = {
        {"5f1e0000-0000-0000-0000-000000000001", true}, {"5F1E0000-0000-0000-0000-000000000001", true},
        {"{5f1e0000-0000-0000-0000-000000000001}", true}, {"5f1e0000000000000000000000000001", true},
        {"abc", false}, {"", false}, {"00000000-0000-0000-0000-000000000000", false}, {"00000000000000000000000000000000", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        // All rows share one session, so the messages of the row before are dropped to make the
        // size checks count this row alone.
        r.clear();
        auto out = call(r, "sl_object_sit", Json{{"objectId", row.id}});
        if (row.sent) {
            EXPECT_EQ(out.value, (Json{{"ok", true}, {"pending", true}}));
            ASSERT_EQ(r.named("AgentRequestSit").size(), 1u);
            EXPECT_EQ(r.named("AgentRequestSit")[0].blocks["TargetObject"][0]["TargetID"], "5f1e0000-0000-0000-0000-000000000001");
        } else {
            EXPECT_EQ(out.error, "No object");
            EXPECT_TRUE(r.named("AgentRequestSit").empty());
        }
    }
    // The session is checked before the object: an id that gave "No object" above now gives the
    // session error.
    r.app->set_current_session(std::nullopt);
    EXPECT_EQ(call(r, "sl_object_sit", Json{{"objectId", ""}}).error, "No active session");
}

// A simulator message handed to the circuit's dispatcher as the receiver would.
void deliver(RecordingSession& r, const Json& msg) {
    // The handler only collects its effects while it holds the circuit's state. They are applied
    // after with_state has returned, because applying them needs the circuit and the app
    // themselves.
    Effects out;
    r.circuit->with_state([&](CircuitState& s) { out = dispatch_udp_message(s, msg); });
    testing::run(apply_effects(std::move(out), r.circuit, r.app));
}

TEST(AvatarCommands, EachSitEndsInExactlyOneSitState) {
    const Json response{{"name", "AvatarSitResponse"}, {"blocks", {{"SitObject", Json::array({{{"ID", "5f1e0000-0000-0000-0000-000000000001"}}})}}}};
    const Json alert{{"name", "AlertMessage"}, {"blocks", {{"AlertData", Json::array({{{"Message", nul_terminated_base64("CantSitNoRoom")}}})},
                                                         {"AlertInfo", Json::array({{{"Message", nul_terminated_base64("CantSitNoRoom")}, {"ExtraParams", nul_terminated_base64("")}}})}}}};
    for (const char* answer : {"response", "alert", "silence"}) {
        SCOPED_TRACE(answer);
        // A new session and log for each answer let the count of "sit-state" start from zero.
        RecordingSession r;
        EventLog log;
        // The command itself answers only that the sit is pending; how it ended comes later as an
        // event, so the result is not looked at here.
        call(r, "sl_object_sit", Json{{"objectId", "5f1e0000-0000-0000-0000-000000000001"}});
        if (std::string(answer) == "response") deliver(r, response);
        if (std::string(answer) == "alert") deliver(r, alert);
        // 105 steps of 100 ms make 10,500 ms of virtual time, enough for the watchdog to speak
        // when nothing answers. In the other two cases the same time passes to show that an
        // answered sit has silenced it.
        for (int i = 0; i < 105; ++i) r.advance(100);
        // Waits for the first event, then lets a little more time pass before the exact count, so
        // that a second event would show up as 2.
        ASSERT_TRUE(testing::eventually([&] { return count(log, "sit-state") >= 1; }));
        r.advance(100);
        EXPECT_EQ(count(log, "sit-state"), 1u);
        const Json p = log.wait_for("sit-state");
        if (std::string(answer) == "response") {
            EXPECT_EQ(p, (Json{{"sitting", true}, {"objectId", "5f1e0000-0000-0000-0000-000000000001"}}));
            // The response is not the end of the exchange: the client must follow it with one
            // AgentSit.
            EXPECT_EQ(r.named("AgentSit").size(), 1u);
        } else if (std::string(answer) == "silence") {
            EXPECT_EQ(p, (Json{{"sitting", false}, {"objectId", ""}, {"error", "Could not sit there - the object did not respond."}}));
        } else {
            // For the alert only the shape is checked: not sitting, and some error text present.
            EXPECT_EQ(p["sitting"], false);
            EXPECT_TRUE(p.contains("error"));
        }
    }
}

TEST(AvatarCommands, AnOldCircuitsWatchdogNeverReachesANewSession) {
    RecordingSession r;
    EventLog log;
    call(r, "sl_object_sit", Json{{"objectId", "5f1e0000-0000-0000-0000-000000000001"}});
    // The session is replaced while the watchdog of the sit above still sleeps. When it wakes, it
    // must notice that its session is no longer the current one.
    r.app->set_current_session("a-newer-session");
    for (int i = 0; i < 105; ++i) r.advance(100);
    // A null answer means that no such event came within the wait, although the 10,500 ms above
    // are past the time at which the watchdog speaks in the silent case.
    EXPECT_TRUE(log.wait_for("sit-state", 100).is_null());
}

TEST(AvatarCommands, LocationLink) {
    struct Row {
        const char* region;
        std::optional<std::array<double, 3>> at;
        const char* path;
    };
    // Coordinates round to the nearest whole number with halves away from zero: 128.5 gives 129,
    // 127.4 gives 127, -2.5 gives -3, and -0.4 gives a plain 0. NaN becomes 0, and values too
    // large for 64 bits stop at the type's limits. Without a position the link uses 128/128/25.
    // Names are escaped byte by byte, so the two-byte é becomes %C3%A9.
    const Row rows[] = {
        {"Da Boom", std::array<double, 3>{128.5, 127.4, 22.5}, "/secondlife/Da%20Boom/129/127/23"},
        {"Caf\xC3\xA9", std::nullopt, "/secondlife/Caf%C3%A9/128/128/25"},
        {"R", std::array<double, 3>{-0.4, 10.5, -2.5}, "/secondlife/R/0/11/-3"},
        {"R", std::array<double, 3>{NAN, 1e300, -1e300}, "/secondlife/R/0/9223372036854775807/-9223372036854775808"},
    };
    for (const Row& row : rows) EXPECT_EQ(location_link("maps.example", row.region, row.at), std::string("https://maps.example") + row.path);
    // No map web host (a grid given by its login URL): the location link, never the main grid's address.
    EXPECT_EQ(location_link("", "Da Boom", std::array<double, 3>{1, 2, 3}), "secondlife://Da%20Boom/1/2/3");

    RecordingSession r;
    // The link cannot be built until the circuit has learned its region's name, so the command
    // refuses rather than leave the name out.
    EXPECT_EQ(call(r, "sl_current_slurl", Json::object()).error, "The region name isn't known yet.");
    r.circuit->with_state([](CircuitState& s) { s.region_name = "Da Boom"; });
    auto out = call(r, "sl_current_slurl", Json::object());
    EXPECT_EQ(out.value["regionName"], "Da Boom");
    // Only the path is compared, since the host in front of it comes from the map services in
    // force.
    EXPECT_NE(out.value["slurl"].get<std::string>().find("/secondlife/Da%20Boom/128/128/25"), std::string::npos);
    // Logged in to a grid by its login URL, the link is that grid's.
    set_map_services_from_login("http://grid.example:9000/login", "http://grid.example:9000/login");
    EXPECT_EQ(call(r, "sl_current_slurl", Json::object()).value["slurl"], "secondlife://Da%20Boom/128/128/25");
    // The map services do not belong to the session object, so they are put back for the tests
    // that run after this one.
    set_map_services_from_login("", "agni");
}

}  // namespace
}  // namespace zoph
