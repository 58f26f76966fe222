#include <gtest/gtest.h>

#include <string>

#include "parts/parts.hpp"

using namespace zoph::grid;

namespace {

// Each row reads as a line of the help: its usage starts with its word and the help holds it.
template <typename Rows>
void expect_listed(const Rows& rows, const std::string& help) {
    for (const auto& row : rows) {
        const std::string word(row.word);
        EXPECT_EQ(std::string(row.usage.substr(0, word.size())), word) << "the usage of '" << word << "' starts with it";
        const std::string first(row.usage.substr(0, row.usage.find('\n')));
        EXPECT_NE(help.find("\n  " + first + "\n"), std::string::npos) << "--help lists '" << word << "'";
    }
}

}  // namespace

TEST(GridControlLines, HelpListsEveryLineWithItsUsage) {
    const std::string help = control_help();
    std::size_t rows = 0;
    for (const GridPart& part : grid_parts()) {
        expect_listed(part.sim_controls, help);
        expect_listed(part.caps_controls, help);
        rows += part.sim_controls.size() + part.caps_controls.size();
    }
    EXPECT_GT(rows, 30u);
    // The lines residents meet in the README and the browser tests are there by name.
    for (const char* line : {"  friendship-offer FROM TO", "  groups dialog AGENT JSON", "  stall-teleport", "  quit"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
}
