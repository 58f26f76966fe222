// The object-update and property arms on a bare session state: motion blocks, full, compressed,
// terse and cached updates, kills, the own avatar's position and seat, properties, and the
// recordings of a real region.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/dispatch/texts.hpp"
#include "core/events.hpp"
#include "objects/objects_fixture.hpp"

namespace zoph {
namespace {

using namespace testing;

// Sends the message through the real dispatcher. Changes to the session land in s, and the
// returned effects are what would be sent or reported, in order.
Effects run(CircuitState& s, const Json& msg) { return dispatch_udp_message(s, msg); }

// Builds a record whose three coordinates are 16-bit steps, low byte first. Only the position is
// filled in; the rest stays zero.
std::string quantised(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::size_t length) {
    std::string bytes(length, '\0');
    // The 48-byte form has 16 extra bytes before the position, like the longer float forms.
    const std::size_t at = length == 48 ? 16 : 0;
    for (auto [i, v] : {std::pair{0, a}, std::pair{2, b}, std::pair{4, c}}) {
        bytes[at + i] = static_cast<char>(v & 0xFF);
        bytes[at + i + 1] = static_cast<char>(v >> 8);
    }
    return bytes;
}

TEST(ObjectMotion, PositionsByRecordLength) {
    struct Row {
        std::string bytes;
        std::optional<ObjectPos> want;
    };
    // The first rows pin both ends of the 16-bit scale. For x and y, 0 means -128 and 65535 means
    // 384, a span of 512 m; for z the same values mean 0 and 4096. A record of 50 bytes matches
    // none of the accepted lengths, so it must give no position.
    const Row rows[] = {
        {quantised(0, 0, 65535, 32), ObjectPos{-128, -128, 4096}},
        {quantised(65535, 65535, 0, 32), ObjectPos{384, 384, 0}},
        {quantised(0, 0, 65535, 48), ObjectPos{-128, -128, 4096}},
        {motion(1.5f, 2.5f, 3.5f, 60), ObjectPos{1.5f, 2.5f, 3.5f}},
        {motion(1.5f, 2.5f, 3.5f, 76), ObjectPos{1.5f, 2.5f, 3.5f}},
        {motion(4, 5, 6, 124), ObjectPos{4, 5, 6}},
        {motion(4, 5, 6, 140), ObjectPos{4, 5, 6}},
        {std::string(50, '\0'), std::nullopt},
        {std::string(), std::nullopt},
    };
    for (const Row& row : rows) {
        // Names the record length in a failure message, since the rows have no label of their own.
        SCOPED_TRACE(row.bytes.size());
        EXPECT_EQ(decode_object_motion(row.bytes), row.want);
    }
}

TEST(ObjectUpdateArm, PrimsAvatarsAndOtherCodes) {
    CircuitState s = agent_state();
    // Codes 9 and 47 are stored as prim and avatar. The instances with 95 and 255 carry valid
    // motion blocks too, yet are left out, so five instances give three entries.
    run(s, object_update({full_instance(10, uuid(10), 9, motion(100, 100, 20), 0, 0x80, 3, 0),
                          full_instance(11, uuid(11), 9, motion(1, 0, 0), 10, 0x40),
                          full_instance(12, uuid(12), 47, motion(50, 50, 20)),
                          full_instance(13, uuid(13), 95, motion(1, 1, 1)),
                          full_instance(14, uuid(14), 255, motion(1, 1, 1))}));
    ASSERT_EQ(s.objects.table.objects.size(), 3u);
    const ObjectEntry& root = s.objects.table.objects.at(10);
    EXPECT_EQ(root.position, (ObjectPos{100, 100, 20}));
    EXPECT_EQ(root.flags, 0x80u);
    EXPECT_EQ(root.click_action, 3);
    EXPECT_EQ(s.objects.table.objects.at(11).parent_id, 10u);
    EXPECT_EQ(s.objects.table.objects.at(12).pcode, kPcodeAvatar);
    EXPECT_TRUE(s.objects.table.cached_ids.count(11));

    // No usable motion block: a prim's fields refresh (flags and state when not 0, click action
    // always, the parent by the helper's rule), its position stays; an avatar changes nothing.
    run(s, object_update({full_instance(11, uuid(11), 9, "short", 0, 0x200, 0, 7),
                          full_instance(12, uuid(12), 47, "short", 10, 5, 1, 1)}));
    const ObjectEntry& child = s.objects.table.objects.at(11);
    EXPECT_EQ(child.parent_id, 10u);
    // The flags are replaced and not merged: 0x40 from the first update is gone.
    EXPECT_EQ(child.flags, 0x200u);
    EXPECT_EQ(child.state, 7);
    EXPECT_EQ(child.click_action, 0);
    EXPECT_EQ(child.position, (ObjectPos{1, 0, 0}));
    EXPECT_EQ(s.objects.table.objects.at(12).parent_id, 0u);

    // A NaN motion block is no position: the prim keeps the one it had.
    run(s, object_update({full_instance(10, uuid(10), 9, motion(std::numeric_limits<float>::quiet_NaN(), 1, 1))}));
    EXPECT_EQ(s.objects.table.objects.at(10).position, (ObjectPos{100, 100, 20}));
}

TEST(ObjectUpdateArm, OwnAvatarPositionRotationAndSeat) {
    CircuitState s = agent_state();
    // A chain of three prims, each placed relative to its parent: 102 hangs on 101, which hangs on
    // the root 100.
    put(s, 100, 0, {100, 100, 20});
    put(s, 101, 100, {1, 0, 0});
    put(s, 102, 101, {0, 2, 0});

    // A 12-byte record: the seat changes and is reported, but there is no position or entry.
    Effects out = run(s, object_update({full_instance(7, kMe, 47, std::string(12, '\0'), 102)}));
    EXPECT_EQ(effect_kinds(out), std::vector<std::string>{"emit sit-state"});
    EXPECT_TRUE(s.seated);
    EXPECT_FALSE(s.position);
    EXPECT_FALSE(s.objects.table.objects.count(7));

    // Sitting two prims deep: root + child + grandchild + own offset, no rotation applied.
    s.sit_object = uuid(102);
    out = run(s, object_update({full_instance(7, kMe, 47, motion(0, 0, 0.5f, 76), 102)}));
    EXPECT_EQ(effect_kinds(out), std::vector<std::string>{"emit position"});
    ASSERT_TRUE(s.position);
    // Adding up the chain gives x = 100 + 1 + 0 + 0 = 101, y = 100 + 0 + 2 + 0 = 102 and z = 20 +
    // 0 + 0 + 0.5 = 20.5.
    EXPECT_DOUBLE_EQ(s.position->x, 101);
    EXPECT_DOUBLE_EQ(s.position->y, 102);
    EXPECT_DOUBLE_EQ(s.position->z, 20.5);
    EXPECT_EQ(s.objects.table.objects.at(7).pcode, kPcodeAvatar);

    // The middle prim is gone: the position stays, the seat still follows.
    s.objects.table.objects.erase(101);
    run(s, object_update({full_instance(7, kMe, 47, motion(0, 0, 9, 76), 102)}));
    EXPECT_DOUBLE_EQ(s.position->z, 20.5);

    // Standing: rotation from the record, "position" before "sit-state", the seat emptied.
    out = run(s, object_update({full_instance(7, kMe, 47, motion(130, 128, 25, 76, {0, 0, 0.6f}), 0)}));
    ASSERT_EQ(effect_kinds(out), (std::vector<std::string>{"emit position", "emit sit-state"}));
    EXPECT_EQ(out[1].as<Effect::Emit>().payload, (Json{{"sitting", false}, {"objectId", ""}}));
    const Json& pos = out[0].as<Effect::Emit>().payload;
    EXPECT_EQ(pos["source"], "object-update");
    EXPECT_DOUBLE_EQ(pos["position"]["x"].get<double>(), 130);
    ASSERT_TRUE(s.rotation);
    EXPECT_NEAR(s.rotation->z, 0.6, 1e-6);
    // The record holds only x, y and z of the rotation. The fourth part follows from unit length:
    // w = sqrt(1 - 0.6 * 0.6) = 0.8.
    EXPECT_NEAR(s.rotation->w, 0.8, 1e-6);
    EXPECT_FALSE(s.seated);

    // Within 0.5 m: stored, no event.
    out = run(s, object_update({full_instance(7, kMe, 47, motion(130.4f, 128, 25, 76), 0)}));
    EXPECT_TRUE(out.empty());
    EXPECT_NEAR(s.position->x, 130.4, 1e-4);
}

TEST(ObjectUpdateArm, TableRulesReuseAndLimit) {
    CircuitState s = agent_state();
    put(s, 1, 0, {10, 10, 10});
    put(s, 2, 1, {1, 0, 0});
    // The region reuses local id 1 for another object: the old one goes with its child.
    run(s, object_update({full_instance(1, uuid(999), 9, motion(20, 20, 20))}));
    // One entry is left: the new object under id 1. Prim 2 had the old object as its parent and
    // must not end up attached to the new one.
    EXPECT_EQ(s.objects.table.objects.size(), 1u);
    EXPECT_EQ(uuid_bytes_text(s.objects.table.objects.at(1).id), uuid(999));

    // The same object again keeps its name and properties; a full update with parent 0 clears the parent.
    s.objects.table.objects.at(1).name = "Kept";
    // Set by hand so that the clearing shows. This update has a usable motion block; with an
    // unusable one, a prim's parent would stay when the message says 0.
    s.objects.table.objects.at(1).parent_id = 5;
    run(s, object_update({full_instance(1, uuid(999), 9, motion(21, 20, 20))}));
    EXPECT_EQ(s.objects.table.objects.at(1).name, "Kept");
    EXPECT_EQ(s.objects.table.objects.at(1).parent_id, 0u);

    // update_object_fields: parent 0 keeps a prim's stored parent, clears an avatar's.
    put(s, 3, 5, {0, 0, 0});
    put(s, 4, 5, {0, 0, 0}, kPcodeAvatar);
    update_object_fields(s.objects.table, 3, 0, 0, 0, 0);
    update_object_fields(s.objects.table, 4, 0, 0, 0, 0);
    EXPECT_EQ(s.objects.table.objects.at(3).parent_id, 5u);
    EXPECT_EQ(s.objects.table.objects.at(4).parent_id, 0u);

    // The 100,001st object is dropped; the first 100,000 keep updating.
    CircuitState full = agent_state();
    // Makes room once for the whole table, so that filling it does not rehash again and again.
    full.objects.table.objects.reserve(OBJECT_TABLE_LIMIT);
    for (std::uint32_t i = 1; i <= OBJECT_TABLE_LIMIT; ++i) put(full, i, 0, {1, 1, 1});
    // The object that no longer fits comes first in the message. Object 7 after it must still be
    // updated, so a full table skips one instance and does not end the message.
    run(full, object_update({full_instance(OBJECT_TABLE_LIMIT + 1, uuid(OBJECT_TABLE_LIMIT + 1), 9, motion(2, 2, 2)),
                             full_instance(7, uuid(7), 9, motion(3, 3, 3))}));
    EXPECT_EQ(full.objects.table.objects.size(), OBJECT_TABLE_LIMIT);
    EXPECT_FALSE(full.objects.table.objects.count(OBJECT_TABLE_LIMIT + 1));
    EXPECT_EQ(full.objects.table.objects.at(7).position, (ObjectPos{3, 3, 3}));
}

// Builds one compressed record. The fixed part is 84 bytes: id 0 to 15, local id 16 to 19, code
// 20, state 21, CRC 22 to 25, material 26, click action 27, nine floats 28 to 63, flags 64 to 67
// and owner 68 to 83. Flag 0x80 adds 12 bytes and flag 0x20 a 4-byte parent after them.
std::string compressed(std::uint32_t local, int pcode, std::uint8_t flags, std::size_t length, std::uint32_t parent = 0) {
    std::string b;
    const auto id = parse_uuid_bytes(uuid(local));
    b.append(reinterpret_cast<const char*>(id.data()), 16);
    put_u32(b, local);
    b.push_back(static_cast<char>(pcode));
    b.push_back(4);  // state
    put_u32(b, 0);   // CRC
    b.push_back(3);  // material
    b.push_back(6);  // click action
    // The middle three floats, at bytes 40 to 51, are the position the test expects back. The
    // values around them differ, so reading at a wrong offset shows.
    for (float v : {0.5f, 0.5f, 0.5f, 40.0f, 41.0f, 42.0f, 0.0f, 0.0f, 0.0f}) put_f32(b, v);
    put_u32(b, flags);
    const auto owner = parse_uuid_bytes(uuid(555));
    b.append(reinterpret_cast<const char*>(owner.data()), 16);
    if (flags & 0x80) b.append(12, '\0');
    if (flags & 0x20) put_u32(b, parent);
    // Cuts or pads the record to the wanted length, which lets a test end it one byte before a
    // field is complete.
    b.resize(length, '\0');
    return b;
}

Json compressed_update(std::vector<std::string> records) {
    Json data = Json::array();
    // The UpdateFlags beside the data are the ones that reach the entry's flags. The flags inside
    // the record only say which optional parts follow.
    for (auto& r : records) data.push_back({{"UpdateFlags", 0x80}, {"Data", b64(r)}});
    return message("ObjectUpdateCompressed", Json{{"ObjectData", data}});
}

TEST(ObjectUpdateCompressedArm, RecordsByLengthAndFlags) {
    CircuitState s = agent_state();
    // Two of the six records are complete. Record 21 has flags 0xA0, which is 0x80 and 0x20, so it
    // needs 84 + 12 + 4 = 100 bytes. Record 22 is one byte short of 84, record 23 with 0x80 one
    // short of 96, one is empty, and 24 has a code that is not stored.
    run(s, compressed_update({compressed(20, 9, 0x00, 84), compressed(21, 9, 0xA0, 100, 20), std::string(),
                              compressed(22, 9, 0x00, 83), compressed(23, 9, 0x80, 95), compressed(24, 95, 0x00, 84)}));
    ASSERT_EQ(s.objects.table.objects.size(), 2u);
    const ObjectEntry& root = s.objects.table.objects.at(20);
    EXPECT_EQ(root.position, (ObjectPos{40, 41, 42}));
    EXPECT_EQ(uuid_bytes_text(root.owner_id), uuid(555));
    EXPECT_EQ(root.state, 4);
    EXPECT_EQ(root.click_action, 6);
    EXPECT_EQ(root.flags, 0x80u);
    EXPECT_EQ(s.objects.table.objects.at(21).parent_id, 20u);  // read at offset 96

    // Flags 0x20 but no room for the parent: parent 0 with the parent unknown keeps the stored one.
    run(s, compressed_update({compressed(21, 9, 0x20, 84)}));
    EXPECT_EQ(s.objects.table.objects.at(21).parent_id, 20u);
}

// Builds one terse record: local id, a state byte, an avatar mark, 16 more bytes for an avatar,
// then the position. With 26 bytes of padding a prim takes 18 + 26 = 44 bytes and an avatar 34 +
// 26 = 60. A length other than 0 replaces that total.
std::string terse(std::uint32_t local, bool avatar, ObjectPos p, std::size_t length = 0) {
    std::string b;
    put_u32(b, local);
    b.push_back(0);
    b.push_back(avatar ? 1 : 0);
    if (avatar) b.append(16, '\0');
    for (float v : p) put_f32(b, v);
    b.resize(length ? length : b.size() + 26, '\0');
    return b;
}

Json terse_update(std::vector<std::string> records) {
    Json data = Json::array();
    for (auto& r : records) data.push_back({{"Data", b64(r)}, {"TextureEntry", ""}});
    return message("ImprovedTerseObjectUpdate", Json{{"ObjectData", data}});
}

TEST(TerseUpdateArm, MovesKnownObjectsAndTheOwnAvatar) {
    CircuitState s = agent_state();
    put(s, 30, 0, {1, 1, 1});
    put(s, 7, 0, {128, 128, 25}, kPcodeAvatar, kMe);
    // Gives the session a known position, so that the small moves below are measured from a fixed
    // start.
    s.position = Vec3d{128, 128, 25};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One message with four records: a good move, an object the table does not hold, a NaN
    // position, and an own-avatar record of 33 bytes, one short of the 34 at which its position
    // ends. Only the first may change anything, and an unknown id must not create an entry.
    Effects out = run(s, terse_update({terse(30, false, {2, 2, 2}), terse(31, false, {3, 3, 3}), terse(30, false, {nan, 0, 0}),
                                       terse(7, true, {128, 128, 25}, 33)}));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(s.objects.table.objects.at(30).position, (ObjectPos{2, 2, 2}));
    EXPECT_FALSE(s.objects.table.objects.count(31));

    // 0.2 m: stored without an event; 0.3 m further: an event.
    out = run(s, terse_update({terse(7, true, {128.2f, 128, 25})}));
    EXPECT_TRUE(out.empty());
    EXPECT_NEAR(s.position->x, 128.2, 1e-4);
    // The session already holds 128.2 from the unreported step, so this move starts there.
    out = run(s, terse_update({terse(7, true, {128.5f, 128, 25})}));
    EXPECT_EQ(effect_kinds(out), std::vector<std::string>{"emit position"});

    // Sitting, or waiting for a sit: the entry moves, no event.
    for (int i = 0; i < 2; ++i) {
        s.seated = i == 0;
        s.sit_pending = i == 1;
        out = run(s, terse_update({terse(7, true, {140, 140, 25})}));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(s.objects.table.objects.at(7).position, (ObjectPos{140, 140, 25}));
        EXPECT_NEAR(s.position->x, 128.5, 1e-4);
    }
}

Json cached(std::vector<std::uint32_t> ids) {
    Json data = Json::array();
    for (auto id : ids) data.push_back({{"ID", id}, {"CRC", 1}, {"UpdateFlags", 0}});
    return message("ObjectUpdateCached", Json{{"ObjectData", data}});
}

TEST(CachedUpdateArm, AsksForWhatTheTableLacks) {
    CircuitState s = agent_state();
    put(s, 7, 0, {0, 0, 0});
    // Id 0 is skipped and 7 is already in the table, so only 5 is asked for. It is listed twice
    // and asked for twice: repeats are not merged in the request, while the cached set holds it
    // once.
    Effects out = run(s, cached({5, 0, 7, 5}));
    ASSERT_EQ(effect_kinds(out), std::vector<std::string>{"send RequestMultipleObjects"});
    EXPECT_EQ(out[0].as<Effect::Send>().blocks["ObjectData"],
              (Json::array({{{"CacheMissType", 0}, {"ID", 5}}, {{"CacheMissType", 0}, {"ID", 5}}})));
    EXPECT_TRUE(out[0].as<Effect::Send>().reliable);
    EXPECT_EQ(s.objects.table.cached_ids, (std::unordered_set<std::uint32_t>{5, 7}));

    std::vector<std::uint32_t> many;
    // 450 unknown ids are split into requests of at most 200: 200 + 200 + 50. The last block of
    // the third request is then id 1449, which shows that none was lost at a split.
    for (std::uint32_t i = 1000; i < 1450; ++i) many.push_back(i);
    out = run(s, cached(many));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].as<Effect::Send>().blocks["ObjectData"].size(), 200u);
    EXPECT_EQ(out[1].as<Effect::Send>().blocks["ObjectData"].size(), 200u);
    EXPECT_EQ(out[2].as<Effect::Send>().blocks["ObjectData"].size(), 50u);
    EXPECT_EQ(out[2].as<Effect::Send>().blocks["ObjectData"][49]["ID"], 1449);

