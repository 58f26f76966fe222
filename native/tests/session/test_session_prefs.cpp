/*
 * Checks which words are taken as a maturity level, and the throttle blocks built with the saver
 * off and on, whose rates are decoded back to floats.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>

#include "bridge/session/session_prefs.hpp"

using namespace zoph;

TEST(SessionPrefs, MaturityWords) {
    struct Row {
        const char* in;
        std::optional<std::uint8_t> level;
    } rows[] = {{"  PG  ", 0}, {"g", 0}, {"General", 0}, {"Moderate", 1}, {"m", 1}, {"mature", 1},
                {"ADULT", 2}, {"a", 2},  {"x", std::nullopt}, {"", std::nullopt}};
    // Letter case and surrounding spaces do not count. An unknown or empty word gives no level,
    // which is different from level 0.
    for (const auto& row : rows) EXPECT_EQ(parse_maturity_level(row.in), row.level) << row.in;
}

TEST(SessionPrefs, ThrottleBlocks) {
    for (bool saver : {false, true}) {
        auto blocks = build_agent_throttle("agent", "session", 9, saver);
        EXPECT_EQ(blocks["AgentData"][0], (Json{{"AgentID", "agent"}, {"SessionID", "session"}, {"CircuitCode", 9}}));
        EXPECT_EQ(blocks["Throttle"][0]["GenCounter"], 0);
        auto text = blocks["Throttle"][0]["Throttles"].get<std::string>();
        unsigned char bytes[64];
        std::size_t len = 0;
        ASSERT_EQ(sodium_base642bin(bytes, sizeof bytes, text.data(), text.size(), nullptr, &len, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL), 0);
        // Seven rates of four bytes each make 28.
        ASSERT_EQ(len, 28u);
        float rates[7];
        for (int i = 0; i < 7; ++i) {
            // The bytes are put together lowest first. The top one is widened to unsigned before
            // the shift, since a value of 128 or more would overflow an int.
            std::uint32_t bits = bytes[i * 4] | bytes[i * 4 + 1] << 8 | bytes[i * 4 + 2] << 16 |
                                 static_cast<std::uint32_t>(bytes[i * 4 + 3]) << 24;
            std::memcpy(&rates[i], &bits, 4);
        }
        EXPECT_EQ(rates[0], 100000.0f);
        EXPECT_EQ(rates[1], 10000.0f);
        EXPECT_EQ(rates[4], saver ? 100000.0f : 446000.0f);
        EXPECT_EQ(rates[6], saver ? 100000.0f : 140000.0f);
    }
}
