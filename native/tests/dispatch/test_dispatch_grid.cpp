// The test grid's simulator sends each dispatched message on demand; the page-side events arrive
// in order through the receive loop, the dispatcher and the effects.
#include <gtest/gtest.h>

#include "support/grid_session_fixture.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "bridge/circuit/circuit.hpp"
#include "core/clock.hpp"
#include "bridge/session/state.hpp"
#include "codec/template.hpp"
#include "commands/dispatch.hpp"
#include "core/events.hpp"
#include "options.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "sim_scripted.hpp"
#include "simulator.hpp"

namespace zoph {
namespace {

using namespace std::chrono_literals;

// The same id starts the session and is expected back as fromId in the "chat self" step, so both
// uses have to share this constant.
constexpr const char* kAgent = "1111aaaa-2222-4333-8444-555555555555";

// Every event the page receives, in order, with the event prefix taken off.
class PageEvents {
public:
    PageEvents() {
        // The sink holds a raw pointer to this object, so the object has to stay in place until
        // the sink is removed. Registering in the constructor body means the mutex and the list
        // already exist when the first event comes. Each name must begin with the prefix, since a
        // fixed number of characters is cut off without looking at them.
        id_ = add_event_sink([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({name.substr(kEventPrefix.size()), Json::parse(payload)});
            cv_.notify_all();
        });
    }
    // The sink goes before the members are destroyed, because its callback locks mutex_ and
    // appends to events_.
    ~PageEvents() { remove_event_sink(id_); }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Waits until `n` events of the watched names have arrived; answers them in order.
    std::vector<std::pair<std::string, Json>> wait_for(std::size_t n, const std::set<std::string>& names) {
        std::unique_lock lock(mutex_);
        // Builds the filtered list afresh on each call and takes no lock itself, so it may only
        // run while `lock` is held. That is so inside the wait's predicate and again in the final
        // return.
        auto watched = [&] {
            std::vector<std::pair<std::string, Json>> out;
            for (const auto& e : events_)
                if (names.count(e.first)) out.push_back(e);
            return out;
        };
        // Running out of time is not reported: the caller gets whatever has arrived, fewer than
        // `n` or more, and must compare the size itself. With `n` at 0 the predicate holds at once
        // and the call is a plain snapshot.
        cv_.wait_for(lock, 5s, [&] { return watched().size() >= n; });
        return watched();
    }

private:
    int id_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> events_;
};

class DispatchGrid : public GridSessionTest {
protected:

};

struct Step {
    std::string line;
    std::vector<std::pair<std::string, Json>> events;  // the expected new events (the checked keys)
};

// Every key of `expected` holds the same value in `actual`.
bool has_keys(const Json& actual, const Json& expected) {
    // Extra keys in `actual` are ignored at the top level only. A nested value, such as the list
    // in names-updated, has to match as a whole.
    for (auto& [k, v] : expected.items())
        if (!actual.contains(k) || actual[k] != v) return false;
    return true;
}

TEST_F(DispatchGrid, SimulatorMessagesBecomePageEventsInOrder) {
    // Listening starts before the session does, so the region event of the first handshake cannot
    // slip past.
    PageEvents page;
    auto started = start_session_of(kAgent, Json::object(), 4242);
    ASSERT_TRUE(started.ok) << started.error;
    const std::set<std::string> names = {"chat", "region", "stats", "region-restart", "names-updated", "session-lost"};
    // The simulator's own handshake on connect.
    auto first = page.wait_for(1, names);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, "region");
    EXPECT_EQ(first[0].second["name"], grid::kScriptedRegionName);
    ASSERT_TRUE(sim->wait_for_count("RegionHandshakeReply", 1));
    ASSERT_TRUE(sim->wait_for_count("AgentThrottle", 1));
    // Counting restarts here, so that index 0 of the events is the first step's event and lines up
    // with index 0 of `expected`.
    page.clear();

