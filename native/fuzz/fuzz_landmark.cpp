// Landmark asset texts from the asset service: reading must never crash, and what is read is a
// version 1 or 2 landmark with finite numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/map/landmarks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto place = zoph::parse_landmark_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!place) return 0;
    if (place->version != 1 && place->version != 2) __builtin_trap();
    for (double v : place->position)
        if (!std::isfinite(v)) __builtin_trap();
    (void)zoph::landmark_details(*place).dump();
    return 0;
}
