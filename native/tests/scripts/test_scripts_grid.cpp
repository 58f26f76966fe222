// The scripts commands against the in-process test grid (syntax data with its caches, script
// saves, animations, the overrider import and the folder view), and the exact requests of a save
// against a local server that answers what a test needs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/inventory/inventory.hpp"
#include "bridge/scripts/ao_import.hpp"
#include "bridge/inventory/folder_view.hpp"
#include "bridge/scripts/lsl_syntax.hpp"
#include "bridge/session/login_reply.hpp"
#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "parts/inventory_store.hpp"
#include "parts/scripts.hpp"
#include "support/grid_session_fixture.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Fixed ids that these tests expect the in-process grid to hold. kHello is a script item of
// kScripter, and kCof is the folder whose links decide the worn marks. kStand is the animation
// that must stop when another stand is applied.
constexpr const char* kScripter = "b1526374-8e9f-4a01-b2c3-4d5e6f708193";
constexpr const char* kAoTester = "c2637485-9fa0-4b12-c3d4-5e6f708192a4";
constexpr const char* kHello = "c1000001-0000-4000-8000-000000000010";
constexpr const char* kClothing = "c0000001-0000-4000-8000-0000000000c1";
constexpr const char* kCof = "c0000001-0000-4000-8000-000000000046";
constexpr const char* kStand = "2408fe9e-df1d-1d7d-f4ff-1384fa7b350f";

// The grid's store is one instance for the whole process. A test can therefore read back what a
// command stored on the grid side, but a change made in one test lasts until reset() is called.
grid::InventoryStore& store() { return grid::InventoryStore::instance(); }

// Runs the scripts commands against the in-process grid, with the syntax cache in a directory of
// its own. SetUp does not log in. A test calls start() itself, which leaves room to check the "No
// active session" answers or to prepare cache files first.
class ScriptsGrid : public GridCapsTest {
protected:
    void SetUp() override {
        GridCapsTest::SetUp();
        // The store and the scripts part outlive a test, so request counts and saved scripts from
        // an earlier test would otherwise show up here. Tests such as the one expecting exactly
        // one syntax request rely on starting from zero.
        store().reset();
        grid::reset_scripts_part();
        // The process id keeps test processes running side by side out of each other's cache.
        // Tests within one process share the path, which is why it is removed both here and in
        // TearDown.
        data = fs::temp_directory_path() / ("zoph-scripts-grid-" + std::to_string(::getpid()));
        fs::remove_all(data);
    }
    void TearDown() override {
        // The base is torn down before the grid's state and the cache directory are cleared, so
        // the order is not the same as in SetUp.
        GridCapsTest::TearDown();
        store().reset();
        grid::reset_scripts_part();
        fs::remove_all(data);
    }

    // Fills the inventory folders from the agent's login fields, then starts a session with the
    // default capabilities. Since ASSERT_TRUE returns only from this helper, a failed start marks
    // the test as failed but the caller's next lines still run.
    void start(const std::string& agent, Json extra_caps = Json::object()) {
        store_inventory_folders(app->inventory_folders, store().login_fields(agent));
        Json capmap{{"FetchInventoryDescendents2", caps.url("/cap/inventory/descendents")},
                    {"FetchInventory2", caps.url("/cap/inventory/items")},
                    {"UpdateScriptAgent", caps.url("/cap/scripts/update")},
                    {"LSLSyntax", caps.url("/cap/scripts/syntax/a")}};
        // An entry in extra_caps replaces the default of the same name. A URL redirects that
        // capability to another server, while nullptr leaves the name in the map without a URL,
        // which is how tests model a region that lacks it.
        for (auto& [k, v] : extra_caps.items()) capmap[k] = v;
        auto started = start_session_of(agent, capmap, 4343);
        ASSERT_TRUE(started.ok) << started.error;
    }

    // A second circuit of the same resident on another region's syntax URL.
    void restart_with_syntax(const std::string& agent, const std::string& path) {
        // Every circuit is taken from the app, shut down and waited for before the next start, so
        // the old session is not still running beside the new one. The cache directory and the
        // app's memory are left alone, which is what the caching tests need.
        for (auto& c : app->take_all_circuits()) {
            shutdown_circuit(c);
            c->wait_stopped();
        }
        start(agent, Json{{"LSLSyntax", caps.url(path)}});
    }

    // Runs the syntax lookup on the runtime and moves the test clock while waiting, so that waits
    // measured on that clock can end. It polls at most 400 times, 5 ms apart, or about two
    // seconds, advancing the clock by up to 40,000 units. After that, get() blocks until the
    // result is there. An error is recorded as a failure and gives a null Json.
    Json language() {
        auto f = asio::co_spawn(runtime(), lsl_language(app, data), asio::use_future);
        for (int i = 0; i < 400 && f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) clock->advance(100);
        auto out = f.get();
        EXPECT_TRUE(out) << out.error;
        return out ? *out : Json();
    }

    // Sends one control line to the capability server. Like start(), it can only end itself on
    // failure, not the calling test.
    void caps_control(const std::string& line) { ASSERT_TRUE(caps.control(line)) << line; }

    // A cache file as an earlier fetch left it, last written `age` ago.
    void put_cache(std::chrono::seconds age, const std::string& function_name) {
        fs::create_directories(data);
        // The entry goes through the same conversion as a fetched document, so the file has the
        // shape the cache reader expects. The version must be added by hand and has to match the 2
        // that a fetched result carries.
        Json r = lsl_syntax_from_document(Json{{"functions", {{function_name, Json::object()}}}});
        r["cacheVersion"] = 2;
        ASSERT_TRUE(write_lsl_cache_file(cache_file(), r));
        // The time has to be set after the write, because writing stamps the file with the current
        // time and would make a stale entry look fresh.
        fs::last_write_time(cache_file(), fs::file_time_type::clock::now() - age);
    }

