#pragma once
// The grid's map web services: region lookups by name and by square (the map API service, then
// the older SLURL service), and map tiles. Their addresses are deployment settings of the two
// named grids; a grid given by its login URL serves them all from that URL's origin.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct MapServices {
    std::string map_api;        // scheme and host, no trailing "/"
    std::string by_name_key;    // the map API's capability keys
    std::string by_coords_key;
    std::string legacy;         // the SLURL lookup service
    std::string tiles;          // the map-tile server, no trailing "/"
    std::string referer;        // the grid's main web site, with its trailing "/"
    std::string statistics;     // the public statistics feed, "" when the grid has none
    // The host of the grid's location links ("" for a grid given by its login URL, which has none:
    // its links are secondlife://Region/x/y/z).
    std::string location_host = ZOPH_MAP_WEB_HOST;
};

// The services of the grid logged in to (the main grid's before any login).
MapServices map_services();
// Called at every accepted login with its login URL and lower-case grid name.
void set_map_services_from_login(std::string_view login_url, std::string_view grid);
// The statistics feed the page reads: the one named on the command line, else the grid's own
// ("" when there is none, as for a grid given by its login URL).
std::string statistics_feed_url();

inline constexpr std::size_t kMaxTilesPerCall = 25;
inline constexpr std::uint64_t kMaxTileBytes = 8388608;
inline constexpr int kMaxTileRedirects = 4;

// A by-name reply: the coordinates it gives (after the metres rule), or none when unparseable.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_coords_reply(std::string_view text);
// A by-square reply: the region name, or none.
std::optional<std::string> parse_region_reply(std::string_view text);
// The tile list "x,y;x,y": accepted squares in order, repeats kept, at most 25.
std::vector<std::pair<std::int64_t, std::int64_t>> parse_tile_list(std::string_view text);
// Whether a confirmed name answers the query: same bytes but for the case of ASCII letters.
bool same_region_name(std::string_view asked, std::string_view found);

// The region at a square, or none (every failure is none).
boost::asio::awaitable<std::optional<std::string>> region_name_at(std::string user_agent, std::int64_t x, std::int64_t y);
// {name, gridX, gridY, globalX, globalY} of a confirmed name, or {error "region not found", name}.
boost::asio::awaitable<Json> region_by_name(std::string user_agent, std::string name);
// {contentType, b64} of a tile, or the error text.
boost::asio::awaitable<Outcome<Json>> fetch_map_tile(std::string user_agent, std::int64_t level, std::int64_t x,
                                                     std::int64_t y, std::optional<std::string> server);

}  // namespace zoph