    // This state has no agent or session id, so no request goes out. The cached id is still
    // remembered.
    CircuitState early;
    EXPECT_TRUE(run(early, cached({5})).empty());
    EXPECT_TRUE(early.objects.table.cached_ids.count(5));
}

TEST(KillObjectArm, RemovesTheLinksetButNotWhoSitsOnIt) {
    CircuitState s = agent_state();
    put(s, 1, 0, {10, 10, 10});
    put(s, 2, 1, {1, 0, 0});
    put(s, 3, 2, {1, 0, 0});
    put(s, 4, 1, {0, 0, 1}, kPcodeAvatar);  // sitting on the root
    put(s, 5, 4, {0, 0, 0});                // worn by the sitter
    put(s, 6, 0, {20, 20, 20});
    // Filled by hand because put does not do it. A killed object has to leave this set as well as
    // the table.
    s.objects.table.cached_ids = {1, 2, 3, 4, 5, 6};
    // The message also holds an instance without an id and one with id 0; both must remove
    // nothing. Killing 1 takes child 2 and, through it, grandchild 3. The walk stops at avatar 4,
    // so attachment 5 below it stays too.
    run(s, message("KillObject", Json{{"ObjectData", Json::array({{{"ID", 1}}, Json::object(), {{"ID", 0}}})}}));
    EXPECT_EQ(s.objects.table.objects.size(), 3u);
    for (std::uint32_t gone : {1u, 2u, 3u}) EXPECT_FALSE(s.objects.table.objects.count(gone) || s.objects.table.cached_ids.count(gone));
    EXPECT_TRUE(s.objects.table.objects.count(4) && s.objects.table.objects.count(5) && s.objects.table.objects.count(6));
    // The sitter keeps its parent id although that prim is gone; the kill does not make it stand
    // up.
    EXPECT_EQ(s.objects.table.objects.at(4).parent_id, 1u);
}