    // Names the first function as a short mark of where a result came from: "llAbs" for the grid's
    // document, or whatever name put_cache was given. The contains check comes first because
    // operator[] on a const object must not be given a missing key.
    static std::string first_function(const Json& r) {
        return r.contains("functions") && !r["functions"].empty() ? r["functions"][0]["name"].get<std::string>() : "";
    }

    // The cache file of the grid the session's app names (none is logged in here).
    fs::path cache_file() const {
        // The grid name is read under its mutex, as the session's own threads may use it too. The
        // path follows the name at the time of the call, so set_grid() must come before
        // put_cache() when a test wants another grid's file.
        std::lock_guard lock(app->grid_mutex);
        return data / lsl_syntax_file_name(app->grid);
    }
    void set_grid(const std::string& grid) {
        std::lock_guard lock(app->grid_mutex);
        app->grid = grid;
    }

    fs::path data;
};

// ---- syntax data ----

TEST_F(ScriptsGrid, SyntaxIsFetchedOnceThenAnsweredFromMemoryAndFile) {
    start(kScripter);
    Json first = language();
    EXPECT_EQ(grid::lsl_syntax_requests(), 1);
    EXPECT_EQ(first["cacheVersion"], 2);
    EXPECT_FALSE(first.contains("fallback"));
    EXPECT_GE(first["functions"].size(), 30u);
    EXPECT_TRUE(fs::exists(cache_file()));
    // Masking with perms::all leaves just the nine permission bits, and the file must be readable
    // and writable by its owner and closed to everybody else.
    EXPECT_EQ((fs::status(cache_file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(language(), first);  // memory
    EXPECT_EQ(grid::lsl_syntax_requests(), 1);
    // Another region's URL misses the memory entry; the fresh file answers without a request.
    restart_with_syntax(kScripter, "/cap/scripts/syntax/b");
    // Equality with the first result shows that the file keeps the whole document, not just the
    // functions, and the unchanged count on the next line shows that no request was made.
    EXPECT_EQ(language(), first);
    EXPECT_EQ(grid::lsl_syntax_requests(), 1);
}

TEST_F(ScriptsGrid, EachGridHasItsOwnFile) {
    // The file is written while the app names this grid, so it gets this grid's name. Only then is
    // the grid switched, which leaves a fresh file that the next lookup must not use.
    set_grid("agni");
    put_cache(std::chrono::seconds(5), "llAgniOnly");
    set_grid("zavora.example:8002/login");
    start(kScripter);
    Json other = language();  // the other grid's fresh file is not this grid's
    EXPECT_EQ(grid::lsl_syntax_requests(), 1);
    EXPECT_EQ(first_function(other), "llAbs");
    EXPECT_TRUE(fs::exists(cache_file()));
    EXPECT_TRUE(fs::exists(data / "lsl-syntax-agni.json"));
    EXPECT_NE(cache_file(), data / "lsl-syntax-agni.json");
    EXPECT_EQ(lsl_syntax_file_name("aditi"), "lsl-syntax-aditi.json");
    // A grid name can come from a login address, so it may hold slashes, dots or nothing at all.
    // The file name must never contain a separator, or the path built from it would lead out of
    // the cache directory.
    for (const char* odd : {"../agni", "a/b", "Agni", ".hidden", ""})
        EXPECT_EQ(lsl_syntax_file_name(odd).find('/'), std::string::npos) << odd;
    // Two names that differ only in a character such as "/" or ":" must still get different files.
    // Replacing both characters with the same one would let the two grids overwrite each other's
    // data.
    EXPECT_NE(lsl_syntax_file_name("a/b"), lsl_syntax_file_name("a:b"));
}

TEST_F(ScriptsGrid, StaleFileAnswersWhenTheFetchFails) {
    // Five seconds beyond the limit makes the file stale, so a fetch is tried first. The file is
    // used only once that fetch has failed.
    put_cache(kLslSyntaxFresh + std::chrono::seconds(5), "llStale");
    start(kScripter);
    caps_control("scripts syntax 503");
    Json stale = language();
    EXPECT_EQ(grid::lsl_syntax_requests(), 1);
    EXPECT_EQ(first_function(stale), "llStale");
    // Stale data is still real data and does not carry the fallback mark, which callers see when
    // there is neither a usable reply nor a file.
    EXPECT_FALSE(stale.contains("fallback"));
    EXPECT_EQ(language(), stale);  // now kept in memory for this URL
    EXPECT_EQ(grid::lsl_syntax_requests(), 1);
    // A good fetch on another region replaces the stale file.
    caps_control("scripts syntax ok");
    // A different URL is needed here. Under the first one the stale result is already held in
    // memory and would answer without asking the grid.
    restart_with_syntax(kScripter, "/cap/scripts/syntax/b");
    EXPECT_EQ(first_function(language()), "llAbs");
    EXPECT_EQ(grid::lsl_syntax_requests(), 2);
    // Reading the file back directly shows that the good reply was written with a new time, and
    // not merely returned to the caller.
    auto again = read_lsl_cache_file(cache_file(), fs::file_time_type::clock::now());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->fresh);
}

TEST_F(ScriptsGrid, ResultsWithoutFunctionsAreNeverKept) {
    start(kScripter);
    // Three kinds of useless reply: a document without functions, an empty one and a server error.
    // Each must give the marked fallback and leave no trace in memory or on disk.
    for (const char* mode : {"nofunctions", "empty", "500"}) {
        caps_control(std::string("scripts syntax ") + mode);
        const int before = grid::lsl_syntax_requests();
        EXPECT_EQ(language()["fallback"], true) << mode;
        EXPECT_EQ(language()["fallback"], true) << mode;  // asked again: nothing was stored
        // Two lookups must mean two requests. With a count of before + 1, the second answer would
        // have come from a stored fallback, and the session would be stuck with it.
        EXPECT_EQ(grid::lsl_syntax_requests(), before + 2) << mode;
        EXPECT_FALSE(fs::exists(cache_file())) << mode;
    }
    // With a stale file the file answers instead, and it keeps its time.
    put_cache(kLslSyntaxFresh * 2, "llOld");
    // The time is noted before the lookup. If answering from the stale file renewed its time, the
    // file would pass for fresh and later lookups would stop asking the grid.
    const auto written = fs::last_write_time(cache_file());
    caps_control("scripts syntax nofunctions");
    EXPECT_EQ(first_function(language()), "llOld");
    EXPECT_EQ(fs::last_write_time(cache_file()), written);
}

TEST_F(ScriptsGrid, SyntaxWithoutTheCapabilityOrSession) {
    EXPECT_EQ(call("sl_lsl_language", Json::object()).error, "No active session");
    // A null URL stands for a region without the capability. The lookup gives the fallback at
    // once, and the request count stays at zero.
    start(kScripter, Json{{"LSLSyntax", nullptr}});
    Json r = language();
    EXPECT_EQ(r["fallback"], true);
    EXPECT_EQ(grid::lsl_syntax_requests(), 0);
}

// ---- saving ----

TEST_F(ScriptsGrid, SaveCompilesStoresAndReportsDiagnostics) {
    start(kScripter);
    const std::string broken = "default\n{\n    state_entry()\n    {\n        llSay(0, \"hi\");\n    }\n";
    auto bad = call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", broken}});
    ASSERT_TRUE(bad.ok) << bad.error;
    // The two flags mean different things: "ok" says that the save went through, "compiled"
    // whether the script builds. Broken source is stored all the same, as the check on the item's
    // asset shows, so a user does not lose work to a syntax error.
    EXPECT_EQ(bad.value["ok"], true);
    EXPECT_EQ(bad.value["compiled"], false);
    ASSERT_EQ(bad.value["diagnostics"].size(), 1u);
    EXPECT_EQ(bad.value["diagnostics"][0]["line"], 6);
    EXPECT_EQ(bad.value["diagnostics"][0]["column"], 0);
    EXPECT_EQ(bad.value["diagnostics"][0]["text"], "ERROR : Syntax error: unexpected end of file");
    EXPECT_EQ(store().item_asset(kScripter, kHello), broken);
    const std::string fixed = broken + "}\n";
    // The id arrives in upper case with spaces around it and still has to reach the same item, so
    // it is trimmed and lowered before use. This call also covers "lsl2" as an accepted target
    // besides the default.
    auto good = call("sl_script_save", Json{{"itemId", "  C1000001-0000-4000-8000-000000000010 "}, {"text", fixed}, {"target", "lsl2"}});
    ASSERT_TRUE(good.ok) << good.error;
    EXPECT_EQ(good.value["compiled"], true);
    EXPECT_EQ(good.value["diagnostics"], Json::array());
    // A UUID in text form has 36 characters: 32 hex digits and four hyphens. The value itself is
    // not known beforehand.
    EXPECT_EQ(good.value["newAsset"].get<std::string>().size(), 36u);
    EXPECT_EQ(store().item_asset(kScripter, kHello), fixed);
    auto no_default = call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", "integer x;\n"}});
    EXPECT_EQ(no_default.value["diagnostics"][0], (Json{{"column", 0}, {"line", 0}, {"text", "ERROR : Missing default state"}}));
}

TEST_F(ScriptsGrid, SaveRefusalsSendNothing) {
    EXPECT_EQ(call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", "x"}}).error, "No active session");
    start(kScripter);
    // A call's arguments and the exact error expected for them.
    struct Case {
        Json args;
        const char* error;
    };
    std::string euros;
    for (int i = 0; i < 200000; ++i) euros += "\xE2\x82\xAC";  // 600,000 bytes in 200,000 characters
    // The cases fix the rules and their order. Ids must be well formed and not null, where "g" is
    // no hex digit. Size is counted in bytes, so 200,000 three-byte characters are too many. It is
    // also checked before the target, since the text with target "bad" gets the size error.
    // Targets match exactly: other case, a leading space and an empty string are all refused.
    const Case cases[] = {
        {{{"itemId", "00000000-0000-0000-0000-000000000000"}, {"text", "x"}}, "Not a script"},
        {{{"itemId", "c1000001-0000-4000-8000-00000000001g"}, {"text", "x"}}, "Not a script"},
        {{{"itemId", std::string(kHello)}, {"text", std::string(524289, 'a')}}, "Script is too large"},
        {{{"itemId", std::string(kHello)}, {"text", euros}, {"target", "bad"}},
         "Script is too large"},
        {{{"itemId", std::string(kHello)}, {"text", "x"}, {"target", "Mono"}}, "Unknown script target"},
        {{{"itemId", std::string(kHello)}, {"text", "x"}, {"target", " mono"}}, "Unknown script target"},
        {{{"itemId", std::string(kHello)}, {"text", "x"}, {"target", ""}}, "Unknown script target"},
    };
    // A copy of the stored source, taken before the refused calls. Comparing it afterwards shows
    // that none of them reached the item.
    const std::string before = *store().item_asset(kScripter, kHello);
    for (const auto& c : cases) EXPECT_EQ(call("sl_script_save", c.args).error, c.error) << c.args.dump().substr(0, 80);
    EXPECT_EQ(*store().item_asset(kScripter, kHello), before);
    EXPECT_FALSE(call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", 5}}).ok);
    // The limit is inclusive: 524,288 bytes, which is 512 times 1024, is accepted, while the table
    // above refuses one byte more.
    auto exact = call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", std::string(524288, ' ') }});
    EXPECT_TRUE(exact.ok) << exact.error;
}

// The save's two requests and the answers to odd replies, against a server that says exactly that.
TEST_F(ScriptsGrid, SaveRequestsAndRepliesExactly) {
    // The handler captures these by reference and reads them on each request, so the test changes
    // the next answer by plain assignment between calls. They are declared before the server so
    // that they outlive it.
    std::string ticket_reply, upload_status_line = "200", upload_body;
    testing::LocalHttpServer server([&](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        // A save takes two steps: the capability hands out an upload address, and the source is
        // then posted there. Any path other than "/ticket" counts as the upload.
        if (req.target() == "/ticket") {
            testing::write_raw(s, testing::simple_response(200, ticket_reply, {}, "application/llsd+xml"));
        } else {
            testing::write_raw(s, testing::simple_response(std::stoi(upload_status_line), upload_body, {}, "application/llsd+xml"));
        }
    });
    start(kScripter, Json{{"UpdateScriptAgent", server.url("/ticket")}});
    // The upload address can only be built once the server exists, since it contains the server's
    // own URL.
    const std::string uploader = "<llsd><map><key>uploader</key><string>" + server.url("/up") + "</string><key>state</key><string>upload</string></map></llsd>";
    ticket_reply = uploader;
    // An upload answered with 201 counts as a success just as 200 does.
    upload_status_line = "201";
    upload_body = "<llsd><map><key>state</key><string>complete</string><key>compiled</key><boolean>1</boolean>"
                  "<key>new_asset</key><uuid>d1000001-0000-4000-8000-000000000001</uuid></map></llsd>";
    // The null target must be sent as "mono", the upper-case id in lower case, and the line ending
    // \r\n must survive unchanged.
    auto ok = call("sl_script_save", Json{{"itemId", "C1000001-0000-4000-8000-000000000010"}, {"text", "default{}\r\n"}, {"target", nullptr}});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.value, (Json{{"compiled", true}, {"diagnostics", Json::array()}, {"newAsset", "d1000001-0000-4000-8000-000000000001"}, {"ok", true}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The body is compared as a whole, so a change in key order, spacing or the XML declaration
    // also fails here.
    EXPECT_EQ(requests[0].body(), std::string(R"(<?xml version="1.0"?><llsd><map><key>item_id</key><uuid>c1000001-0000-4000-8000-000000000010</uuid>)"
                                              "<key>target</key><string>mono</string></map></llsd>"));
    // The source goes out as raw bytes, without an LLSD wrapper and without changed line ends.
    EXPECT_EQ(requests[1].body(), "default{}\r\n");
    EXPECT_EQ(requests[1][boost::beast::http::field::content_type], "application/octet-stream");
    // The upload request must not carry the session id header.
    EXPECT_EQ(requests[1].count("X-SecondLife-Session-ID"), 0u);

    upload_status_line = "404";
    EXPECT_EQ(call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", "x"}}).error, "Script upload failed (HTTP 404)");
    upload_status_line = "200";
    // A 200 without a body is not an error of the call. It gives a full result with both flags
    // false and no asset, so a caller has to look at "ok" inside the value too.
    upload_body = "";
    EXPECT_EQ(call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", "x"}}).value,
              (Json{{"compiled", false}, {"diagnostics", Json::array()}, {"newAsset", ""}, {"ok", false}}));
    upload_body = "<llsd><map><key>state</key><string>complete</string><key>compiled</key><boolean>0</boolean><key>errors</key>"
                  "<array><string>(5,4) syntax error</string><integer>3</integer><string>(0, 0) : ERROR : x</string></array></map></llsd>";
    EXPECT_EQ(call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", "x"}}).value["diagnostics"],
              (Json{{{"column", 4}, {"line", 5}, {"text", "syntax error"}}, {{"column", 0}, {"line", 0}, {"text", "ERROR : x"}}}));

    // Which text a refusal shows when there is no upload address. "message" wins whenever it is
    // present: an empty one gives an empty error, and one that is not a string gives the general
    // text even though "error" holds "E". "error" is used only without a "message", and a reply
    // that is not a map gets the general text.
    const std::pair<std::string, std::string> refusals[] = {
        {"<llsd><map><key>uploader</key><string></string><key>message</key><string>Denied</string></map></llsd>", "Denied"},
        {"<llsd><map><key>message</key><string></string></map></llsd>", ""},
        {"<llsd><map><key>message</key><integer>4</integer><key>error</key><string>E</string></map></llsd>", "The sim refused the script update"},
        {"<llsd><map><key>error</key><string>E</string></map></llsd>", "E"},
        {"<llsd><array><string>x</string></array></llsd>", "The sim refused the script update"},
    };
    for (const auto& [reply, error] : refusals) {
        ticket_reply = reply;
        auto r = call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", "x"}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, error) << reply;
    }
    // Without the capability the save has its own error text, distinct from a refusal by the grid.
    start(kScripter, Json{{"UpdateScriptAgent", nullptr}});
    EXPECT_EQ(call("sl_script_save", Json{{"itemId", std::string(kHello)}, {"text", "x"}}).error,
              "Script upload capability unavailable");
}

// ---- animations ----

TEST_F(ScriptsGrid, AnimationsReachTheGridInOrder) {
    const char* dance = "b68a3d7c-de9e-fc87-eec8-543d787e5b0d";
    EXPECT_EQ(call("sl_animation_play", Json{{"assetId", "junk"}}).error, "No active session");
    start(kScripter);
    // The id has a leading space, a trailing newline and upper-case letters. The answer and the
    // grid's log must both show the plain lower-case form.
    auto applied = call("sl_animation_apply_stand", Json{{"assetId", " B68A3D7C-DE9E-FC87-EEC8-543D787E5B0D\n"}});
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_EQ(applied.value, (Json{{"assetId", dance}, {"ok", true}}));
    // The call can return before the grid has handled the messages, so the log is polled for up to
    // one second. The size is asserted afterwards, which makes a timeout show up as a failure.
    for (int i = 0; i < 100 && grid::animation_log().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto log = grid::animation_log();
    ASSERT_EQ(log.size(), 2u);
    // The order matters: the stock stand is stopped first and the new animation started second.
    EXPECT_EQ(log[0].animation, kStand);
    EXPECT_FALSE(log[0].start);
    EXPECT_EQ(log[1].animation, dance);
    EXPECT_TRUE(log[1].start);
    EXPECT_EQ(grid::playing_animations(kScripter), std::vector<std::string>{dance});
    auto stop = call("sl_animation_stop", Json{{"assetId", dance}});
    EXPECT_EQ(stop.value, (Json{{"assetId", dance}, {"ok", true}, {"started", false}}));
    for (int i = 0; i < 100 && grid::animation_log().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(grid::playing_animations(kScripter), std::vector<std::string>{kStand});  // the stock stand comes back
    EXPECT_EQ(call("sl_animation_play", Json{{"assetId", dance}}).value["started"], true);
    EXPECT_EQ(call("sl_animation_play", Json{{"assetId", "00000000-0000-0000-0000-000000000000"}}).error, "Invalid animation asset");
    // Braces around an otherwise valid id are not stripped, so this form is refused, unlike
    // surrounding white space.
    EXPECT_EQ(call("sl_animation_apply_stand", Json{{"assetId", "{b68a3d7c-de9e-fc87-eec8-543d787e5b0d}"}}).error, "Invalid animation asset");
    for (int i = 0; i < 100 && grid::animation_log().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The extra wait gives a message wrongly sent by the two refused calls time to arrive. Four
    // entries are right: stand stopped, dance started, dance stopped, dance started again. The
    // stand's return after the stop adds no entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(grid::animation_log().size(), 4u);
}

// ---- the overrider import ----

TEST_F(ScriptsGrid, AoImportReadsTheFirestormLayout) {
    start(kScripter);
    auto r = call("sl_firestorm_ao_import", Json::object());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["found"], true);
    const Json& sets = r.value["sets"];
    ASSERT_EQ(sets.size(), 3u);  // the empty set is left out
    EXPECT_EQ(sets[0]["name"], "Dancing Set");
    EXPECT_EQ(sets[1]["name"], "My Default AO");
    // The replacement name does not decide the position: "Firestorm AO" would sort between the
    // other two, yet this set comes last.
    EXPECT_EQ(sets[2]["name"], "Firestorm AO");  // an empty folder name
    // Collects the names in list order, so the comparisons below check the sorting as well as the
    // content.
    auto names = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e["name"]);
        return out;
    };
    const Json& def = sets[1]["states"];
    EXPECT_EQ(names(def["stand"]), (std::vector<std::string>{"Bounce", "Idle A", "idle b"}));
    // "stands" repeats the list of the "stand" state, and the two must not drift apart.
    EXPECT_EQ(def["stand"], sets[1]["stands"]);
    // " Turn_Left " and "turn-left" both feed turnLeft, each folder sorted by itself; TurnLeft feeds nothing.
    EXPECT_EQ(names(def["turnLeft"]), (std::vector<std::string>{"Turn L", "Turn L 2"}));
    EXPECT_EQ(names(def["walk"]), (std::vector<std::string>{"Walk 1"}));  // item and link: once
    EXPECT_EQ(names(def["groundSit"]), (std::vector<std::string>{"Ground Sit"}));
    // Exactly stand, turnLeft, walk and groundSit. States without animations are not listed as
    // empty entries.
    EXPECT_EQ(def.size(), 4u);  // loose animations of the set are not imported
    EXPECT_EQ(def["walk"][0], (Json{{"assetId", "c2000001-0000-4000-8000-000000000037"}, {"creatorId", kScripter},
                                    {"itemId", "c1000001-0000-4000-8000-000000000037"}, {"name", "Walk 1"}}));
    // A set of unrecognised folders is read whole as its stand.
    EXPECT_EQ(names(sets[2]["states"]["stand"]), (std::vector<std::string>{"Pose 1", "Pose 2"}));
    EXPECT_EQ(sets[0]["stands"].size(), 1u);
    // Goes through all sets and states, so a loose animation cannot slip in under a state that the
    // checks above do not name.
    for (const auto& s : sets)
        for (const auto& [state, list] : s["states"].items())
            for (const auto& e : list) EXPECT_NE(e["name"], "Loose Anim");
}

TEST_F(ScriptsGrid, AoImportCapsTheSetsAndMatchesNamesExactly) {
    start(kAoTester);
    auto r = call("sl_firestorm_ao_import", Json::object());
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value["sets"].size(), MAX_AO_SETS);  // 30 sets in "#ao"; "#Firestorm " is not the folder
    // The limit cuts the end of the ordered list, so the first sets by name are the ones that
    // stay: "Set 01" at index 0 and "Set 24" at index 23.
    EXPECT_EQ(r.value["sets"][0]["name"], "Set 01");
    EXPECT_EQ(r.value["sets"][23]["name"], "Set 24");
    store().reset();
    // A folder that exists but cannot be read gives an error. This differs from a resident who has
    // no such folder, who gets a successful answer with "found" false.
    ASSERT_TRUE(sim->control("inventory folder fail d0000001-0000-4000-8000-0000000000a0"));
    EXPECT_EQ(call("sl_firestorm_ao_import", Json::object()).error, "Could not read the overrider folder #Firestorm/#AO");
}

TEST_F(ScriptsGrid, AoImportWithoutTheLayoutOrSession) {
    EXPECT_EQ(call("sl_firestorm_ao_import", Json::object()).error, "No active session");
    start("7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f");  // Test Resident keeps no "#Firestorm"
    EXPECT_EQ(call("sl_firestorm_ao_import", Json::object()).value, (Json{{"found", false}, {"ok", true}, {"sets", Json::array()}}));
}

// ---- the folder view ----

TEST_F(ScriptsGrid, FolderViewWithWornMarks) {
    start(kScripter);
    // A folder id of nothing but spaces asks for the inventory root, and the answer names the
    // folder that was really shown.
    auto root = call("sl_inventory_folder", Json{{"folderId", "   "}});
    ASSERT_TRUE(root.ok) << root.error;
    EXPECT_EQ(root.value["folderId"], "c0000001-0000-4000-8000-000000000001");
    EXPECT_EQ(root.value["rootId"], "c0000001-0000-4000-8000-000000000001");
    EXPECT_EQ(root.value["cofId"], kCof);
    bool has_clothing = false;
    // Compares the whole entry, so an additional field in a folder row would fail here too.
    for (const auto& f : root.value["folders"]) has_clothing |= f == Json{{"id", kClothing}, {"name", "Clothing"}};
    EXPECT_TRUE(has_clothing);
    auto clothing = call("sl_inventory_folder", Json{{"folderId", kClothing}});
    ASSERT_TRUE(clothing.ok) << clothing.error;
    std::map<std::string, Json> by_name;
    // Rows are looked up by name because their order is not the point here. A missing name gives a
    // null entry, which fails the comparison instead of ending the test.
    for (const auto& i : clothing.value["items"]) by_name[i["name"]] = i;
    EXPECT_EQ(by_name["Blue Shirt"]["worn"], true);
    EXPECT_EQ(by_name["Blue Shirt"]["typeLabel"], "clothing");
    EXPECT_EQ(by_name["Red Hat"]["worn"], true);
    EXPECT_EQ(by_name["Red Hat"]["typeLabel"], "object");
    EXPECT_EQ(by_name["Old Shoes"]["worn"], false);
    // A link has no worn state of its own and takes the mark from its target, here the Red Hat,
    // which is worn.
    EXPECT_EQ(by_name["Red Hat (link)"]["worn"], true);
    EXPECT_EQ(by_name["Red Hat (link)"]["targetId"], "c1000001-0000-4000-8000-000000000002");
    EXPECT_EQ(clothing.value["folders"], (Json{{{"id", "c0000001-0000-4000-8000-0000000000c2"}, {"name", "Summer"}}}));
    // The compact form holds the same rows as columns, in the same order; asked again with its
    // stamp it answers only that nothing moved, with a stale stamp the rows again.
    auto compact = call("sl_inventory_folder", Json{{"folderId", kClothing}, {"compact", true}});
    ASSERT_TRUE(compact.ok) << compact.error;
    const Json& rows = compact.value["rows"];
    const Json& full = clothing.value["items"];
    ASSERT_EQ(rows["ids"].size(), full.size());
    Json worn = Json::array();
    for (std::size_t i = 0; i < full.size(); ++i) {
        EXPECT_EQ(rows["ids"][i], full[i]["itemId"]);
        EXPECT_EQ(rows["names"][i], full[i]["name"]);
        // The types column holds indexes into the list of labels, so each label text is stored
        // apart from the rows that use it.
        EXPECT_EQ(rows["labels"][rows["types"][i].get<std::size_t>()], full[i]["typeLabel"]);
        if (full[i]["worn"] == true) worn.push_back(i);
    }
    // The worn column lists row numbers rather than one flag per row: if rows 0 and 3 were worn,
    // it would be [0, 3].
    EXPECT_EQ(rows["worn"], worn);
    EXPECT_EQ(compact.value["folders"], clothing.value["folders"]);
    EXPECT_FALSE(compact.value.contains("items"));
    const std::string stamp = compact.value["stamp"];
    auto same = call("sl_inventory_folder", Json{{"folderId", kClothing}, {"compact", true}, {"unlessStamp", stamp}});
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.value["unchanged"], true);
    EXPECT_FALSE(same.value.contains("rows"));
    // A stamp that does not match has to bring the full rows, never an "unchanged" answer.
    auto stale = call("sl_inventory_folder", Json{{"folderId", kClothing}, {"compact", true}, {"unlessStamp", "0/0/0"}});
    EXPECT_EQ(stale.value["rows"], rows);
    // The current outfit failing clears the marks; the shown folder failing is an error.
    ASSERT_TRUE(sim->control(std::string("inventory folder fail ") + kCof));
    // The marks are an extra, so losing the outfit folder still gives a successful listing, with
    // all items shown as not worn.
    auto unmarked = call("sl_inventory_folder", Json{{"folderId", kClothing}});
    ASSERT_TRUE(unmarked.ok);
    for (const auto& i : unmarked.value["items"]) EXPECT_EQ(i["worn"], false);
    ASSERT_TRUE(sim->control(std::string("inventory folder fail ") + kClothing));
    EXPECT_EQ(call("sl_inventory_folder", Json{{"folderId", kClothing}}).error, "Could not read inventory folder");
    EXPECT_FALSE(call("sl_inventory_folder", Json{{"folderId", 5}}).ok);
}

// A folder answered in parts: the first part goes while the reply is still arriving, the parts
// together list every item once, in the reply's order, as the compact form does, with its worn
// marks and stamp; each part is handed out once.
TEST_F(ScriptsGrid, FolderInPartsListsEveryItemOnce) {
    std::string items;
    // Thirty items numbered 10 to 39. Two digits throughout complete the last UUID group to twelve
    // characters and make all entries equally long.
    for (int i = 10; i < 40; ++i)
        items += "<map><key>item_id</key><uuid>d1000001-0000-4000-8000-0000000001" + std::to_string(i) +
                 "</uuid><key>name</key><string>Item " + std::to_string(i) + "</string><key>type</key><integer>6</integer></map>";
    // Ends right where the items array opens, so its length is the offset of the first item within
    // the body.
    const std::string head =
        "<llsd><map><key>folders</key><array><map><key>folder_id</key><uuid>f</uuid><key>categories</key><array>"
        "<map><key>folder_id</key><uuid>c1</uuid><key>name</key><string>Sub</string></map></array><key>items</key><array>";
    const std::string body = head + items + "</array><key>version</key><integer>4</integer></map></array></map></llsd>";
    // One outfit link, to the item ending in 135. That is number 35, so row 25 must be the single
    // worn one, as numbering begins at 10.
    const std::string outfit =
        "<llsd><map><key>folders</key><array><map><key>version</key><integer>2</integer><key>items</key><array>"
        "<map><key>type</key><integer>24</integer><key>linked_id</key><uuid>d1000001-0000-4000-8000-000000000135</uuid></map>"
        "</array></map></array></map></llsd>";
    // Set by the test and read by the server's handler while the reply is held back, so it must be
    // atomic.
    std::atomic<bool> release{false};
    testing::LocalHttpServer server([&](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        if (req.body().find(kCof) != std::string::npos) return testing::write_raw(s, testing::simple_response(200, outfit));
        // Half the items, then the rest once the test has its first part.
        const std::string response = testing::simple_response(200, body);
        // The response size minus the body size is the length of the HTTP header. Adding the head
        // and half of the items places the cut after the fifteenth of the thirty equally long
        // entries.
        const std::size_t cut = response.size() - body.size() + head.size() + items.size() / 2;
        testing::write_raw(s, response.substr(0, cut));
        // Waits at most about ten seconds, so a test that stops early does not leave the handler
        // waiting for good. Once set, the flag stays true, and the later whole listing is not held
        // up.
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        testing::write_raw(s, response.substr(cut));
    });
    start(kScripter, Json{{"FetchInventoryDescendents2", server.url("/fetch")}});
    // This has to return while the server still holds back the second half. At least the three
    // requested rows must be there, but not all thirty.
    auto part = call("sl_inventory_folder", Json{{"folderId", "f"}, {"compact", true}, {"firstRows", 3}});
    ASSERT_TRUE(part.ok) << part.error;
    EXPECT_EQ(part.value["more"], true);
    EXPECT_GE(part.value["rows"]["ids"].size(), 3u);
    EXPECT_LT(part.value["rows"]["ids"].size(), 30u);
    EXPECT_EQ(part.value["folders"], (Json{{{"id", "c1"}, {"name", "Sub"}}}));
    // Copied out, because the loop below replaces part with every answer.
    const Json query = part.value["query"];
    release = true;
    Json ids = Json::array(), worn = Json::array(), folders = Json::array();
    // The bound ends the loop if "more" never turns false. Even at one row per call, the 27 rows
    // left after a first part of three fit within it.
    for (int parts = 0; parts < 40; ++parts) {
        // Worn numbers count from the start of their own part, so the rows collected so far are
        // added: number 2 in a part that follows 23 rows is row 25. This must run before the
        // part's ids are appended, or the offset would be too large.
        for (const auto& w : part.value["rows"]["worn"]) worn.push_back(ids.size() + w.get<std::size_t>());
        for (const auto& id : part.value["rows"]["ids"]) ids.push_back(id);
        // Folders are gathered from all parts, so one handed out twice would make the list differ
        // from the whole listing below.
        for (const auto& f : part.value["folders"]) folders.push_back(f);
        if (part.value["more"] != true) break;
        part = call("sl_inventory_folder_more", Json{{"query", query}, {"rows", 1}});
        ASSERT_TRUE(part.ok) << part.error;
    }
    EXPECT_EQ(part.value["more"], false);
    auto whole = call("sl_inventory_folder", Json{{"folderId", "f"}, {"compact", true}});
    ASSERT_TRUE(whole.ok) << whole.error;
    ASSERT_EQ(whole.value["rows"]["ids"].size(), 30u);
    EXPECT_EQ(ids, whole.value["rows"]["ids"]);
    EXPECT_EQ(worn, whole.value["rows"]["worn"]);
    EXPECT_EQ(worn, Json::array({25}));
    EXPECT_EQ(folders, whole.value["folders"]);
    // The stamp of the last part must equal that of the whole listing, so a client that loaded in
    // parts can ask later whether anything changed.
    EXPECT_EQ(part.value["stamp"], whole.value["stamp"]);
    // Once the last part has been handed out the listing is dropped, and its query id gets an
    // error instead of an empty part.
    EXPECT_EQ(call("sl_inventory_folder_more", Json{{"query", query}}).error,
              "That folder listing is no longer held. Open the folder again.");
}

// Each folder reply a region sent, and the odd ones a writer may send, shows exactly as the reply
// read whole shows it: the same item entries, and the same rows in the compact columns. A reply
// cut short or malformed is an error, never a part of the folder.
TEST_F(ScriptsGrid, FolderViewShowsEveryReplyAsTheWholeReplyReadsIt) {
    // Reads the file in binary mode, so the recorded bytes and line ends reach the parser
    // unchanged.
    const auto fixture = [](const std::string& name) {
        std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim-inventory/" + name, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    // Two forms of outfit link: one names its target in upper case through linked_id, the other
    // has only asset_id. Both have to count as worn.
    const std::string outfit =
        "<llsd><map><key>folders</key><array><map><key>version</key><integer>2</integer><key>items</key><array>"
        "<map><key>type</key><integer>24</integer><key>linked_id</key><uuid>1E78EA6F-86E4-403B-8F57-54F97746BE56</uuid></map>"
        "<map><key>type</key><integer>24</integer><key>asset_id</key><uuid>d1000001-0000-4000-8000-000000000009</uuid></map>"
        "</array></map></array></map></llsd>";
    // Oddities for the reader: cat_id in place of folder_id, a category without an id, entities
    // and CDATA, types given as string, real or unusual integer, and a repeated item_id. There is
    // also a name nested under permissions that must not replace the item's own, and there are
    // entries that are not maps. The expected result is not written out but taken from the
    // whole-reply reader.
    const std::string odd =
        "<?xml version=\"1.0\"?><llsd><map><key>folders</key><array><map><key>folder_id</key><uuid>f</uuid>"
        "<key>version</key><integer>3</integer><key>categories</key><array>"
        "<map><key>cat_id</key><uuid>c1</uuid><key>name</key><string>Sub</string></map><map><key>name</key><string>no id</string></map>"
        "</array><key>items</key><array>\n"
        " <map><key>item_id</key><uuid>d1000001-0000-4000-8000-000000000001</uuid><key>name</key><string>Chair &amp; <![CDATA[x]]></string>"
        "<key>type</key><integer>6</integer></map>\n"
        " <map><key>item_id</key><uuid>d1000001-0000-4000-8000-000000000002</uuid><key>name</key><string>Link &#x263A;</string>"
        "<key>type</key><string>24</string><key>linked_id</key><uuid>D1000001-0000-4000-8000-000000000009</uuid>"
        "<key>asset_id</key><uuid>a</uuid></map>"
        " <map><key>item_id</key><uuid>x</uuid><key>type</key><real>6.0</real><key>name</key><map/></map>"
        " <map><key>type</key><integer>24</integer><key>asset_id</key><uuid>d1000001-0000-4000-8000-000000000009</uuid></map>"
        " <map><key>item_id</key><string>dup</string><key>item_id</key><uuid>d1000001-0000-4000-8000-000000000009</uuid>"
        "<key>name</key><string>Worn thing</string><key>type</key><integer>13</integer>"
        "<key>permissions</key><map><key>name</key><string>not this</string></map></map>"
        " <string>not a map</string><!-- a comment -->"
        " <map><key>type</key><integer>1e1</integer><key>name</key><string>  spaced  </string><key>flags</key><integer>x</integer></map>"
        "</array></map></array></map></llsd>";
    // Two recorded replies, the odd one and a JSON body, so the format has to be recognised from
    // the content.
    const std::string bodies[] = {
        fixture("http_001_FetchInventoryDescendents2_response.xml"),
        fixture("http_002_FetchInventoryDescendents2_response.xml"),
        odd,
        R"({"folders":[{"version":1,"items":[{"item_id":"j","name":"J","type":"7"},{"type":24,"linked_id":"x"}],"categories":[]}]})",
    };
    // Captured by reference and replaced before each call, so one server and one session serve all
    // the bodies.
    std::string reply;
    testing::LocalHttpServer server([&](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        // Labelled text/plain, as the region labels its LLSD.
        const bool asks_outfit = req.body().find(kCof) != std::string::npos;
        testing::write_raw(s, testing::simple_response(200, asks_outfit ? outfit : reply));
    });
    start(kScripter, Json{{"FetchInventoryDescendents2", server.url("/fetch")}});
    std::unordered_set<std::string> worn;
    const auto outfit_links = read_descendents_reply(decode_response_body(outfit, "").value);
    // Targets are lowered before they go into the set, since ids arrive in either case. The size
    // check that follows makes sure both link forms yielded a target; otherwise the worn
    // comparisons would prove less.
    for (const auto& link : outfit_links->items)
        if (auto target = link_target_id(link)) worn.insert(ascii_lower(*target));
    ASSERT_EQ(worn.size(), 2u);
    for (const auto& body : bodies) {
        reply = body;
        // The expected rows come from decoding the complete body and passing each record through
        // the view helpers. The command must arrive at the same rows from what the server sends.
        const auto whole = read_descendents_reply(decode_response_body(body, "text/plain").value);
        ASSERT_TRUE(whole) << body;
        Json items = Json::array(), folders = Json::array();
        for (const auto& r : whole->items) items.push_back(item_view_entry(r, worn));
        // A category for which the helper gives no entry is left out, and the command must omit
        // the same ones.
        for (const auto& c : whole->categories)
            if (auto e = folder_view_entry(c)) folders.push_back(std::move(*e));
        auto full = call("sl_inventory_folder", Json{{"folderId", "f"}});
        ASSERT_TRUE(full.ok) << full.error;
        EXPECT_EQ(full.value["items"], items) << body;
        EXPECT_EQ(full.value["folders"], folders) << body;
        auto compact = call("sl_inventory_folder", Json{{"folderId", "f"}, {"compact", true}});
        ASSERT_TRUE(compact.ok) << compact.error;
        const Json& rows = compact.value["rows"];
        ASSERT_EQ(rows["ids"].size(), items.size()) << body;
        Json worn_rows = Json::array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(rows["ids"][i], items[i]["itemId"]);
            EXPECT_EQ(rows["names"][i], items[i]["name"]);
            // The label is reached through its index, as in the compact form of the test above.
            EXPECT_EQ(rows["labels"][rows["types"][i].get<std::size_t>()], items[i]["typeLabel"]);
            if (items[i]["worn"] == true) worn_rows.push_back(i);
        }
        EXPECT_EQ(rows["worn"], worn_rows) << body;
        EXPECT_EQ(compact.value["folders"], folders);
    }
    // Cuts the reply inside the third item, when two complete ones have already been read. Those
    // two must not be shown as if they were the folder.
    const std::string cut = odd.substr(0, odd.find("<key>type</key><real>"));
    // Besides the cut reply, one lacks just the closing llsd tag, which is seven characters long,
    // and one has its first closing string tag misspelt, so that the tags no longer match. Both
    // come with all or nearly all of their data and must still be refused in either form.
    for (const std::string& bad : {cut, odd.substr(0, odd.size() - 7), std::string(odd).replace(odd.find("</string>"), 9, "</strin>")}) {
        reply = bad;
        EXPECT_EQ(call("sl_inventory_folder", Json{{"folderId", "f"}, {"compact", true}}).error, "Could not read inventory folder");
        EXPECT_EQ(call("sl_inventory_folder", Json{{"folderId", "f"}}).error, "Could not read inventory folder");
    }
}

TEST_F(ScriptsGrid, FolderViewWithoutARoot) {
    start(kScripter);
    // With the root id emptied, a null folder id has nothing to fall back on. The answer is then a
    // successful empty listing without rootId or cofId, not an error.
    app->inventory_folders.inventory_root.set("");
    auto r = call("sl_inventory_folder", Json{{"folderId", nullptr}});
    EXPECT_EQ(r.value, (Json{{"folderId", ""}, {"folders", Json::array()}, {"items", Json::array()}, {"ok", true}}));
}

}  // namespace
}  // namespace zoph
