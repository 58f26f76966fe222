/*
 * Checks how machine identifiers are hashed from gathered facts: which source supplies the six
 * node bytes, how text is folded into them, and what stands in when nothing is known. Facts are
 * passed in by hand, so most checks do not depend on the host.
 */
#include <gtest/gtest.h>

#include "platform/machine_id.hpp"

using namespace zoph::platform;

TEST(MachineId, NodeSources) {
    std::array<std::uint8_t, 6> hw{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    auto md5_of = [](std::array<std::uint8_t, 6> n) { return md5_hex(std::string_view(reinterpret_cast<char*>(n.data()), 6)); };
    // Text bytes are added into six slots in turn: for ABCDEFGH, slot 0 gets A + G, 0x41 + 0x47 =
    // 0x88, and slot 1 gets B + H, 0x8A.
    struct Row {
        MachineFacts facts;
        std::string mac;
    } rows[] = {
        {{"ABCDEFGH", "machine", hw, std::nullopt}, md5_of({0x88, 0x8A, 0x43, 0x44, 0x45, 0x46})},
        {{"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "m", hw, std::nullopt}, md5_of({'m', 0, 0, 0, 0, 0})},
        {{"00000000-0000-0000-0000-000000000000", std::nullopt, hw, std::nullopt}, md5_of(hw)},
        {{"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", std::nullopt, hw, std::nullopt},
         md5_of(node_value_from_text("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"))},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::string(kZeroIdentifier)},
    };
    for (const auto& row : rows) EXPECT_EQ(compute_machine_identifiers(row.facts).mac, row.mac);
    // Folding stops at the first NUL, so c and d add nothing.
    EXPECT_EQ(node_value_from_text(std::string("ab\0cd", 5)), (std::array<std::uint8_t, 6>{'a', 'b', 0, 0, 0, 0}));
}

TEST(MachineId, VolumeNumberAndOnce) {
    MachineFacts f;
    f.volume_number = 0x1A2B3C4D;
    // The number is hashed as four bytes, lowest first.
    EXPECT_EQ(compute_machine_identifiers(f).id0, md5_hex("\x4D\x3C\x2B\x1A"));
    EXPECT_EQ(compute_machine_identifiers(MachineFacts{}).id0, kZeroIdentifier);
    const auto& a = machine_identifiers();
    EXPECT_EQ(a.mac.size(), 32u);
    // The same address twice shows that one stored result is handed out.
    EXPECT_EQ(&a, &machine_identifiers());
}