Json properties(std::vector<Json> instances) { return message("ObjectProperties", Json{{"ObjectData", Json(std::move(instances))}}); }

// Builds one full properties answer. Name is given with its length of 9, so the NUL in the middle
// is kept: 4 letters, the NUL and 4 more. The reader has to stop at the NUL and give "Lamp". The
// creation date is text because it is a 64-bit number.
Json props_instance(const std::string& id, const std::string& creator, Json creation = "0") {
    return Json{{"ObjectID", id}, {"CreatorID", creator}, {"OwnerID", uuid(900)}, {"GroupID", kNilId}, {"LastOwnerID", uuid(901)},
                {"CreationDate", creation}, {"EveryoneMask", 0x8000}, {"NextOwnerMask", 0}, {"BaseMask", 0x7FFFFFFF},
                {"SalePrice", 10}, {"SaleType", 2}, {"Name", b64(std::string("Lamp\0tail", 9))},
                {"Description", nul_terminated_base64("A lamp")}, {"TouchName", nul_terminated_base64("Switch")},
                {"SitName", nul_terminated_base64("")}};
}

TEST(ObjectPropertiesArm, FillsTheTableAndForwardsEveryAnswer) {
    CircuitState s = agent_state();
    put(s, 1, 0, {0, 0, 0});
    put(s, 2, 0, {0, 0, 0});
    // Gives object 2 a creator in advance, so that an answer with an empty creator can be seen to
    // leave it alone.
    s.objects.table.objects.at(2).creator_id = parse_uuid_bytes(uuid(700));
    // Four instances give three events, as the one with a nil id is passed over. Object 3 is not
    // in the table and is reported all the same. Creator 800 appears twice but is looked up once,
    // and 801 from the skipped instance is not looked up at all.
    Effects out = run(s, properties({props_instance(uuid(1), uuid(800), "1700000000123456"), props_instance(std::string(kNilId), uuid(801)),
                                     props_instance(uuid(2), ""), props_instance(uuid(3), uuid(800), "18446744073709551615")}));
    ASSERT_EQ(effect_kinds(out), (std::vector<std::string>{"emit object-properties", "emit object-properties",
                                                           "emit object-properties", "names"}));
    EXPECT_EQ(out[3].as<Effect::ResolveNames>().ids, std::vector<std::string>{uuid(800)});
    const Json& p = out[0].as<Effect::Emit>().payload;
    EXPECT_EQ(p["name"], "Lamp");
    // Microseconds become whole seconds: 1700000000123456 / 1000000 = 1700000000, with the rest
    // cut off.
    EXPECT_EQ(p["creationDate"], 1700000000);
    EXPECT_EQ(p["everyonePerms"], "copy");
    EXPECT_EQ(p["nextOwnerPerms"], "none");
    EXPECT_EQ(p["touchName"], "Switch");
    EXPECT_EQ(p["source"], "properties");
    EXPECT_EQ(out[2].as<Effect::Emit>().payload["creationDate"], 18446744073709u);  // the largest the field holds
    const ObjectEntry& e = s.objects.table.objects.at(1);
    EXPECT_EQ(e.name, "Lamp");
    EXPECT_TRUE(e.have_props);
    EXPECT_EQ(e.sale_price, 10);
    EXPECT_EQ(uuid_bytes_text(e.owner_id), uuid(900));
    EXPECT_EQ(uuid_bytes_text(s.objects.table.objects.at(2).creator_id), uuid(700));  // empty creator keeps it

    // The field is a U64 of microseconds; text that is not a whole number reads as 0.
    for (auto [text, want] : {std::pair<Json, int>{"0", 0}, {"abc", 0}, {"2000000", 2}, {"1999999", 1}, {Json(), 0}}) {
        Json inst = props_instance(uuid(1), "", text);
        // The null case stands for a message without the field, so the field is removed instead of
        // being sent as null.
        if (text.is_null()) inst.erase("CreationDate");
        EXPECT_EQ(run(s, properties({inst}))[0].as<Effect::Emit>().payload["creationDate"], want) << text;
    }
}

