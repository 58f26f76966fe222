/*
 * Turns masks and button lists from simulator messages into words by walking fixed tables. The
 * interest tables tie a name to a bit by its position, whereas the script permission rows carry
 * their bit themselves. Output follows table order, and each function builds a fresh result
 * without shared state.
 */
#include "bridge/dispatch/texts.hpp"

#include <array>
#include <cstdio>

#include "bridge/util.hpp"

namespace zoph {

namespace {

// The position is the bit number, so "Build" is 0x1 and "Hire" 0x80; inserting or reordering names
// would change what existing masks mean.
constexpr std::array<std::string_view, 8> kWantTo = {"Build", "Explore", "Meet", "Group",
                                                     "Buy",   "Sell",    "Be Hired", "Hire"};
constexpr std::array<std::string_view, 6> kSkills = {"Textures", "Architecture", "Event Planning",
                                                     "Modeling", "Scripting",    "Custom Characters"};

struct PermissionRow {
    std::uint32_t bit;
    std::string_view text;
    // One row with this mark is enough to set caution for the whole request.
    bool caution;
};

constexpr PermissionRow kScriptPermissions[] = {
    {0x2, "Take L$ from your account", true},
    {0x4, "Act on your control inputs", false},
    {0x8, "Remap your control inputs", false},
    {0x10, "Animate your avatar", false},
    {0x20, "Attach to your avatar", false},
    {0x40, "Release ownership", false},
    {0x80, "Link and delink", false},
    {0x100, "Add and remove joints", false},
    {0x200, "Change permissions", false},
    {0x400, "Track your camera", false},
    {0x800, "Control your camera", false},
    {0x1000, "Teleport your agent", false},
    {0x2000, "Join an experience", false},
    {0x4000, "Silently manage estate access", false},
    {0x8000, "Override your animations", false},
    {0x10000, "Return objects on your land", false},
    {0x20000, "Force sit your avatar", false},
    {0x40000, "Change environment settings", false},
    {0x80000, "Privileged land access", true},
};

}  // namespace

std::span<const std::string_view> want_to_names() { return kWantTo; }
std::span<const std::string_view> skills_names() { return kSkills; }

Json mask_names(std::int64_t mask, std::span<const std::string_view> table) {
    // Going through unsigned makes a negative mask well defined: -1 sets all 32 bits.
    auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mask) & 0xFFFFFFFFu);
    Json out = Json::array();
    // The limit of 32 keeps the shift within the width of the mask. Bits past the end of the table
    // are ignored; mask 5 over the first table gives "Build" and "Meet".
    for (std::size_t i = 0; i < table.size() && i < 32; ++i)
        if (bits & (1u << i)) out.push_back(std::string(table[i]));
    return out;
}

std::string permission_text(std::uint32_t mask) {
    std::string out;
    auto add = [&out](std::string_view word) {
        if (!out.empty()) out += ", ";
        out += word;
    };
    // The order of the words is fixed here and does not follow the bit values: 0xA000 gives "copy,
    // transfer".
    if (mask & 0x4000) add("modify");
    if (mask & 0x8000) add("copy");
    if (mask & 0x2000) add("transfer");
    return out.empty() ? "none" : out;
}

// For example, 0x12 gives the account line and the animation line, with caution set by the first.
ScriptPermissionLines script_permission_lines(std::uint32_t mask) {
    ScriptPermissionLines out;
    for (const auto& row : kScriptPermissions) {
        if (!(mask & row.bit)) continue;
        out.lines.emplace_back(row.text);
        out.caution = out.caution || row.caution;
    }
    // Reached only when no row matched, so a request with unknown bits alone still shows a line.
    // Unknown bits beside known ones add nothing.
    if (mask != 0 && out.lines.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(mask));
        out.lines.push_back(std::string("Unknown permission flags (0x") + hex + ")");
    }
    return out;
}

// Instances without a usable label are skipped, so a place in the result can differ from the place
// in the message: "Yes", "", "No" puts "No" at index 1.
std::vector<std::string> dialog_buttons(const Json& instances) {
    std::vector<std::string> out;
    if (!instances.is_array()) return out;
    for (const Json& inst : instances) {
        if (!inst.is_object()) continue;
        auto label = inst.find("ButtonLabel");
        if (label == inst.end()) continue;
        auto text = variable_text(&*label);
        if (text && !text->empty()) out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace zoph
