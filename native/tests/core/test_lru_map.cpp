#include <gtest/gtest.h>

#include <string>

#include "core/lru_map.hpp"

using zoph::LruMap;

namespace {

std::string keys(const LruMap<std::string, int>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k;
    return out;
}

}  // namespace

TEST(LruMap, DropsTheEntryUsedLeastRecently) {
    LruMap<std::string, int> m(3);
    m.insert_or_assign("a", 1);
    m.insert_or_assign("b", 2);
    m.insert_or_assign("c", 3);
    EXPECT_EQ(keys(m), "abc");
    EXPECT_TRUE(m.touch("a"));  // a use: a is now the newest
    EXPECT_FALSE(m.touch("z"));
    EXPECT_EQ(*m.find("b"), 2);  // a look-up is not a use
    m.insert_or_assign("d", 4);  // full: b goes
    EXPECT_EQ(keys(m), "cad");
    EXPECT_EQ(m.find("b"), nullptr);
    auto [stored, added] = m.try_emplace("c", 30);  // present: kept, becomes the newest
    EXPECT_FALSE(added);
    EXPECT_EQ(*stored, 3);
    EXPECT_EQ(keys(m), "adc");
    m.insert_or_assign("a", 10);
    EXPECT_EQ(keys(m), "dca");
    EXPECT_EQ(m.at("a"), 10);
    m["e"] = 5;
    EXPECT_EQ(keys(m), "cae");
    EXPECT_EQ(m.size(), 3u);
    EXPECT_TRUE(m.erase("a"));
    EXPECT_FALSE(m.erase("a"));
    m.pop_oldest();
    EXPECT_EQ(keys(m), "e");

    // A copy has its own order and entries.
    LruMap<std::string, int> copy = m;
    copy.insert_or_assign("f", 6);
    copy.touch("e");
    EXPECT_EQ(keys(copy), "fe");
    EXPECT_EQ(keys(m), "e");
    LruMap<std::string, int> moved = std::move(copy);
    moved.insert_or_assign("g", 7);
    moved.insert_or_assign("h", 8);
    EXPECT_EQ(keys(moved), "egh");
    moved.clear();
    EXPECT_TRUE(moved.empty());
}
