#pragma once
// The regions of the test grid, for the map part: each region has its own simulator and its own
// capability service (seed and event queue). The grid's program registers them; a part turn
// finds its own region by name. Turns never call another region's simulator directly: work
// that spans regions runs as a task of the runtime, outside every simulator's lock.
#include <cstdint>
#include <string>
#include <vector>

namespace zoph::grid {

class Simulator;
class CapsService;
class SimTurn;

struct GridRegion {
    std::string name;
    std::uint32_t grid_x = 0, grid_y = 0;
    Simulator* sim = nullptr;
    CapsService* caps = nullptr;  // null: the region has no event queue
};

void add_grid_region(const GridRegion& region);
void clear_grid_regions();
std::vector<GridRegion> grid_regions();
// The name of the registered region on that square; `fallback` when none is registered there.
std::string grid_region_name(std::uint32_t grid_x, std::uint32_t grid_y, const std::string& fallback);

// After the avatar part moved the turn's agent: at a region edge with a region beyond it, the
// agent walks over into that region (CrossedRegion through this region's event queue).
void walk_over_border(SimTurn& turn);

}  // namespace zoph::grid
