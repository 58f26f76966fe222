/*
 * Joins the parts into one table and writes the help text of the control lines from it. The table
 * is built on the first call and shared after that. control_help walks it in order and lists a
 * part's simulator lines before its capability lines, so a row added to a part shows up in the
 * help with no change here.
 */
#include "parts/parts.hpp"

#include <algorithm>

namespace zoph::grid {

const std::vector<GridPart>& grid_parts() {
    static const std::vector<GridPart> parts = {
        session_part(), chat_part(),  groups_part(),    names_part(),   people_part(),
        objects_part(), avatar_part(), map_part(),      land_part(),    inventory_part(),
        scripts_part(), voice_part(),  currency_part(), feeds_part(),
    };
    return parts;
}

namespace {

// One line's forms: the first at the margin, further ones as the usage breaks them.
void add_usage(std::string& out, std::string_view word, std::string_view usage) {
    if (usage.empty()) usage = word;
    std::size_t from = 0;
    while (from <= usage.size()) {
        // After the last break find gives npos, so min ends that form at the end of the text.
        // "a\nb" puts from at 0, 2 and then 4, past its size of 3.
        const std::size_t to = std::min(usage.find('\n', from), usage.size());
        out.append("  ").append(usage.substr(from, to - from)).append("\n");
        from = to + 1;
    }
}

}  // namespace

std::string control_help() {
    std::string out =
        "Control lines, one a line on standard input. A line that names a resident (AGENT, an agent id)\n"
        "goes to the region that resident is in; others go to the home region, where a line without a\n"
        "resident acts on the one who last spoke to it. \"in REGION: LINE\" sends LINE to that region.\n"
        "  quit                            stops the grid\n"
        "  in REGION: LINE                 LINE in the region of that name\n";
    for (const GridPart& part : grid_parts()) {
        for (const SimControl& row : part.sim_controls) add_usage(out, row.word, row.usage);
        for (const CapsControl& row : part.caps_controls) add_usage(out, row.word, row.usage);
    }
    return out;
}

}  // namespace zoph::grid
