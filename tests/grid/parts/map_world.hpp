#pragma once
// The regions of the test grid, for the map part: each region has its own simulator and its own
// capability service (seed and event queue). The grid's program registers them; a part turn
// finds its own region by name. Turns never call another region's simulator directly: work
// that spans regions runs as a task of the runtime, outside every simulator's lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zoph::grid {

class Simulator;
class CapsService;

struct GridRegion {
    std::string name;
    std::uint32_t grid_x = 0, grid_y = 0;
    Simulator* sim = nullptr;
    CapsService* caps = nullptr;  // null: the region has no event queue
};

void add_grid_region(const GridRegion& region);
void clear_grid_regions();
std::vector<GridRegion> grid_regions();

// One answer of the grid's map web services (region lookups by name and by square, tiles).
struct WebAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string location;  // a redirect's Location
};
// The answer for a request target of those services; none when the target is not theirs.
std::optional<WebAnswer> map_web_answer(const std::string& target);

}  // namespace zoph::grid
