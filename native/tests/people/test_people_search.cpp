// The directory search: the wait on virtual time, the answer, the query texts and flags.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/people/people.hpp"
#include "bridge/reply_lists.hpp"
#include "bridge/util.hpp"
#include "support/eq_test_support.hpp"

using namespace zoph;
using namespace zoph::testing;

namespace {

// Added to the virtual clock for both the state's time stamps and the wait's own clock. The two
// must share this base, or the measured quiet would be wrong.
constexpr std::uint64_t kWallBase = 1'700'000'000'000;

// Runs one directory wait on virtual time. Call start first, then mix reply with clock steps, and
// take the result from done once, since a future can be read a single time.
struct Wait {
    LiveSession live;
    std::string query = new_unique_id();
    std::future<DirCollected> done;

    std::uint64_t wall() { return kWallBase + live.clock->now_ms(); }
    void start() {
        // The clock function keeps its own copy of the pointer, so the coroutine does not reach
        // back into this object for it.
        auto clock = live.clock;
        // The query must be open before any reply comes, because replies to unopened queries are
        // not filed.
        live.circuit->with_state([&](CircuitState& s) { open_dir_query(s, query, wall()); });
        done = asio::co_spawn(runtime(), wait_for_dir_query(live.circuit, query, [clock] { return kWallBase + clock->now_ms(); }),
                              asio::use_future);
        // The coroutine has to be asleep before the test moves the clock; a step taken earlier
        // would not count towards its first look.
        ASSERT_TRUE(live.clock->wait_for_sleepers(1));
    }
    // A reply of n rows filed now.
    void reply(std::size_t n) {
        live.circuit->with_state([&](CircuitState& s) {
            // Filing a reply stamps it with dispatch_ms, so the field must be brought up to now or
            // the wait would see an old reply.
            s.dispatch_ms = wall();
            Json rows = Json::array();
            for (std::size_t i = 0; i < n; ++i) rows.push_back({{"id", std::to_string(i)}});
            Json msg{{"name", "DirPeopleReply"}, {"blocks", {{"QueryData", {{{"QueryID", query}}}}}}};
            store_dir_reply(s, msg, rows);
        });
    }
    bool finished() { return done.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready; }
    // Advances in 120-ms cycles until the wait ends; answers the virtual time it took.
    std::uint64_t run_until_done(std::uint64_t limit_ms = 10000) {
        const std::uint64_t t0 = live.clock->now_ms();
        while (!finished() && live.clock->now_ms() - t0 < limit_ms) {
            live.clock->advance(120);
            // After each step this gives the coroutine up to about 200 ms of real time to finish
            // or fall asleep again. Stepping on at once could add virtual time that the wait did
            // not need, and the exact totals below would fail.
            for (int i = 0; i < 200 && !finished() && live.clock->sleepers() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return live.clock->now_ms() - t0;
    }
};

}  // namespace

TEST(DirWait, StopsOnRowsQuietOrLimit) {
    {  // 101 rows: the first look after them ends the wait.
        Wait w;
        w.start();
        w.reply(101);
        EXPECT_EQ(w.run_until_done(), 120u);
        EXPECT_EQ(w.done.get().rows.size(), 101u);
    }
    {  // 100 rows: the wait goes on until 700 ms of quiet.
        Wait w;
        w.start();
        w.reply(100);
        // The wait looks every 120 ms: at 600 ms the quiet is still short of 700, and the next
        // look, at 720, ends it.
        EXPECT_EQ(w.run_until_done(), 720u);
        EXPECT_EQ(w.done.get().rows.size(), 100u);
    }
    {  // Two 60-row replies within 700 ms: one answer of 120 rows.
        Wait w;
        w.start();
        w.reply(60);
        w.live.clock->advance(120);
        w.live.clock->advance(120);
        // At 240 ms the first 60 rows are neither more than 100 nor quiet for 700 ms, so the wait
        // is still open. These rows bring the total to 120, enough to end it.
        w.reply(60);
        w.run_until_done();
        EXPECT_EQ(w.done.get().rows.size(), 120u);
    }
    {  // No reply: about 8 s, no rows; the query is gone from the state.
        Wait w;
        w.start();
        // Quiet counts only after a first reply, otherwise this would end at 720. The limit is met
        // at the first look past 8,000 ms: 66 × 120 = 7,920 is too early, 67 × 120 = 8,040 is not.
        EXPECT_EQ(w.run_until_done(), 8040u);
        auto got = w.done.get();
        EXPECT_TRUE(got.rows.empty());
        EXPECT_EQ(got.status, 0u);
    }
    {  // Replies every 600 ms never leave 700 ms of quiet: the 8-s limit ends it with all rows.
        Wait w;
        w.start();
        for (int cycle = 0; cycle < 100; ++cycle) {
            if (cycle % 5 == 0) w.reply(5);
            w.live.clock->advance(120);
            if (w.done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
        }
        // The clock starts at 1000, which is taken off to get the time waited.
        EXPECT_EQ(w.live.clock->now_ms() - 1000, 8040u);
        auto got = w.done.get();
        // Replies go out in cycles 0, 5, 10 and so on up to 65, which makes 14 replies of 5 rows.
        EXPECT_EQ(got.rows.size(), 70u);
        bool left = false;
        w.live.circuit->with_state([&](CircuitState& s) { left = s.people.dir_queries.count(w.query) > 0; });
        EXPECT_FALSE(left);
    }
}

TEST(DirStore, HoldsABoundedNumberOfQueries) {
    // A simulator answering queries nobody asked files nothing; the queries the resident opens are
    // bounded too, the quietest going first.
    CircuitState s;
    for (int i = 0; i < 40; ++i) {
        s.dispatch_ms = 1000 + static_cast<std::uint64_t>(i);
        // The suffix runs from 10 to 49, so it has two digits throughout and the ids keep their
        // length.
        const std::string id = "00000000-0000-0000-0000-0000000000" + std::to_string(10 + i);
        const Json reply{{"name", "DirPeopleReply"}, {"blocks", {{"QueryData", {{{"QueryID", id}}}}}}};
        EXPECT_FALSE(store_dir_reply(s, reply, Json::array({{{"id", "x"}}})));
        EXPECT_FALSE(s.people.dir_queries.count(id));
        // Each query opens 1 ms after the one before, so the first is the quietest and is dropped
        // first once the limit is reached. The same reply that was refused above is now filed and
        // answers with the query's id.
        open_dir_query(s, id, s.dispatch_ms);
        EXPECT_EQ(store_dir_reply(s, reply, Json::array({{{"id", "x"}}})), id);
    }
    EXPECT_EQ(s.people.dir_queries.size(), DIR_QUERY_LIMIT);
    EXPECT_FALSE(s.people.dir_queries.count("00000000-0000-0000-0000-000000000010"));
    EXPECT_TRUE(s.people.dir_queries.count("00000000-0000-0000-0000-000000000049"));
}

TEST(DirAnswer, PagesStatusAndNote) {
    // One row more than a page: the extra row is not returned, it only shows that more follow.
    std::vector<Json> rows(101, Json::object());
    Json a = build_search_result("q", rows, 0, 0, std::nullopt);
    EXPECT_EQ(a["results"].size(), 100u);
    EXPECT_EQ(a["hasMore"], true);
    EXPECT_EQ(a["nextStart"], 100);
    EXPECT_FALSE(a.contains("note"));
    rows.resize(100);
    EXPECT_EQ(build_search_result("q", rows, 0, 200, "n")["hasMore"], false);
    // The next start is the given start plus the page size, 200 + 100, even when no rows came
    // back.
    EXPECT_EQ(build_search_result("q", {}, 0, 200, "n")["nextStart"], 300);
    EXPECT_EQ(build_search_result("q", {}, 0, 0, "n")["note"], "n");
    // Status is a set of bits, and one text is chosen in a fixed order: 1 first, then 2, then 8.
    // So 3 and 9 report the banned word, 10 reports the short text, and the unlisted bit 4 gives
    // no text.
    const struct {
        std::uint64_t status;
        const char* text;
    } texts[] = {{0, ""},
                 {1, "The search query contained a banned word."},
                 {2, "The search text is too short."},
                 {3, "The search query contained a banned word."},
                 {4, ""},
                 {8, "Search is disabled on this grid."},
                 {9, "The search query contained a banned word."},
                 {10, "The search text is too short."}};
    for (const auto& t : texts) {
        Json r = build_search_result("q", {}, t.status, 0, std::nullopt);
        EXPECT_EQ(r["statusText"], t.text) << t.status;
        EXPECT_EQ(r["status"], t.status);
        // A refusal by the directory is still an answer, so ok stays true whatever the status.
        EXPECT_EQ(r["ok"], true);
    }
}

TEST(DirQuery, TextsFlagsAndMaturity) {
    // Dots and blanks, including the two-byte no-break space, become single spaces, and the ends
    // are trimmed. Other multi-byte characters must pass unchanged.
    const struct {
        const char* in;
        const char* out;
    } texts[] = {{"john.smith", "john smith"},
                 {" \tjohn \t  smith\t", "john smith"},
                 {"...", ""},
                 {"Ann\xC2\xA0" "Lee", "Ann Lee"},
                 {"caf\xC3\xA9", "caf\xC3\xA9"}};
    for (const auto& t : texts) EXPECT_EQ(clean_people_query(t.in), t.out) << t.in;

    auto flags = [](DirSearch s, std::uint8_t level) {
        return dir_query_message(s, "a", "s", "q", level).second["QueryData"][0]["QueryFlags"];
    };
    DirSearch people{DirKind::People, "x", {}, {}};
    // People searches ignore the maturity level: the flag defaults to 1, and a caller's value
    // replaces it as it stands.
    EXPECT_EQ(flags(people, 2), 1);
    people.flags = 4;
    EXPECT_EQ(flags(people, 0), 4);
    DirSearch groups{DirKind::Groups, "x", {}, {}};
    DirSearch places{DirKind::Places, "x", {}, {}};
    // Levels 0, 1 and 2 add 0x1000000, 0x3000000 and 0x7000000 to a base of 0x10 for groups or
    // 0x400 for places. A level out of range, such as 7, is treated as 1, not as the widest.
    const struct {
        std::uint8_t level;
        std::int64_t groups, places;
        const char* note;
    } maturity[] = {{0, 0x1000010, 0x1000400, "Moderate and Adult-rated places are hidden (Preferences › General)."},
                    {1, 0x3000010, 0x3000400, "Adult-rated places are hidden (Preferences › General)."},
                    {2, 0x7000010, 0x7000400, nullptr},
                    {7, 0x3000010, 0x3000400, "Adult-rated places are hidden (Preferences › General)."}};
    for (const auto& m : maturity) {
        EXPECT_EQ(flags(groups, m.level), m.groups);
        EXPECT_EQ(flags(places, m.level), m.places);
        auto note = maturity_note(m.level, "places");
        EXPECT_EQ(note.has_value(), m.note != nullptr);
        if (note) {
            EXPECT_EQ(*note, m.note);
        }
    }
    places.flags = 0x4000400;  // the caller cannot widen the maturity
    // The caller's 0x4000000 is taken out and the level's own 0x1000000 put in, while 0x400 is
    // kept.
    EXPECT_EQ(flags(places, 0), 0x1000400);
    places.flags = 0;
    // Zero is a value of its own, not the same as unset: it replaces the default 0x400, and the
    // maturity bits are still added.
    EXPECT_EQ(flags(places, 1), 0x3000000);
    auto msg = dir_query_message(places, "a", "s", "q", 1);
    EXPECT_EQ(msg.first, "DirPlacesQuery");
    EXPECT_EQ(msg.second["QueryData"][0]["Category"], -1);
    EXPECT_EQ(variable_text(msg.second["QueryData"][0]["SimName"]), "");

    // The text is cut to 254 bytes on a character boundary before its NUL.
    DirSearch longer{DirKind::Groups, std::string(253, 'a') + "\xE2\x82\xAC", {}, {}};
    auto bytes = base64_decode(dir_query_message(longer, "a", "s", "q", 1).second["QueryData"][0]["QueryText"].get<std::string>());
    ASSERT_TRUE(bytes);
    // The 253 letters and one three-byte character make 256 bytes. A cut at 254 would leave a
    // single byte of that character, so it is dropped whole.
    EXPECT_EQ(*bytes, std::string(253, 'a') + std::string(1, '\0'));
}
