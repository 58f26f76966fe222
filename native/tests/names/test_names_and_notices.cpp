/*
 * Checks the name cache and the small builders for radar lines, notices and the mute list by
 * calling free functions directly, some of them on a bare CircuitState. No server or live circuit
 * is involved: the functions change the state, return plain values, or return Effects whose
 * contents are read here as an Emit payload or a Send. The cache and radar notices meet in the
 * radar test, where a usable cached name releases a waiting line. Statements within a test often
 * build on the state left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bridge/circuit/circuit.hpp"
#include "bridge/people/mute.hpp"
#include "bridge/names/names.hpp"
#include "bridge/dispatch/notices.hpp"
#include "codec/view.hpp"

using namespace zoph;

namespace {
const std::string kId = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// The reference points into the effect, so the effect must outlive it.
const Json& payload(const Effect& e) { return e.as<Effect::Emit>().payload; }
}  // namespace

TEST(NameCache, CacheAndLookup) {
    CircuitState s;
    EXPECT_EQ(cached_name(s, kId), nullptr);
    // The return value tells whether the cache changed: true for a new name, false when the same
    // name is stored again.
    EXPECT_TRUE(cache_name(s, kId, "Ann"));
    EXPECT_FALSE(cache_name(s, kId, "Ann"));
    EXPECT_TRUE(cache_name(s, kId, "Ann "));  // differs by a blank: changed, stored untrimmed
    EXPECT_EQ(*cached_name(s, kId), "Ann ");
    // An empty id or a blank name is refused and leaves the cache as it was.
    EXPECT_FALSE(cache_name(s, "", "Bob"));
    EXPECT_FALSE(cache_name(s, kId, " \t"));
    // Ids are compared as written, without case folding, so callers must use one spelling
    // throughout.
    EXPECT_EQ(cached_name(s, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), nullptr);
    // An existing name is kept, and the blank name for "x" is refused, which leaves one entry at
    // the end.
    cache_name_if_absent(s, kId, "Other");
    cache_name_if_absent(s, "x", "  ");
    EXPECT_EQ(*cached_name(s, kId), "Ann ");
    EXPECT_EQ(s.names.cache.size(), 1u);
}

TEST(NameCache, KeepsOnlyTheNamesUsedMostRecently) {
    // A hostile simulator can name a fresh id in every datagram: the cache stays at its cap,
    // and the names of residents still around (seen again) stay cached.
    CircuitState s;
    // The number in hex fills the first eight digits, so each n of the flood gets an id of its
    // own.
    auto id = [](std::size_t n) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-000000000000", n);
        return std::string(buf);
    };
    ASSERT_TRUE(cache_name(s, kId, "Friend Resident"));
    const std::size_t flood = kNameCacheCapacity + 5000;
    for (std::size_t n = 0; n < flood; ++n) {
        cache_name(s, id(n), "Flood " + std::to_string(n));
        // Seeing the friend again counts as a use even though the name is already there; otherwise
        // this entry, older than the whole flood, would be among the first to go.
        if (n % 1000 == 0) cache_name_if_absent(s, kId, "Friend Resident");
    }
    EXPECT_EQ(s.names.cache.size(), kNameCacheCapacity);
    ASSERT_TRUE(cached_name(s, kId));
    EXPECT_EQ(*cached_name(s, kId), "Friend Resident");
    EXPECT_EQ(cached_name(s, id(0)), nullptr);
    // With the friend there were capacity + 5001 ids, so the oldest 5001 of the flood, 0 to 5000,
    // had to make room; 4000 lies among them.
    EXPECT_EQ(cached_name(s, id(4000)), nullptr);
    ASSERT_TRUE(cached_name(s, id(flood - 1)));
    EXPECT_EQ(*cached_name(s, id(flood - 1)), "Flood " + std::to_string(flood - 1));
}

TEST(NameCache, RadarLines) {
    struct Row {
        bool left;
        std::optional<double> distance;
        std::string text;
        Json range;
    };
    // The text rounds to whole metres, 12.5 to 13 and 12.49 to 12, while range keeps the exact
    // value. NaN reads as 0 m in the text and null in range, and a line for leaving has no
    // distance at all.
    const Row rows[] = {
        {false, 12.5, "entered radar range (13 m).", 12.5},
        {false, 12.49, "entered radar range (12 m).", 12.49},
        {true, std::nullopt, "left radar range.", nullptr},
        {false, std::nan(""), "entered radar range (0 m).", nullptr},
    };
    for (const Row& r : rows) {
        Effect e = build_radar_chat_line(kId, "Ann", r.left, r.distance, 42);
        EXPECT_EQ(e.as<Effect::Emit>().name, "chat");
        EXPECT_EQ(payload(e)["text"], r.text);
        EXPECT_EQ(payload(e)["radar"], (Json{{"event", r.left ? "leave" : "enter"}, {"range", r.range}}));
        EXPECT_EQ(payload(e)["timestamp"], 42);
        EXPECT_EQ(payload(e)["kind"], "radar");
    }

    CircuitState s;
    s.names.cache[kId] = " Ann ";
    // Writing to the map directly gets round the blank check in cache_name, so the radar code has
    // to cope with a blank name itself.
    s.names.cache["blank"] = "  ";
    s.avatar.radar_notices = {{"unknown", 1, 1}, {kId, 2, 2}, {"blank", 3, 3}};
    // One notice has a usable name and leaves the list, its name trimmed for the line. The unknown
    // and the blank one keep waiting in their old order.
    Effects lines = take_ready_radar_notices(s, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(payload(lines[0])["fromName"], "Ann");
    ASSERT_EQ(s.avatar.radar_notices.size(), 2u);
    EXPECT_EQ(s.avatar.radar_notices[0].agent_id, "unknown");
    EXPECT_EQ(s.avatar.radar_notices[1].agent_id, "blank");
    // With false no lines come back, and the notices still waiting are discarded.
    EXPECT_TRUE(take_ready_radar_notices(s, false).empty());
    EXPECT_TRUE(s.avatar.radar_notices.empty());
}

TEST(Notices, Builders) {
    Effect line = system_chat_effect("");
    EXPECT_EQ(payload(line), (Json{{"fromId", "00000000-0000-0000-0000-000000000000"}, {"fromName", "System"}, {"text", ""},
                                   {"type", "normal"}, {"source", "system"}, {"ownerId", ""}, {"channel", 0}}));

    CircuitState s;
    s.sit_object = "obj";
    // Without the seated flag there is nothing to end, so sit_object survives the call.
    EXPECT_FALSE(take_seated_effect(s));
    EXPECT_EQ(s.sit_object, "obj");
    s.seated = true;
    // Taking the effect also clears seated and sit_object, so the same sitting is reported as
    // ended once.
    auto stood = take_seated_effect(s);
    ASSERT_TRUE(stood);
    EXPECT_EQ(payload(*stood), (Json{{"sitting", false}, {"objectId", ""}}));
    EXPECT_FALSE(s.seated);
    EXPECT_EQ(s.sit_object, "");

    // Declared outside the lambda so that it still exists when the returned block is read; a
    // further call fills it anew.
    MessageView anims;
    auto animation_list = [&](Json list) {
        view_of_json(*embedded_message_template(), Json{{"name", "AvatarAnimation"}, {"blocks", {{"AnimationList", list}}}}, anims);
        return anims.block("AnimationList");
    };
    // An entry without AnimID is passed over, and the first id differs from the one added next in
    // its last digit alone.
    Json list = Json::array({{{"AnimID", "7a17b059-12b2-41b1-570a-186368b6aa6e"}}, Json::object()});
    EXPECT_FALSE(has_stand_up_trigger(animation_list(list)));
    // The match holds although the id is written in upper case.
    list.push_back({{"AnimID", "7A17B059-12B2-41B1-570A-186368B6AA6F"}});
    EXPECT_TRUE(has_stand_up_trigger(animation_list(list)));
    EXPECT_FALSE(has_stand_up_trigger(animation_list(Json::array())));

    EXPECT_EQ(strip_notify_prefix(std::string_view("rest"), "ALERT: rest"), std::optional<std::string_view>("rest"));
    // With no text handed in, the part after the prefix is used; a bare "NOTIFY:" leaves nothing
    // and gives nullopt.
    EXPECT_EQ(strip_notify_prefix(std::nullopt, "NOTIFY: X"), std::optional<std::string_view>("X"));
    EXPECT_EQ(strip_notify_prefix(std::nullopt, "NOTIFY:"), std::nullopt);
    EXPECT_EQ(sit_failure_text("CantSitNoSuitableSurface"),
              std::optional<std::string_view>("There is no suitable surface to sit on - try another spot."));
    // Keys are matched with their exact case, as is the capability name below.
    EXPECT_EQ(sit_failure_text("cantsitnoroom"), std::nullopt);
    EXPECT_EQ(alert_info_message(Json::array()), "");
    EXPECT_EQ(alert_info_message(Json::array({{{"Message", "not base64"}}})), "");

    EXPECT_TRUE(has_parcel_update_cap({{"ParcelPropertiesUpdate", "u"}}));
    EXPECT_FALSE(has_parcel_update_cap({{"parcelpropertiesupdate", "u"}}));

    // 179 seconds is just under three minutes and is announced as 2, so the minutes are rounded
    // down.
    Effects restart = region_restart_effects(179, "R");
    ASSERT_EQ(restart.size(), 2u);
    EXPECT_EQ(payload(restart[0]), (Json{{"seconds", 179}, {"regionName", "R"}}));
    EXPECT_EQ(payload(restart[1])["text"],
              "The region 'R' is about to restart (in roughly 2 minutes). Teleport out or you will be logged off.");
}

TEST(BlockList, OverridesAndRequest) {
    CircuitState s;
    s.people.mute_list = {{"kept", 1}, {"unblocked", 0}};
    s.people.mute_overrides = {{"blocked", true}, {"unblocked", false}};
    // A true override adds the entry with value 0, a false one removes it, and an entry without an
    // override keeps its value.
    reapply_mute_overrides(s);
    EXPECT_EQ(s.people.mute_list, (std::unordered_map<std::string, std::uint32_t>{{"kept", 1}, {"blocked", 0}}));

    s.agent_id = "a";
    s.session_id = "s";
    // The request takes both ids from the state, so they must be set before it is built.
    Effect req = mute_list_request(s);
    const auto& send = req.as<Effect::Send>();
    EXPECT_EQ(send.name, "MuteListRequest");
    EXPECT_TRUE(send.reliable);
    EXPECT_EQ(send.blocks, (Json{{"AgentData", Json::array({{{"AgentID", "a"}, {"SessionID", "s"}}})},
                                 {"MuteData", Json::array({{{"MuteCRC", 0}}})}}));
}
