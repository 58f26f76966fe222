// The names part of the test grid (names, display names and profiles): the display-name
// capability the seed lists, and the scripted name replies.
#include "parts/parts.hpp"
#include "sim_scripted.hpp"

namespace zoph::grid {

namespace {

constexpr CapRoute kCaps[] = {
    {"GetDisplayNames", "/cap/names", nullptr},
};

constexpr SimControl kSimControls[] = {
    {"name-reply", send_scripted},
};

}  // namespace

GridPart names_part() { return {{}, kCaps, kSimControls, {}}; }

}  // namespace zoph::grid
