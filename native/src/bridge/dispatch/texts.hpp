#pragma once
// Texts shown to the resident for masks and lists that simulator messages carry: profile
// interests, object permissions, script permission requests and script dialog buttons.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// The "want to" and "skills" interest tables, bit 0 first.
std::span<const std::string_view> want_to_names();
std::span<const std::string_view> skills_names();

// The names of the set bits (only the low 32 bits of the mask count), in table order.
Json mask_names(std::int64_t mask, std::span<const std::string_view> table);

// "modify", "copy", "transfer" for the set bits, joined by ", "; "none" when none is set.
std::string permission_text(std::uint32_t mask);

struct ScriptPermissionLines {
    std::vector<std::string> lines;
    bool caution = false;
};
// One line per requested permission in table order; money and privileged land access are cautions.
ScriptPermissionLines script_permission_lines(std::uint32_t mask);

// The decoded, non-empty ButtonLabel texts of a ScriptDialog's Buttons instances, in order.
std::vector<std::string> dialog_buttons(const Json& instances);

}  // namespace zoph
