// The event registry: a page host or listener that removes itself is never called afterwards, even
// while another thread is delivering an event to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/events.hpp"

namespace zoph {
namespace {

TEST(EventRegistry, RemovalWaitsForACallInProgressAndStopsLaterOnes) {
    std::promise<void> entered;
    std::promise<void> release;
    auto release_f = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    int sink = add_event_sink([&](const std::string&, const std::string&) {
        if (calls++ == 0) {
            entered.set_value();
            release_f.wait();
            finished = true;
        }
    });
    std::thread deliver([] { emit_event("corvale-viewer://test-event", Json::object()); });
    entered.get_future().wait();

    auto removed = std::async(std::launch::async, [&] {
        remove_event_sink(sink);
        return finished.load();  // the call in progress must have ended before the removal returns
    });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(removed.get());
    deliver.join();

    emit_event("corvale-viewer://test-event", Json::object());
    EXPECT_EQ(calls.load(), 1);
}

TEST(EventRegistry, ACallbackMayRemoveItself) {
    int calls = 0;
    int id = 0;
    id = listen_native("corvale-viewer://self-removing", [&](const Json&) {
        ++calls;
        unlisten_native(id);
    });
    emit_event("corvale-viewer://self-removing", Json::object());
    emit_event("corvale-viewer://self-removing", Json::object());
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zoph
