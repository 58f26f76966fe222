#pragma once
// Landmarks: the asset text a landmark holds, and the rows of the resident's landmark list.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

inline constexpr std::int64_t kAssetLandmark = 3;

// What a landmark asset says: version 1 names a global position, version 2 a region id and a
// position inside that region.
struct LandmarkPlace {
    int version = 0;
    std::string region_id;        // version 2, lower case
    std::array<double, 3> position{0, 0, 0};
};
// None for any text that breaks the asset form.
std::optional<LandmarkPlace> parse_landmark_text(std::string_view text);
// {ok, regionId, gridX, gridY, x, y, z}: version 1 turned into its square and the offset in it.
Json landmark_details(const LandmarkPlace& place);

// The landmark rows {itemId, assetId, name} of inventory items in walk order: landmarks with a
// usable asset id, each asset once (the first met), sorted by lower-cased name.
std::vector<Json> landmark_rows(const std::vector<Json>& items);

}  // namespace zoph
