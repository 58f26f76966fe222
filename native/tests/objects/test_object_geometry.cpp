// Object table geometry and the nearby-object query on one scene: linkset roots, chains and
// cycles, seated avatars, worn objects placed through their wearer, owner and coarse position,
// rows and the query's filters, order and counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "bridge/objects/nearby.hpp"
#include "objects/objects_fixture.hpp"

namespace zoph {
namespace {

using namespace testing;

constexpr const char* kWearer = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kAway = "a0000000-0000-4000-8000-000000000002";

TEST(ObjectGeometry, RootsChainsAndCycles) {
    CircuitState s;
    // A chain of 32 links below prim 1, and one of 33 links below prim 100.
    put(s, 1, 0, {10, 10, 10});
    for (std::uint32_t i = 2; i <= 33; ++i) put(s, i, i - 1, {1, 0, 0});
    put(s, 100, 0, {10, 10, 10});
    for (std::uint32_t i = 101; i <= 133; ++i) put(s, i, i - 1, {1, 0, 0});
    put(s, 200, 201, {0, 0, 0});  // a cycle
    put(s, 201, 200, {0, 0, 0});
    put(s, 300, 999, {5, 5, 5});  // a parent the table lacks
    put(s, 301, 300, {1, 0, 0});
    const ObjectTable& t = s.objects.table;
    EXPECT_EQ(t.root_of(33), 1u);
    EXPECT_EQ(object_world_position(t, 33), (ObjectPos{42, 10, 10}));
    EXPECT_EQ(t.root_of(133), 133u);
    EXPECT_FALSE(object_world_position(t, 133));
    EXPECT_EQ(t.root_of(200), 200u);
    EXPECT_FALSE(object_world_position(t, 200));
    EXPECT_EQ(t.root_of(301), 300u);
    EXPECT_FALSE(object_world_position(t, 301));
    EXPECT_EQ(t.root_of(4242), 4242u);
    EXPECT_FALSE(object_world_position(t, 4242));
}

TEST(ObjectGeometry, AvatarsAndWhatTheyWear) {
    CircuitState s;
    put(s, 1, 0, {100, 100, 20});
    put(s, 2, 1, {1, 0, 0});
    put(s, 50, 2, {0, 0, 1}, kPcodeAvatar, kWearer);  // sitting on the child prim
    ObjectEntry& worn = put(s, 60, 50, {0, 0, 0.5f});   // worn by the sitter
    worn.state = 5;
    put(s, 61, 60, {0.1f, 0, 0});
    const ObjectTable& t = s.objects.table;
    EXPECT_EQ(avatar_position(t, kWearer), (ObjectPos{101, 100, 21}));
    EXPECT_EQ(avatar_position(t, "A0000000000040008000000000000001"), (ObjectPos{101, 100, 21}));
    EXPECT_EQ(avatar_position(t, "{a0000000-0000-4000-8000-000000000001} "), (ObjectPos{101, 100, 21}));
    EXPECT_FALSE(t.avatar_local_id(kNilId));
    EXPECT_FALSE(t.avatar_local_id("a0000000-0000-4000-8000-00000000001"));
    EXPECT_FALSE(t.avatar_local_id(uuid(1)));  // a prim's id
    EXPECT_EQ(t.root_of(50), 1u);              // a seated avatar's root is the seat's root
    EXPECT_EQ(t.root_of(61), 60u);             // never stepping onto the avatar
    EXPECT_TRUE(t.is_attachment(61));
    EXPECT_FALSE(t.is_attachment(2));
    EXPECT_EQ(object_world_position(t, 61), (ObjectPos{101.1f, 100, 21.5f}));

    // An attachment whose wearer has no entry: found by the owner id, else the coarse position.
    CircuitState away;
    ObjectEntry& hud = put(away, 70, 0, {0, 0, 1});
    hud.state = 3;
    hud.owner_id = parse_uuid_bytes(kAway);
    EXPECT_FALSE(object_world_position(away.objects.table, 70));
    CoarsePositions coarse{{kAway, ObjectPos{50, 60, 20}}};
    EXPECT_EQ(object_world_position(away.objects.table, 70, &coarse), (ObjectPos{50, 60, 21}));
    put(away, 80, 0, {30, 30, 30}, kPcodeAvatar, kAway);
    EXPECT_EQ(object_world_position(away.objects.table, 70, &coarse), (ObjectPos{30, 30, 31}));
}

TEST(ObjectGeometry, PrimsWithinRange) {
    CircuitState s;
    put(s, 1, 0, {10, 0, 0});
    put(s, 2, 0, {5, 0, 0});
    put(s, 3, 0, {0, 0, 0});
    put(s, 4, 0, {1, 0, 0}, kPcodeAvatar);
    const auto hits = objects_within_range(s.objects.table, {0, 0, 0}, 10);
    ASSERT_EQ(hits.size(), 3u);  // the boundary is kept, the avatar is not
    EXPECT_EQ(hits[0].entry->local_id, 3u);
    EXPECT_EQ(hits[2].entry->local_id, 1u);
    EXPECT_EQ(objects_within_range(s.objects.table, {0, 0, 0}, 0).size(), 1u);
}

TEST(NearbyRows, DistancesFlagsAndIds) {
    ObjectEntry e;
    e.local_id = 9;
    e.flags = 0x200000C1;
    e.sale_price = 10;
    const struct {
        float d;
        double want;
    } rows[] = {{0.04f, 0.0}, {0.05f, static_cast<double>(0.1f)}, {12.34f, static_cast<double>(12.3f)}, {12.35f, static_cast<double>(12.4f)}};
    for (const auto& row : rows) EXPECT_EQ(nearby_object_row(e, {1, 2, 3}, 9, row.d, false)["distance"].get<double>(), row.want) << row.d;
    const Json r = nearby_object_row(e, {1, 2, 3}, 4, 1, true);
    EXPECT_EQ(r["id"], kNilId);
    EXPECT_EQ(r["ownerId"], "");
    EXPECT_EQ(r["name"], "");
    EXPECT_EQ(r["rootLocalId"], 4);
    EXPECT_FALSE(r["forSale"]);
    for (const char* flag : {"canTouch", "scripted", "physical", "temporary", "isAttachment"}) EXPECT_TRUE(r[flag]) << flag;
    EXPECT_FALSE(r["canPay"]);
    e.flags = 0;
    e.click_action = 3;
    e.sale_type = 2;
    EXPECT_TRUE(nearby_object_row(e, {0, 0, 0}, 9, 1, false)["canPay"]);
    EXPECT_TRUE(nearby_object_row(e, {0, 0, 0}, 9, 1, false)["forSale"]);
    e.sale_price = -4;
    EXPECT_FALSE(nearby_object_row(e, {0, 0, 0}, 9, 1, false)["forSale"]);
    EXPECT_TRUE(nearby_object_row(e, {0, 0, 0}, 9, std::numeric_limits<float>::infinity(), false)["distance"].is_null());
}

// The agent at (128, 128, 25) with: a linkset whose root is 50 m away and one child within
// 32 m; a near box with two children, one beyond the range; a physical linkset; a child whose
// parent is missing; an avatar wearing an attachment 100 m away; a prim worn by the agent.
CircuitState scene() {
    CircuitState s = agent_state();
    put(s, 7, 0, {128, 128, 25}, kPcodeAvatar, kMe);
    put(s, 10, 0, {178, 128, 25}).owner_id = parse_uuid_bytes(uuid(900));
    put(s, 11, 10, {-30, 0, 0}).owner_id = parse_uuid_bytes(uuid(900));     // 20 m from the agent
    put(s, 12, 10, {1, 0, 0});                                            // 51 m
    ObjectEntry& box = put(s, 20, 0, {130, 128, 25});
    box.owner_id = parse_uuid_bytes(uuid(901));
    box.creator_id = parse_uuid_bytes(uuid(901));
    box.have_props = true;
    box.name = "Box \"\xc3\xa9t\xc3\xa9\"\n\t\\ \x01";
    put(s, 21, 20, {1, 0, 0});      // 3 m
    put(s, 22, 20, {-1.5f, 0, 0});  // 0.5 m: nearer the agent than 21
    put(s, 23, 20, {60, 0, 0});     // beyond
    put(s, 30, 0, {120, 128, 25});
    put(s, 31, 30, {0, 1, 0}).flags = 0x1;
    put(s, 40, 999, {1, 1, 1});
    put(s, 41, 40, {0, 0, 0});
    put(s, 50, 0, {228, 128, 25}, kPcodeAvatar, kWearer);
    put(s, 51, 50, {0, 0, 1}).state = 2;
    put(s, 52, 51, {0.1f, 0, 0});
    put(s, 60, 7, {0, 0, 0.3f}).state = 9;  // worn by the agent
    s.objects.table.cached_ids = {10, 11, 12, 20, 500};
    return s;
}

std::vector<std::uint32_t> local_ids(const Json& rows) {
    std::vector<std::uint32_t> ids;
    for (const Json& r : rows) ids.push_back(r["localId"].get<std::uint32_t>());
    return ids;
}

TEST(NearbyQuery, LinksetsFiltersAndCounts) {
    const CircuitState s = scene();
    NearbyQueryResult q = nearby_object_query(s, 32, false, true);
    EXPECT_EQ(local_ids(q.rows), (std::vector<std::uint32_t>{20, 30, 10}));
    EXPECT_EQ(local_ids(q.rows[0]["children"]), (std::vector<std::uint32_t>{22, 21}));  // by distance from the agent
    EXPECT_EQ(local_ids(q.rows[2]["children"]), (std::vector<std::uint32_t>{11}));
    EXPECT_NEAR(q.rows[2]["distance"].get<double>(), 50.0, 1e-4);  // the root's own distance
    EXPECT_EQ(q.rows[2]["children"][0]["rootLocalId"], 10);
    EXPECT_TRUE(q.rows[1]["children"][0]["physical"]);
    EXPECT_EQ(q.ids_to_name, (std::vector<std::string>{uuid(901), uuid(900)}));  // once each, nil left out
    EXPECT_EQ(q.tracked, 16u);
    EXPECT_EQ(q.cached, 5u);
    EXPECT_EQ(q.roots, 3u);
    EXPECT_EQ(q.unresolved_parents, 1u);
    EXPECT_EQ(q.attachments_tracked, 2u);
    EXPECT_EQ(q.attachments_in_range, 1u);
    EXPECT_NEAR(q.nearest, 0.3f, 1e-5);
    EXPECT_EQ(q.pending, 7u);  // every prim in range but the box, and the root 50 m off that its child brings in

    q = nearby_object_query(s, 32, true, false);
    EXPECT_EQ(local_ids(q.rows), (std::vector<std::uint32_t>{60, 20, 10, 51}));
    EXPECT_TRUE(q.rows[3]["isAttachment"]);
    EXPECT_TRUE(q.rows[3]["children"].empty());  // its child lies beyond the range
    q = nearby_object_query(s, 384, true, true);
    ASSERT_EQ(local_ids(q.rows), (std::vector<std::uint32_t>{60, 20, 30, 10, 51}));
    EXPECT_EQ(local_ids(q.rows[4]["children"]), (std::vector<std::uint32_t>{52}));

    // The paged form lists the same rows as values, each prim exactly once and in the same
    // order (each root, then its children, childCount last), whatever the page sizes, and never
    // splits a linkset across pages.
    std::vector<std::pair<Json, std::size_t>> flat;
    for (const Json& r : q.rows) {
        Json root = r;
        root.erase("children");
        flat.emplace_back(root, r["children"].size());
        for (const Json& c : r["children"]) flat.emplace_back(c, 0);
    }
    const Json keys = Json::parse(nearby_table_keys_text());
    ASSERT_EQ(keys.back(), "childCount");
    const auto pos = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), "position") - keys.begin());
    // Reals are written in their single-precision form: the same float as the rows form's double.
    auto same_float = [](const Json& a, const Json& b) {
        return a.is_number() && b.is_number() ? static_cast<float>(a.get<double>()) == static_cast<float>(b.get<double>()) : a == b;
    };
    const struct { std::size_t first, later, pages; } pagings[] = {{1, 1, 5}, {5, 6, 3}, {3, 100, 2}, {250, 1500, 1}};
    for (const auto& paging : pagings) {
        const NearbyQueryResult t = nearby_pages(nearby_object_snapshot(s, 384, true, true), {paging.first, paging.later});
        EXPECT_EQ(t.pages.size(), paging.pages) << paging.first << "/" << paging.later;
        std::size_t i = 0;
        for (const std::string& text : t.pages) {
            const Json page = Json::parse(text);
            ASSERT_TRUE(page.is_array() && !page.empty());
            for (std::size_t at = 0; at < page.size(); at += 1 + page[at].back().get<std::size_t>())
                EXPECT_LE(at + 1 + page[at].back().get<std::size_t>(), page.size()) << "a linkset split across pages";
            for (const Json& values : page) {
                ASSERT_LT(i, flat.size());
                ASSERT_EQ(values.size(), keys.size());
                const Json& want = flat[i].first;
                for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
                    const std::string key = keys[k].get<std::string>();
                    if (k == pos) {
                        for (std::size_t a = 0; a < 3; ++a)
                            EXPECT_TRUE(same_float(values[pos][a], want["position"][std::string(1, "xyz"[a])])) << i << " " << a;
                    } else {
                        EXPECT_TRUE(same_float(values[k], want[key])) << i << " " << key << ": " << values[k] << " against " << want[key];
                    }
                }
                EXPECT_EQ(values.back(), flat[i].second) << i;
                ++i;
            }
        }
        EXPECT_EQ(i, flat.size());
        EXPECT_EQ(t.ids_to_name, q.ids_to_name);
        EXPECT_EQ(t.listed_roots, q.rows.size());
    }
    // Nothing listed: one empty page.
    EXPECT_EQ(nearby_pages(nearby_object_snapshot(CircuitState{}, 32, false, true), {}).pages, (std::vector<std::string>{"[]"}));

    // No avatar entry and no stored position: measured from (128, 128, 25) all the same.
    CircuitState bare = scene();
    bare.objects.table.objects.erase(7);
    bare.objects.table.objects.erase(60);
    EXPECT_EQ(local_ids(nearby_object_query(bare, 32, false, true).rows), (std::vector<std::uint32_t>{20, 30, 10}));

    CircuitState empty;
    put(empty, 5, 0, {0, 0, 0}, kPcodeAvatar);
    q = nearby_object_query(empty, 32, false, true);
    EXPECT_EQ(q.nearest, -1);
    EXPECT_EQ(q.roots, 0u);
    EXPECT_EQ(q.tracked, 1u);
    EXPECT_TRUE(q.rows.empty());
}

}  // namespace
}  // namespace zoph
