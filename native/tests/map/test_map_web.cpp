// The map's web services against a local server (region lookups, tiles), and landmarks: the
// asset text, the list rows and the commands.
#include <gtest/gtest.h>

#include <future>

#include "avatar/avatar_recording.hpp"
#include "bridge/map/landmarks.hpp"
#include "bridge/map/map_web.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"
#include "commands/dispatch.hpp"
#include "options.hpp"
#include "shell/assets.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

using testing::LocalHttpServer;
using testing::simple_response;

// Runs one command through the dispatcher and blocks until its callback has delivered a result, so
// a test can read asynchronous commands as plain calls. The promise sits in a shared_ptr because
// the callback is copied into the lambda while this function keeps its own reference. The callback
// must run exactly once: a second set_value would throw, and without a first one get() would keep
// waiting, since there is no time limit.
CommandResult call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatch_command(name, std::move(args), [promise](const CommandResult& c) { promise->set_value(c); }));
    return future.get();
}

// Cuts the raw value of a query parameter out of a request target, without percent-decoding. For
// "/a?grid_x=1000&grid_y=7" and "grid_x", at is 3 and end is 14, so 14 - 3 - 6 - 1 = 4 characters
// are taken: "1000". The last parameter has no '&' after it and runs to the end; a missing key
// gives an empty string, the same as an empty value.
std::string query(const std::string& target, const std::string& key) {
    auto at = target.find(key + "=");
    if (at == std::string::npos) return {};
    auto end = target.find('&', at);
    return target.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// A grid given by its login URL: every map service on this server (the session only provides
// the application state; the services need no login).
struct MapServer {
    // The server has to be listening before its address can be handed over as the login URL, so
    // the services are set in the body, after the members exist.
    explicit MapServer(testing::Handler handler) : server(std::move(handler)) {
        set_map_services_from_login(server.url("/login"), "");
    }
    // The service addresses outlive this object, so they go back to the main grid for the next
    // test. This body runs before the members are destroyed, while the server is still there.
    ~MapServer() { set_map_services_from_login("", "agni"); }
    // Declared before the server, so it is built first and destroyed last: the application state
    // is there for as long as requests can be answered.
    testing::LiveSession live;
    LocalHttpServer server;
};

TEST(MapWeb, ReplyReaders) {
    using P = std::optional<std::pair<std::int64_t, std::int64_t>>;
    // A reply may hold grid squares or metres. If either value is above 16383 both are divided by
    // 256: 1000 and 20000 become 3 and 78, while 16383 and 16383 stay as they are. The division
    // truncates towards zero, so -300 gives -1 and not -2. An error field wins over coordinates
    // that are present, and a missing coordinate or one too big for 64 bits makes the whole reply
    // unusable.
    const std::pair<const char*, P> coords[] = {
        {"var coords = {'x' : 256000, 'y' : 256512 };", P{{1000, 1002}}},
        {"var coords = {'x' : 1000, 'y' : 20000 };", P{{3, 78}}},
        {"{\"x\": 16383, \"y\": 16383}", P{{16383, 16383}}},
        {"{'x':16384,'y':5}", P{{64, 0}}},
        {"{'x' : -300, 'y' : 20000}", P{{-1, 78}}},
        {"{'error' : true, 'x' : 1, 'y' : 2}", std::nullopt},
        {"{'x' : 12}", std::nullopt},
        {"{'x' : 1, 'y' : 123456789012345678901}", std::nullopt},
    };
    for (const auto& [text, expected] : coords) EXPECT_EQ(parse_coords_reply(text), expected) << text;
    EXPECT_EQ(parse_region_reply("var region = 'Mossbank';"), "Mossbank");
    // An empty name means an unoccupied square, so it reads as no region, just like an error
    // reply.
    EXPECT_EQ(parse_region_reply("var region = '';"), std::nullopt);
    EXPECT_EQ(parse_region_reply("var region = {'error' : true};"), std::nullopt);
    // Each byte of a UTF-8 character is escaped on its own, a space becomes %20 rather than '+',
    // and '~' stays as it is.
    EXPECT_EQ(percent_encoded("Moss Bank \xC3\xA9~"), "Moss%20Bank%20%C3%A9~");
    EXPECT_TRUE(same_region_name("mossbank", "MossBank"));
    // Only letter case is forgiven. The trailing space counts, which is what the "an unconfirmed
    // name" row of the next test depends on.
    EXPECT_FALSE(same_region_name("mossbank", "MossBank "));

    using Tiles = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Entries are split at ';' and need two whole numbers from 0 to 65535; a third field is
    // ignored. Spaces around a number and a leading '+' are accepted and "-0" is 0, but a space
    // inside a number ("1 0") spoils the entry. A bad entry is dropped without affecting its
    // neighbours, and duplicates are kept.
    const std::pair<std::string, Tiles> lists[] = {
        {"1000,1000;1001,1000", {{1000, 1000}, {1001, 1000}}},
        {"1000,1000,7; 5 ,  6 ;+5,6;-0,5", {{1000, 1000}, {5, 6}, {5, 6}, {0, 5}}},
        {"7;7,;,7;-1,5;65536,1;65535,65535;1 0,2", {{65535, 65535}}},
        {";;", {}},
        {"3,3;3,3", {{3, 3}, {3, 3}}},
    };
    for (const auto& [text, expected] : lists) EXPECT_EQ(parse_tile_list(text), expected) << text;
    // All thirty entries are valid, so the 25 that come back show the limit on one list, not a
    // refusal.
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += std::to_string(i) + ",1;";
    EXPECT_EQ(parse_tile_list(thirty).size(), 25u);
}

// A lookup by name goes to the map API first and to the legacy service when that gives nothing
// usable. The square found is then looked up in the other direction, and the result counts only if
// the name there matches the one asked for.
TEST(MapWeb, RegionByNameAsksBothServicesAndConfirms) {
    struct Row {
        const char* what;
        int map_api_status;
        const char* map_api_body;
        const char* legacy_body;
        const char* by_coords;  // the name both by-square services answer
        const char* asked;
        Json answer;
    };
    // In the first row 256000 / 256 = 1000 and 256512 / 256 = 1002, and the global position is the
    // square times 256 again. The answer carries the server's spelling "Mossbank" although
    // "mossbank" was asked. In the last row the map API does find a square, but "Mossbank " with
    // its trailing space does not confirm it and the legacy service knows nothing, so the region
    // is not found.
    const Row rows[] = {
        {"metres from the map API", 200, "var coords = {'x' : 256000, 'y' : 256512 };", "", "Mossbank", "  mossbank ",
         {{"name", "Mossbank"}, {"gridX", 1000}, {"gridY", 1002}, {"globalX", 256000}, {"globalY", 256512}}},
        {"a 404, then the legacy service", 404, "", "var coords = {'x' : 1000, 'y' : 1002 };", "Mossbank", "Mossbank",
         {{"name", "Mossbank"}, {"gridX", 1000}, {"gridY", 1002}, {"globalX", 256000}, {"globalY", 256512}}},
        {"an unconfirmed name", 200, "var coords = {'x' : 1000, 'y' : 1002 };", "var coords = {'error' : true };",
         "Mossbank ", "Mossbank", {{"error", "region not found"}, {"name", "Mossbank"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The handler holds the row by reference. That works because the server is created and
        // destroyed within one round of the loop.
        MapServer map([&](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
            const std::string target(req.target());
            // Tested before the path, so a lookup by square gets the confirming name whichever
            // service's path it uses.
            if (target.find("var=region") != std::string::npos)
                return testing::write_raw(s, simple_response(200, std::string("var region = '") + row.by_coords + "';"));
            if (target.starts_with("/cap/0/")) return testing::write_raw(s, simple_response(row.map_api_status, row.map_api_body));
            testing::write_raw(s, simple_response(200, row.legacy_body));
        });
        auto out = call("bridge_region_by_name", Json{{"name", row.asked}});
        // A region that was not found is still a successful command: the error is a field of the
        // value, not the command's own error.
        EXPECT_EQ(out.value, row.answer);
        const auto requests = map.server.requests();
        ASSERT_FALSE(requests.empty());
        // The name is trimmed before it is sent but keeps the case it was typed in, so the first
        // row asks for "mossbank" and the others for "Mossbank".
        EXPECT_EQ(query(std::string(requests[0].target()), "sim_name"), "mossbank" == std::string(trim_ws(row.asked)) ? "mossbank" : "Mossbank");
        EXPECT_EQ(requests[0][boost::beast::http::field::accept], "text/plain,*/*");
    }
    // A name of spaces is empty after trimming and fails the command itself.
    EXPECT_EQ(call("bridge_region_by_name", Json{{"name", "   "}}).error, "region name required");
}

TEST(MapWeb, MapRegionsNamesEachTileInOrder) {
    MapServer map([](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        const std::string target(req.target());
        // Only column 1000 has a region, so the two tiles below must get different answers, and a
        // swapped order would show.
        const bool known = query(target, "grid_x") == "1000";
        testing::write_raw(s, simple_response(200, known ? "var region = 'Mossbank';" : "var region = '';"));
    });
    // A square without a region keeps its place in the list, with an empty name and the empty flag
    // set, so the answer lines up with the tiles asked for.
    EXPECT_EQ(call("bridge_map_regions", Json{{"tiles", "1000,1000;1001,1000"}}).value,
              (Json{{"regions", {{{"gridX", 1000}, {"gridY", 1000}, {"name", "Mossbank"}, {"empty", false}},
                                 {{"gridX", 1001}, {"gridY", 1000}, {"name", ""}, {"empty", true}}}}}));
    EXPECT_EQ(call("bridge_map_regions", Json{{"tiles", " "}}).error, "tiles required");
    // ";;" is not blank, so it gets past the "tiles required" check, but it holds no usable entry.
    // That comes back inside the value, while a blank list is a command error.
    EXPECT_EQ(call("bridge_map_regions", Json{{"tiles", ";;"}}).value, (Json{{"error", "no valid tiles"}}));
    EXPECT_EQ(call("bridge_map_region", Json{{"x", 1001}, {"y", 1000}}).value,
              (Json{{"error", "region not found"}, {"gridX", 1001}, {"gridY", 1000}}));
    EXPECT_EQ(call("bridge_map_region", Json{{"x", 1000}, {"y", 1000}}).value, (Json{{"name", "Mossbank"}, {"gridX", 1000}, {"gridY", 1000}}));
    // 65535 is the highest grid coordinate; 65536 is refused as an error instead of being reported
    // as an empty square.
    EXPECT_EQ(call("bridge_map_region", Json{{"x", 65536}, {"y", 1}}).error, "invalid grid coordinates");
}

// The first part of the server path picks how the local server behaves, so each row steers it
// through the "server" argument alone. The client appends "/map-level-x-y-objects.jpg" to that
// path.
TEST(MapWeb, Tiles) {
    MapServer map([](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        std::string target(req.target());
        if (target.starts_with("/hop/")) {  // "/hop/N/..." answers N redirects, the last to a relative path
            // stoi stops at the next '/', so "/hop/4/map-2-4-6-objects.jpg" gives 4 and the rest
            // is the tile path. Hop 4 leads through 3, 2 and 1 to the tile: four redirects, which
            // the client follows. Starting at 5, the fifth request is hop 1, and its redirect is
            // no longer followed, hence "HTTP 302".
            const int n = std::stoi(target.substr(5));
            const std::string rest = target.substr(target.find('/', 5));
            return testing::write_raw(s, simple_response(302, "", "Location: " + (n > 1 ? "/hop/" + std::to_string(n - 1) + rest : rest) + "\r\n"));
        }
        // A redirect without a Location header leaves the client nowhere to go.
        if (target.starts_with("/bare/")) return testing::write_raw(s, simple_response(302, ""));
        if (target.starts_with("/size/")) {
            const std::size_t n = std::stoul(target.substr(6));
            return testing::write_raw(s, simple_response(200, std::string(n, 'j'), "", "image/jpeg"));
        }
        if (target.starts_with("/type/")) {
            // The type itself contains a slash, so it runs up to "/map-" and not to the next '/'.
            // For "none" the header is left out altogether.
            const std::string type = target.substr(6, target.find("/map-") - 6);
            return testing::write_raw(s, "HTTP/1.1 200 X\r\nContent-Length: 2\r\n" +
                                             (type == "none" ? std::string() : "Content-Type: " + type + "\r\n") +
                                             "Connection: close\r\n\r\nok");
        }
        testing::write_raw(s, simple_response(200, "jpg", "", "image/jpeg"));
    });
    struct Row {
        Json args;
        std::string target;  // what the server was asked ("" when nothing)
        Json answer;         // {contentType, b64} or the error text
    };
    const std::string root = map.server.url("");
    const Row rows[] = {
        {{{"level", 0}, {"x", 1000}, {"y", 1001}}, "/map-1-1000-1001-objects.jpg", {{"contentType", "image/jpeg"}, {"b64", "anBn"}}},
        {{{"level", -4}, {"x", 65535}, {"y", 0}}, "/map-1-65535-0-objects.jpg", {{"contentType", "image/jpeg"}, {"b64", "anBn"}}},
        {{{"level", 9}, {"x", 1}, {"y", 2}, {"server", "  " + root + "///  "}}, "/map-8-1-2-objects.jpg", {{"contentType", "image/jpeg"}, {"b64", "anBn"}}},
        {{{"level", 1}, {"x", 1}, {"y", 2}, {"server", "HTTP://elsewhere.invalid/"}}, "/map-1-1-2-objects.jpg", {{"contentType", "image/jpeg"}, {"b64", "anBn"}}},
        {{{"level", 1}, {"x", 65536}, {"y", 2}}, "", "invalid tile coordinates"},
        {{{"level", 1}, {"x", -1}, {"y", 2}}, "", "invalid tile coordinates"},
        {{{"level", 2}, {"x", 4}, {"y", 6}, {"server", root + "/hop/4"}}, "/map-2-4-6-objects.jpg", {{"contentType", "image/jpeg"}, {"b64", "anBn"}}},
        {{{"level", 2}, {"x", 4}, {"y", 6}, {"server", root + "/hop/5"}}, "/hop/1/map-2-4-6-objects.jpg", "map tile fetch failed: HTTP 302"},
        {{{"level", 1}, {"x", 4}, {"y", 6}, {"server", root + "/bare"}}, "/bare/map-1-4-6-objects.jpg", "map tile fetch failed: bad redirect"},
        {{{"level", 1}, {"x", 1}, {"y", 1}, {"server", root + "/type/image/png"}}, "", {{"contentType", "image/png"}, {"b64", "b2s="}}},
        {{{"level", 1}, {"x", 1}, {"y", 1}, {"server", root + "/type/text/html"}}, "", {{"contentType", "image/jpeg"}, {"b64", "b2s="}}},
        {{{"level", 1}, {"x", 1}, {"y", 1}, {"server", root + "/type/Image/PNG"}}, "", {{"contentType", "image/jpeg"}, {"b64", "b2s="}}},
        {{{"level", 1}, {"x", 1}, {"y", 1}, {"server", root + "/type/none"}}, "", {{"contentType", "image/jpeg"}, {"b64", "b2s="}}},
        {{{"level", 1}, {"x", 1}, {"y", 1}, {"server", root + "/size/8388609"}}, "", "map tile fetch failed: response too large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.dump());
        // One server serves all rows and its request list keeps growing, so each row compares
        // against the count before its own call.
        const std::size_t before = map.server.requests().size();
        auto out = call("bridge_map_tile", row.args);
        if (row.answer.is_string()) { EXPECT_EQ(out.error, row.answer.get<std::string>()); }
        else EXPECT_EQ(out.value, row.answer) << out.error;
        const auto requests = map.server.requests();
        // Coordinates are checked before anything is fetched, so the server must not have seen a
        // request.
        if (row.answer == "invalid tile coordinates") {
            EXPECT_EQ(requests.size(), before);
        }
        // An empty target skips this check; for the type and size rows it does not mean that
        // nothing was asked.
        if (!row.target.empty()) {
            ASSERT_GT(requests.size(), before);
            // The last request is the one after any redirects, so for the hop rows this shows how
            // far the client went. The referer must survive the redirects too.
            EXPECT_EQ(std::string(requests.back().target()), row.target);
            EXPECT_EQ(requests.back()[boost::beast::http::field::referer], map.server.url("/"));
        }
    }
    // 8388608 bytes is 8 * 1024 * 1024, the largest tile accepted; the row above with one byte
    // more is refused. The size is compared after decoding, since base64 makes the text longer.
    auto whole = call("bridge_map_tile", Json{{"level", 1}, {"x", 1}, {"y", 1}, {"server", root + "/size/8388608"}});
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(base64_decode(whole.value["b64"].get<std::string>())->size(), 8388608u);
    // A loopback address is the guard's to refuse.
    set_allow_private_hosts(false);
    // No server argument is given, so the guard applies to the grid's own map server as well. Its
    // refusal must reach the caller in its own words, without the "map tile fetch failed" prefix
    // of network errors.
    auto refused = call("bridge_map_tile", Json{{"level", 1}, {"x", 1}, {"y", 1}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.find("map tile fetch failed"), std::string::npos) << refused.error;
}

// The statistics feed: the main grid's deployment setting, none for the beta grid or a grid given
// by its login URL, the command-line address over either; the content policy lets the page read it.
TEST(MapWeb, StatisticsFeedFollowsTheGridAndTheCommandLine) {
    struct Row {
        const char* login_url;
        const char* grid;
        const char* setting;
        std::string feed;
    };
    const std::string main_feed = ZOPH_STATISTICS_FEED_URL;
    const Row rows[] = {
        {"", "agni", "", main_feed},
        {"https://login.aditi.example/cgi-bin/login.cgi", "aditi", "", ""},
        {"http://127.0.0.1:9000/login", "", "", ""},
        {"http://127.0.0.1:9000/login", "", "http://127.0.0.1:9000/statistics.txt", "http://127.0.0.1:9000/statistics.txt"},
        {"", "agni", "https://stats.example:8443/feed?x=1", "https://stats.example:8443/feed?x=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.grid) + " " + row.login_url + " " + row.setting);
        // Both settings are process-wide, so each row sets both and does not inherit from the row
        // before.
        set_statistics_feed_setting(row.setting);
        set_map_services_from_login(row.login_url, row.grid);
        EXPECT_EQ(call("bridge_statistics_feed", Json::object()).value, (Json{{"url", row.feed}}));
    }
    // The last row's setting is still in force here. The origin is scheme, host and port; the path
    // and query of "/feed?x=1" are dropped.
    EXPECT_EQ(statistics_feed_setting_origin(), "https://stats.example:8443");
    const std::string csp = content_security_policy("ws://127.0.0.1:9");
    // The origin has to stand in the same directive as the websocket address, directly after it,
    // and the ';' shows that nothing else follows there.
    EXPECT_NE(csp.find("ws://127.0.0.1:9 https://stats.example:8443; font-src"), std::string::npos) << csp;
    // Clearing the setting must take the origin out of the policy again, and it also leaves no
    // command-line address behind for later tests.
    set_statistics_feed_setting("");
    EXPECT_EQ(statistics_feed_setting_origin(), "");
    EXPECT_EQ(content_security_policy("ws://127.0.0.1:9").find("stats.example"), std::string::npos);

    struct Arg {
        std::vector<const char*> argv;
        std::string feed, error;
    };
    // A missing value, a scheme other than http or https and text that is no URL all give the same
    // message.
    const Arg args[] = {
        {{"zoph-client", "--statistics-feed", "http://127.0.0.1:8/s.txt"}, "http://127.0.0.1:8/s.txt", ""},
        {{"zoph-client", "--statistics-feed"}, "", "--statistics-feed needs an http or https address"},
        {{"zoph-client", "--statistics-feed", "file:///etc/passwd"}, "", "--statistics-feed needs an http or https address"},
        {{"zoph-client", "--statistics-feed", "not a url"}, "", "--statistics-feed needs an http or https address"},
    };
    for (const Arg& a : args) {
        Options o;
        std::string error;
        const bool ok = parse_options(static_cast<int>(a.argv.size()), a.argv.data(), o, error);
        EXPECT_EQ(ok, a.error.empty()) << error;
        EXPECT_EQ(error, a.error);
        // A refused address must not be stored, so the option stays empty in the failing rows.
        EXPECT_EQ(o.statistics_feed, a.feed);
    }
    // The loop ended on the main grid, but this keeps the test from depending on the order of its
    // rows.
    set_map_services_from_login("", "agni");
}

TEST(Landmarks, AssetTexts) {
    struct Row {
        std::string text;
        Json details;  // null: unreadable
    };
    // Version 2 names a region, so the grid square is null and the id is lowercased. Version 1
    // gives a global position, split by rounding down: 512.5 is square 2 at 0.5, and -0.5 is
    // square -1 at 255.5. Blank lines, indentation, CRLF and a fourth number are tolerated. Text
    // before the header, region_id after local_pos, too few or infinite numbers, a nil region id
    // and versions other than 1 and 2 make it unreadable.
    const Row rows[] = {
        {"Landmark version 2\nregion_id 8A8B8C8D-0000-4000-8000-000000000002\nlocal_pos 128 64.5 22\n",
         {{"ok", true}, {"regionId", "8a8b8c8d-0000-4000-8000-000000000002"}, {"gridX", nullptr}, {"gridY", nullptr},
          {"x", 128.0}, {"y", 64.5}, {"z", 22.0}}},
        {"\r\n  Landmark version 2\r\n\r\n   region_id 8a8b8c8d-0000-4000-8000-000000000002\r\n local_pos 128 64.5 22 99\r\n",
         {{"ok", true}, {"regionId", "8a8b8c8d-0000-4000-8000-000000000002"}, {"gridX", nullptr}, {"gridY", nullptr},
          {"x", 128.0}, {"y", 64.5}, {"z", 22.0}}},
        {"Landmark version 1\nposition 512.5 768 30\n",
         {{"ok", true}, {"regionId", ""}, {"gridX", 2}, {"gridY", 3}, {"x", 0.5}, {"y", 0.0}, {"z", 30.0}}},
        {"Landmark version +1\nposition -0.5 1e2 3\n",
         {{"ok", true}, {"regionId", ""}, {"gridX", -1}, {"gridY", 0}, {"x", 255.5}, {"y", 100.0}, {"z", 3.0}}},
        {"Landmark version 3\nposition 1 2 3\n", nullptr},
        {"hello\nLandmark version 1\nposition 1 2 3\n", nullptr},
        {"Landmark version 2\nlocal_pos 1 2 3\nregion_id 8a8b8c8d-0000-4000-8000-000000000002\n", nullptr},
        {"Landmark version 2\nregion_id 8a8b8c8d-0000-4000-8000-000000000002\nlocal_pos 1 2\n", nullptr},
        {"Landmark version 2\nregion_id 8a8b8c8d-0000-4000-8000-000000000002\nlocal_pos 1 2 inf\n", nullptr},
        {"Landmark version 2\nregion_id 00000000-0000-0000-0000-000000000000\nlocal_pos 1 2 3\n", nullptr},
        {"Landmark version -1\nposition 1 2 3\n", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto place = parse_landmark_text(row.text);
        if (row.details.is_null()) {
            EXPECT_FALSE(place);
        } else {
            // Stops the test here when nothing was parsed, because the next line dereferences the
            // result.
            ASSERT_TRUE(place);
            EXPECT_EQ(landmark_details(*place), row.details);
        }
    }
}

TEST(Landmarks, ListRows) {
    // The type and asset id are passed as Json so that rows can hold a string, an integer or a
    // float in the same field.
    auto item = [](const char* id, Json type, Json asset, const char* name) {
        return Json{{"item_id", id}, {"type", type}, {"asset_id", asset}, {"name", name}};
    };
    // The type has to be 3, as an integer or as the string "3"; the float 3.0 does not count. The
    // asset id must be a full, non-nil UUID. Ids are compared without regard to case, so i4 is a
    // duplicate of i1 even though i1 is written in capitals.
    const std::vector<Json> items = {
        item("i1", 3, "5F1E0000-0000-4000-8000-0000000000B1", "beta"),
        item("i2", "3", "5f1e0000-0000-4000-8000-0000000000a1", "Alpha"),
        item("i3", 3, "5f1e0000-0000-4000-8000-0000000000a2", "alpha"),
        item("i4", 3, "5f1e0000-0000-4000-8000-0000000000b1", "beta again"),  // the same asset: first wins
        item("i5", 3, "", "empty name first?"),
        item("i6", 3.0, "5f1e0000-0000-4000-8000-0000000000c1", "float type"),
        item("i7", 7, "5f1e0000-0000-4000-8000-0000000000c2", "notecard"),
        item("i8", 3, "00000000-0000-0000-0000-000000000000", "nil"),
        item("i9", 3, "5f1e0000-0000-4000-8000-0000000000c", "35 characters"),
        item("i10", 3, "5f1e0000-0000-4000-8000-0000000000d1", ""),
    };
    std::vector<std::string> order;
    for (const Json& row : landmark_rows(items)) order.push_back(row["itemId"]);
    // Rows are sorted by name. A missing name does not drop a row: i10 is kept and its empty name
    // sorts first.
    EXPECT_EQ(order, (std::vector<std::string>{"i10", "i2", "i3", "i1"}));
    EXPECT_EQ(landmark_rows(items).back()["assetId"], "5f1e0000-0000-4000-8000-0000000000b1");
}

TEST(Landmarks, Commands) {
    // The landmark id in the request selects the reply: a 404, a text with an unknown version, or
    // a readable landmark for everything else.
    LocalHttpServer asset([](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        const std::string target(req.target());
        if (target.find("5f1e0000-0000-4000-8000-000000000404") != std::string::npos)
            return testing::write_raw(s, simple_response(404, ""));
        if (target.find("5f1e0000-0000-4000-8000-0000000000ba") != std::string::npos)
            return testing::write_raw(s, simple_response(200, "Landmark version 9\n"));
        testing::write_raw(s, simple_response(200, "Landmark version 2\nregion_id 8a8b8c8d-0000-4000-8000-000000000002\nlocal_pos 1 2 3\n"));
    });
    testing::RecordingSession r({{"ViewerAsset", asset.url("/cap/asset/")}});
    struct Row {
        const char* id;
        Json answer;
    };
    // The first id is trimmed and lowercased before use. The next two separate a failed fetch,
    // which reports the HTTP status, from a fetch that succeeded but whose text cannot be parsed.
    // A nil or empty id is refused as not being a landmark.
    const Row rows[] = {
        {"  5F1E0000-0000-4000-8000-0000000000A1 ",
         {{"ok", true}, {"regionId", "8a8b8c8d-0000-4000-8000-000000000002"}, {"gridX", nullptr}, {"gridY", nullptr},
          {"x", 1.0}, {"y", 2.0}, {"z", 3.0}}},
        {"5f1e0000-0000-4000-8000-000000000404", "Landmark data unavailable (HTTP 404)"},
        {"5f1e0000-0000-4000-8000-0000000000ba", "This landmark's data is unreadable"},
        {"00000000-0000-0000-0000-000000000000", "Not a landmark"},
        {"", "Not a landmark"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        auto out = call("sl_landmark_info", Json{{"assetId", row.id}});
        if (row.answer.is_string()) { EXPECT_EQ(out.error, row.answer.get<std::string>()); }
        else EXPECT_EQ(out.value, row.answer) << out.error;
    }
    // The first request belongs to the first row and shows the cleaned-up id appended to the
    // capability URL as landmark_id.
    EXPECT_EQ(std::string(asset.requests()[0].target()), "/cap/asset/?landmark_id=5f1e0000-0000-4000-8000-0000000000a1");

    // No landmark folder at login: an empty list, nothing fetched.
    r.app->inventory_folders.landmarks.set({});
    // This session has no inventory capability, yet the call succeeds: the missing folder is
    // noticed first.
    EXPECT_EQ(call("sl_landmarks_list", Json::object()).value, (Json{{"ok", true}, {"landmarks", Json::array()}, {"noFolder", true}}));
    r.app->inventory_folders.landmarks.set({"a0000001-0000-4000-8000-000000000003"});
    // With a folder set the inventory is needed, and the session offers only ViewerAsset.
    EXPECT_EQ(call("sl_landmarks_list", Json::object()).error, "Inventory capability unavailable");
    {
        // Every root fetch failing is an error, not an empty list.
        testing::RecordingSession failing({{"FetchInventoryDescendents2", asset.url("/cap/fetch")}});
        // The fetch capability points at the landmark server, which answers this path with status
        // 200 and a landmark text. The failure therefore comes from a body that is no inventory
        // reply, not from an HTTP error.
        failing.app->inventory_folders.landmarks.set({"a0000001-0000-4000-8000-000000000003"});
        EXPECT_EQ(call("sl_landmarks_list", Json::object()).error, "Inventory could not be read");
    }
    r.app->set_current_session(std::nullopt);
    EXPECT_EQ(call("sl_landmarks_list", Json::object()).error, "No active session");
    // "x" is no valid asset id, but the session is checked before the id, so the missing session
    // is what gets reported.
    EXPECT_EQ(call("sl_landmark_info", Json{{"assetId", "x"}}).error, "No active session");
}

}  // namespace
}  // namespace zoph