TEST(ObjectPropertiesArm, FamilyAnswers) {
    CircuitState s = agent_state();
    put(s, 1, 0, {0, 0, 0});
    // Without this entry a lookup by nil id would find nothing in any case. With it, the test
    // shows that a nil id in an answer does not match an object whose own id is nil.
    put(s, 2, 0, {0, 0, 0}, kPcodePrim, std::string(kNilId));  // an object whose full id never read
    Json family{{"ObjectID", uuid(1)}, {"OwnerID", uuid(900)}, {"Name", nul_terminated_base64("Chair")}, {"OwnershipCost", 3},
                {"Category", 2}, {"SalePrice", 0}, {"SaleType", 0}};
    Effects out = run(s, message("ObjectPropertiesFamily", Json{{"ObjectData", Json::array({family})}}));
    ASSERT_EQ(effect_kinds(out), std::vector<std::string>{"emit object-properties"});
    EXPECT_EQ(out[0].as<Effect::Emit>().payload["ownershipCost"], 3);
    // The family answer has no creator, so the event leaves the key out and does not send an empty
    // one.
    EXPECT_FALSE(out[0].as<Effect::Emit>().payload.contains("creatorId"));
    EXPECT_EQ(s.objects.table.objects.at(1).name, "Chair");

    // No block: an event with an empty id and zeros; a nil or unreadable id leaves the table alone.
    out = run(s, message("ObjectPropertiesFamily", Json::object()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].as<Effect::Emit>().payload["id"], "");
    EXPECT_EQ(out[0].as<Effect::Emit>().payload["salePrice"], 0);
    // Each answer still gives its one event, but object 2 must get neither a name nor the
    // properties mark.
    for (const char* id : {kNilId.data(), "abc"}) {
        family["ObjectID"] = id;
        EXPECT_EQ(run(s, message("ObjectPropertiesFamily", Json{{"ObjectData", Json::array({family})}})).size(), 1u);
        EXPECT_FALSE(s.objects.table.objects.at(2).name);
        EXPECT_FALSE(s.objects.table.objects.at(2).have_props);
    }
}

