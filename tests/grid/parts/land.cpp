// The land part of the test grid (parcels, access lists, the covenant and the environment): the
// remote parcel capability the seed lists.
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

constexpr CapRoute kCaps[] = {
    {"RemoteParcelRequest", "/cap/parcel", nullptr},
};

}  // namespace

GridPart land_part() { return {{}, kCaps, {}, {}}; }

}  // namespace zoph::grid