    const std::string resident = grid::kScriptedResidentId;
    const Json system_line{{"fromName", "System"}, {"source", "system"}, {"type", "normal"}};
    auto chat = [](Json keys) { return std::pair<std::string, Json>{"chat", std::move(keys)}; };
    // The order of the rows matters. The name-reply renames the resident, so the next line sent as
    // "Ann Smith" is expected from "Bo", and the kick that names the resident comes last because
    // it ends the session. Some values are worked out on the way: 5 minutes become 300 seconds,
    // 44.6 frames become 45, and "Bo Resident" is shown as "Bo".
    const std::vector<Step> steps = {
        {"chat agent say Ann Smith|hello", {chat({{"fromId", resident}, {"fromName", "Ann Smith"}, {"text", "hello"},
                                                  {"type", "normal"}, {"source", "agent"}, {"outgoing", false}})}},
        {"chat agent whisper Ann Smith|psst", {chat({{"type", "whisper"}, {"text", "psst"}})}},
        {"chat agent shout Ann Smith|HEY", {chat({{"type", "shout"}, {"text", "HEY"}})}},
        {"chat agent typing Ann Smith|", {}},
        {"chat self say Me|mine", {chat({{"fromId", kAgent}, {"outgoing", true}, {"text", "mine"}})}},
        {"chat object say Door|/me creaks", {chat({{"source", "object"}, {"fromName", "Door"},
                                                   {"ownerId", grid::kScriptedOwnerId}, {"emote", true}})}},
        {"chat system say |Welcome", {chat({{"source", "system"}, {"text", "Welcome"}, {"emote", false}})}},
        {"chat region say Estate Manager| Be nice ", {chat({{"kind", "region-message"}, {"source", "region"},
                                                             {"fromName", "Estate Manager"}, {"text", "Be nice"}})}},
        {"alert Plain notice", {chat({{"text", "Plain notice"}, {"fromName", "System"}})}},
        {"agent-alert ALERT: CantSitNoRoom", {chat({{"text", "No room to sit there - try another spot."}})}},
        {"restart minutes 5 Sandbox",
         {{"region-restart", {{"seconds", 300}, {"regionName", "Sandbox"}}},
          chat({{"text", "The region 'Sandbox' is about to restart (in roughly 5 minutes). Teleport out or you will be "
                         "logged off."}})}},
        {"alert RESTART_X_SECONDS 30",
         {{"region-restart", {{"seconds", 30}, {"regionName", grid::kScriptedRegionName}}}, chat(system_line)}},
        {"handshake 128", {{"region", {{"blockLandResell", true}, {"allowParcelChanges", false}, {"handshakeOnly", true}}}}},
        {"handshake 0 67108864", {{"region", {{"blockLandResell", false}, {"allowParcelChanges", true}}}}},
        {"simstats 44.6 1", {{"stats", {{"fps", 45}, {"timeDilation", 1.0}}}}},
        {"name-reply " + resident + " Bo Resident", {{"names-updated", {{"names", {{{"id", resident}, {"name", "Bo"}}}}}}}},
        {"chat agent say Ann Smith|again", {chat({{"fromName", "Bo"}, {"text", "again"}})}},
        {"system-kick other", {}},
        {"system-kick self", {{"session-lost", {{"reason", "You were kicked by the system."}}}}},
    };
    // Grows across all steps and is compared from the start each time, so an event that arrives
    // late or out of order shifts the indexes and shows up.
    std::vector<std::pair<std::string, Json>> expected;
    for (const Step& step : steps) {
        ASSERT_TRUE(sim->control(step.line)) << step.line;
        expected.insert(expected.end(), step.events.begin(), step.events.end());
        // A step without events is followed by one that has some, so a stray event would show there.
        if (step.events.empty()) continue;
        // The typing step adds nothing after three chat events, so the "chat self" step waits for
        // 4 in all. Had typing produced an event, it would sit at index 3, where the resident's
        // own line is expected.
        auto got = page.wait_for(expected.size(), names);
        ASSERT_EQ(got.size(), expected.size()) << step.line;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(got[i].first, expected[i].first) << step.line << " #" << i;
            EXPECT_TRUE(has_keys(got[i].second, expected[i].second)) << step.line << " #" << i << ": " << got[i].second;
        }
        // The id is not known beforehand and so cannot be listed in a step; only its type is
        // checked, on the newest event.
        if (got.back().first == "chat") {
            EXPECT_TRUE(got.back().second["id"].is_string()) << "stamped";
        }
    }

    // The session the grid ended says nothing more: a second kick, handled before the ping that
    // follows it, brings no event.
    ASSERT_TRUE(sim->control("kick  Server going down "));
    // The ping is answered on the circuit, unreliably, with the same id.
    ASSERT_TRUE(sim->control("ping 9"));
    ASSERT_TRUE(sim->wait_until([](const std::vector<grid::Arrival>& all) {
        for (const auto& a : all)
            if (a.message.is_object() && a.message.value("name", Json()) == "CompletePingCheck" &&
                a.message["blocks"]["PingID"][0]["PingID"] == 9 && !a.message["reliable"].get<bool>())
                return true;
        return false;
    }));
    // The ping's answer has been seen by now, so a snapshot without waiting is enough to show that
    // the second kick added nothing.
    EXPECT_EQ(page.wait_for(0, names).size(), expected.size());
    // A line the simulator does not understand answers false, which is what lets the check inside
    // the loop catch a mistyped step.
    EXPECT_FALSE(sim->control("chat nobody say x|y"));
    EXPECT_FALSE(sim->control("handshake lots"));
}

}  // namespace
}  // namespace zoph