// Properties name their object by its full id: they reach the object that holds that id now,
// as the region brings, refreshes, reuses and kills local ids.
TEST(ObjectPropertiesArm, FindTheObjectThatHoldsTheIdNow) {
    CircuitState s = agent_state();
    run(s, object_update({full_instance(1, uuid(101), 9, motion(1, 1, 1)), full_instance(2, uuid(102), 9, motion(2, 2, 2)),
                          full_instance(3, std::string(kNilId), 9, motion(3, 3, 3))}));
    // Tells whether an object is present and has received properties. A local id that is gone
    // counts as no, so killed and unnamed objects look alike to the steps below.
    auto named = [&](std::uint32_t local) {
        auto it = s.objects.table.objects.find(local);
        return it != s.objects.table.objects.end() && it->second.have_props;
    };
    // The steps share one session and run in order, so the expected lists build on each other.
    // After step two, 1 and 3 have properties. Reusing local id 1 brings a fresh entry without
    // them, which leaves 3 until properties for uuid(104) arrive.
    const struct {
        const char* step;
        Json before;  // a message run first (null: none)
        int props_of;  // the uuid() number the properties name
        // The local ids that must have properties after the step, in ascending order, as the loop
        // below collects them.
        std::vector<std::uint32_t> named;
    } steps[] = {
        {"a listed object", Json(), 101, {1}},
        {"its full id arrives later", object_update({full_instance(3, uuid(103), 9, motion(3, 3, 3))}), 103, {1, 3}},
        {"local id 1 reused by another object", object_update({full_instance(1, uuid(104), 9, motion(1, 1, 1))}), 101, {3}},
        {"the object now under local id 1", Json(), 104, {1, 3}},
        {"a killed object", message("KillObject", Json{{"ObjectData", Json::array({{{"ID", 2}}})}}), 102, {1, 3}},
    };
    for (const auto& step : steps) {
        if (!step.before.is_null()) run(s, step.before);
        // The event has to come even when the table has no such object, as after the reuse and
        // after the kill.
        EXPECT_EQ(effect_kinds(run(s, properties({props_instance(uuid(step.props_of), "")})))[0], "emit object-properties") << step.step;
        std::vector<std::uint32_t> have;
        for (std::uint32_t local : {1u, 2u, 3u})
            if (named(local)) have.push_back(local);
        EXPECT_EQ(have, step.named) << step.step;
    }
    // Objects 1 and 3 are left. The late answer for the killed object 2 must not bring its entry
    // back.
    EXPECT_EQ(s.objects.table.objects.size(), 2u);
}

