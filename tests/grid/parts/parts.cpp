#include "parts/parts.hpp"

namespace zoph::grid {

const std::vector<GridPart>& grid_parts() {
    static const std::vector<GridPart> parts = {
        session_part(), chat_part(),  groups_part(),    names_part(),   people_part(),
        objects_part(), avatar_part(), map_part(),      land_part(),    inventory_part(),
        scripts_part(), voice_part(),  currency_part(), feeds_part(),
    };
    return parts;
}

}  // namespace zoph::grid
