/*
 * Turns landmark asset text into a place, and inventory items into the rows of a landmark list.
 * parse_landmark_text checks the lines in a fixed order and stops at the first that does not fit;
 * the LandmarkPlace it fills is what landmark_details turns into JSON, splitting a global position
 * into square and offset. landmark_rows works apart from both: it filters, removes repeated assets
 * and sorts. Nothing is kept between calls.
 */
#include "bridge/map/landmarks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "bridge/inventory/inventory.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace {

// The lines of the text, each trimmed, empty ones left out.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // When no newline is left, end becomes the text's size and start moves one past it, which ends
    // the loop; text without a final newline still gives its last line.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trim_ws(text.substr(start, end - start));
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// The rest of a line after its keyword, trimmed; none when the line does not start with it.
std::optional<std::string_view> after(std::string_view line, std::string_view keyword) {
    if (!line.starts_with(keyword)) return std::nullopt;
    return trim_ws(line.substr(keyword.size()));
}

// The first three words as finite numbers.
std::optional<std::array<double, 3>> three_numbers(std::string_view rest) {
    std::array<double, 3> out{};
    std::size_t i = 0, found = 0;
    while (found < 3) {
        while (i < rest.size() && codec_text::unicode_space_length(rest, i)) i += codec_text::unicode_space_length(rest, i);
        if (i >= rest.size()) return std::nullopt;
        std::size_t j = i;
        while (j < rest.size() && !codec_text::unicode_space_length(rest, j)) ++j;
        auto value = parse_f64_text(rest.substr(i, j - i));
        // A missing, unreadable or non-finite word fails the whole position, so "10 20" gives
        // none. Words after the third are not looked at.
        if (!value || !std::isfinite(*value)) return std::nullopt;
        out[found++] = *value;
        i = j;
    }
    return out;
}

// Converting a double outside the 64-bit range to an integer is undefined, so such values are held
// at the nearest limit before the cast.
std::int64_t saturating_floor(double v) {
    const double f = std::floor(v);
    if (f >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

bool is_landmark_type(const Json& item) {
    auto it = item.find("type");
    if (it == item.end()) return false;
    if (it->is_number_integer()) return it->get<std::int64_t>() == kAssetLandmark;
    // The type may also arrive as text, so "3" is accepted like the number 3.
    if (it->is_string()) return parse_i64_text(it->get<std::string>()) == kAssetLandmark;
    return false;
}

}  // namespace

std::optional<LandmarkPlace> parse_landmark_text(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.empty()) return std::nullopt;
    auto version_text = after(lines[0], "Landmark version");
    if (!version_text) return std::nullopt;
    auto version = parse_u64_text(*version_text);
    if (!version || (*version != 1 && *version != 2)) return std::nullopt;
    LandmarkPlace place;
    place.version = static_cast<int>(*version);
    // Index of the next line to read. Version 2 has a region_id line before its position, so the
    // position is on the third kept line there and on the second in version 1; later lines are
    // ignored.
    std::size_t next = 1;
    if (place.version == 2) {
        if (next >= lines.size()) return std::nullopt;
        auto id = after(lines[next++], "region_id");
        if (!id) return std::nullopt;
        auto region = parse_required_id(*id, "region");
        if (!region) return std::nullopt;
        place.region_id = *region;
    }
    if (next >= lines.size()) return std::nullopt;
    auto rest = after(lines[next], place.version == 2 ? "local_pos" : "position");
    if (!rest) return std::nullopt;
    auto numbers = three_numbers(*rest);
    if (!numbers) return std::nullopt;
    place.position = *numbers;
    return place;
}

Json landmark_details(const LandmarkPlace& place) {
    const auto [x, y, z] = place.position;
    // A version 2 position is already inside its region and the text gives no square, so the grid
    // fields are null and the position goes out unchanged.
    if (place.version == 2)
        return Json{{"ok", true}, {"regionId", place.region_id}, {"gridX", nullptr}, {"gridY", nullptr}, {"x", x}, {"y", y}, {"z", z}};
    // Flooring, unlike truncation, keeps the offset from going negative: x = 256128 gives square
    // 1000 and offset 128, and x = -10 gives square -1 and offset 246.
    const double fx = std::floor(x / 256), fy = std::floor(y / 256);
    return Json{{"ok", true}, {"regionId", ""}, {"gridX", saturating_floor(x / 256)}, {"gridY", saturating_floor(y / 256)},
                {"x", x - 256 * fx}, {"y", y - 256 * fy}, {"z", z}};
}

std::vector<Json> landmark_rows(const std::vector<Json>& items) {
    struct Keyed {
        std::string key;
        Json row;
    };
    std::vector<Keyed> rows;
    std::unordered_set<std::string> seen;
    for (const Json& item : items) {
        if (!item.is_object() || !is_landmark_type(item)) continue;
        auto asset = item.find("asset_id");
        if (asset == item.end() || !asset->is_string()) continue;
        std::string id = ascii_lower(asset->get<std::string>());
        // The insert comes last, so only usable ids enter the set. The id was lower-cased first,
        // so the same asset written in another case counts as a repeat.
        if (!is_uuid_text(id) || is_nil_id_text(id) || !seen.insert(id).second) continue;
        const std::string name = string_field(item, "name");
        rows.push_back({unicode_lower(name), Json{{"itemId", string_field(item, "item_id")}, {"assetId", id}, {"name", name}}});
    }
    // Rows whose lower-cased names are equal keep the order in which the items came.
    std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<Json> out;
    out.reserve(rows.size());
    for (Keyed& k : rows) out.push_back(std::move(k.row));
    return out;
}

}  // namespace zoph