TEST(PermissionText, Masks) {
    // 0xE000 is 0x8000 for copy plus 0x6000 for modify and transfer. The last mask below has only
    // higher bits set, and those must add no words.
    EXPECT_EQ(permission_text(0x0000E000), "modify, copy, transfer");
    EXPECT_EQ(permission_text(0x00008000), "copy");
    EXPECT_EQ(permission_text(0x00006000), "modify, transfer");
    EXPECT_EQ(permission_text(0x7FFF0000), "none");
}

// What a real region sent around one box: its update, properties, a grab's terse update, the
// own avatar sitting on it (the recorded AvatarSitResponse first), standing up and the kill.
TEST(ObjectArmsRecorded, ABoxSatOnAndDeleted) {
    CircuitState s = agent_state();
    // The avatar in the recordings has this id. With the default one from agent_state its updates
    // would count as another avatar's, and neither seat nor position would follow.
    s.agent_id = "c1352e8b-ed20-46d6-ba9c-5c8f426ee7cb";
    run(s, decode_fixture("objects/in_002_ObjectUpdate.bin"));
    ASSERT_EQ(s.objects.table.objects.count(377436510), 1u);
    // A copy taken before the grab, compared further down with the place where the box ends up.
    const ObjectPos box = s.objects.table.objects.at(377436510).position;
    EXPECT_EQ(uuid_bytes_text(s.objects.table.objects.at(377436510).id), "f5a16054-34eb-4c37-bb96-8c3d3e2a5553");

    Effects out = run(s, decode_fixture("objects/in_007_ObjectProperties.bin"));
    EXPECT_EQ(effect_kinds(out), (std::vector<std::string>{"emit object-properties", "names"}));
    EXPECT_EQ(s.objects.table.objects.at(377436510).name, "Object");
    out = run(s, decode_fixture("objects/in_010_ObjectPropertiesFamily.bin"));
    EXPECT_EQ(out[0].as<Effect::Emit>().payload["nextOwnerPerms"], "transfer");

    run(s, decode_fixture("objects/in_014_ImprovedTerseObjectUpdate.bin"));  // the 44-byte prim form
    EXPECT_TRUE(std::isfinite(s.objects.table.objects.at(377436510).position[0]));

    // Has to be handled before the update that follows it, as in the recorded order, so that the
    // session knows of the sit when the avatar's new parent arrives.
    run(s, decode_fixture("objects/in_016_AvatarSitResponse.bin"));
    out = run(s, decode_fixture("objects/in_017_ObjectUpdate.bin"));
    EXPECT_TRUE(s.seated);
    ASSERT_TRUE(s.position);
    // Read again at this point because the terse update may have moved the box since the first
    // copy. The avatar sits directly on it, so its place in the region is the box's position plus
    // its own offset, with 377436506 as the avatar's local id.
    const ObjectPos seat = s.objects.table.objects.at(377436510).position;
    const ObjectPos offset = s.objects.table.objects.at(377436506).position;
    EXPECT_NEAR(s.position->x, seat[0] + offset[0], 1e-4);
    EXPECT_NEAR(s.position->z, seat[2] + offset[2], 1e-4);
    EXPECT_NEAR(box[0], seat[0], 1.0);

    out = run(s, decode_fixture("objects/in_024_ObjectUpdate.bin"));
    EXPECT_FALSE(s.seated);
    ASSERT_FALSE(out.empty());
    // The seat event comes last, after any position event, the same order as in the standing case
    // above.
    EXPECT_EQ(out.back().as<Effect::Emit>().payload, (Json{{"sitting", false}, {"objectId", ""}}));

    run(s, decode_fixture("objects/in_045_KillObject.bin"));
    run(s, decode_fixture("objects/in_046_B_KillObject.bin"));  // the second kill a region sends
    // The box must be gone after both kills, while the avatar that sat on it keeps its entry.
    EXPECT_FALSE(s.objects.table.objects.count(377436510));
    EXPECT_TRUE(s.objects.table.objects.count(377436506));
}

TEST(ObjectArmsRecorded, OwnAvatarArrives) {
    Json msg = decode_fixture("opensim/in_0005_ObjectUpdate.bin");
    // A fixture that is missing or does not decode gives null, and the loop below would then have
    // nothing to read.
    ASSERT_TRUE(msg.is_object());
    CircuitState s = agent_state();
    for (const Json& inst : msg["blocks"]["ObjectData"])
        if (inst.value("PCode", 0) == 47) s.agent_id = inst.value("FullID", "");
    Effects out = run(s, msg);
    EXPECT_EQ(effect_kinds(out), std::vector<std::string>{"emit position"});
    ASSERT_TRUE(s.objects.table.avatar_local_id(s.agent_id));
    // Works the position out from the table alone. It has to agree with the one the session stored
    // from the same message.
    auto at = avatar_position(s.objects.table, s.agent_id);
    ASSERT_TRUE(at);
    EXPECT_NEAR(s.position->x, (*at)[0], 1e-4);
    EXPECT_GT((*at)[0], 0);
}

}  // namespace
}  // namespace zoph
