// The profile and name commands against the in-process test grid (simulator and capability
// service): what comes back for each request, notes that stay with their writer, names.
#include <gtest/gtest.h>

#include "bridge/http/http.hpp"
#include "codec/llsd.hpp"
#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"

namespace zoph {
namespace {

// Both ids are registered under a name in SetUp. Sessions run as kTess and the requests ask about
// kBob. kPick is expected in the picks reply and then sent back in the pick-info request.
constexpr const char* kTess = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kBob = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";
constexpr const char* kPick = "d4b4d2c6-3e3a-4b8a-9f6a-2e3e4c5d6f72";

class ProfilesGrid : public GridCapsTest {
protected:
    // The base SetUp runs first because sim and caps are used right after it. Both get the same
    // names, so a name reads alike whether a test reaches it through the simulator or through the
    // capability service.
    void SetUp() override {
        GridCapsTest::SetUp();
        for (auto [id, name] : {std::pair{kTess, "Test Resident"}, std::pair{kBob, "Second Tester"}}) {
            sim->set_agent_name(id, name);
            caps.set_agent_name(id, name);
        }
    }
    // Tess's session; with `profile_caps` her own AgentProfile and GetDisplayNames.
    void start_session(bool profile_caps) {
        // Stays an empty object when profile_caps is false. The session then has neither
        // capability, and the profile and notes commands answer with "udp" as their source.
        Json granted = Json::object();
        if (profile_caps) {
            const std::string seed = caps.seed_url_for(kTess);
            // The key is the last path segment of the seed URL: rfind finds the last slash and + 1
            // steps over it. The capability URLs below carry this key, which tells the service
            // whose request it is.
            const std::string key = seed.substr(seed.rfind('/') + 1);
            granted["AgentProfile"] = caps.url("/cap/a/" + key + "/cap/agent-profile");
            granted["GetDisplayNames"] = caps.url("/cap/a/" + key + "/cap/names");
        }
        auto r = start_session_of(kTess, granted, 4242, Json{{"agent", {{"id", kTess}}}});
        ASSERT_TRUE(r.ok) << r.error;
    }

    // Uses EXPECT because a fatal ASSERT needs a function that returns void. A failed command is
    // recorded with its error text, and the test goes on with whatever value the result holds.
    Json ask(const std::string& command, Json args) {
        auto r = call(command, std::move(args));
        EXPECT_TRUE(r.ok) << command << ": " << r.error;
        return r.value;
    }

    testing::EventLog events;
};

TEST_F(ProfilesGrid, LegacyRequestsAreAnsweredFromTheProfiles) {
    start_session(false);
    ask("sl_request_avatar_properties", {{"avatarId", kBob}});
    // The single properties request leads to three events: profile, interests and groups. Each is
    // awaited by its own name.
    Json profile = events.wait_for("avatar-profile");
    EXPECT_EQ(profile["source"], "udp");
    EXPECT_EQ(profile["partnerId"], kTess);
    EXPECT_NE(profile["about"].get<std::string>().find("Second of the testers"), std::string::npos);
    EXPECT_EQ(events.wait_for("avatar-interests")["wantTo"], (Json{"Build", "Hire"}));
    EXPECT_EQ(events.wait_for("avatar-groups")["groups"].size(), 2u);

    ask("sl_request_avatar_picks", {{"avatarId", kBob}});
    EXPECT_EQ(events.wait_for("avatar-picks")["picks"], (Json{{{"id", kPick}, {"name", "Sunny Beach"}}}));
    ask("sl_request_pick_info", {{"avatarId", kBob}, {"pickId", kPick}});
    Json pick = events.wait_for("pick-info");
    EXPECT_EQ(pick["simName"], "Zoph Test Region");
    EXPECT_EQ((std::array{pick["gridX"], pick["x"], pick["y"], pick["z"]}), (std::array<Json, 4>{1000, 128, 64, 24}));
    ask("sl_request_avatar_classifieds", {{"avatarId", kBob}});
    // The classified's id is taken from the list reply, so the info request asks for an entry the
    // grid has just offered.
    const std::string classified = events.wait_for("avatar-classifieds")["classifieds"][0]["id"];
    ask("sl_request_classified_info", {{"classifiedId", classified}});
    EXPECT_EQ(events.wait_for("classified-info")["priceForListing"], 1250);

    // Without the capability the notes go by AvatarNotesUpdate and come back by request.
    EXPECT_EQ(ask("sl_save_notes", {{"targetId", kBob}, {"notes", "kind <and> tidy"}})["via"], "udp");
    // The save returns once the message is handed over, so the test waits until the simulator has
    // counted it. Without the wait the notes request below could be answered before the new text
    // is stored.
    ASSERT_TRUE(sim->wait_for_count("AvatarNotesUpdate", 1));
    ask("sl_request_avatar_notes", {{"avatarId", kBob}});
    EXPECT_EQ(events.wait_for("avatar-notes")["notes"], "kind <and> tidy");
    // Refusals go through call, since ask would record the expected error as a test failure.
    EXPECT_EQ(call("sl_save_notes", {{"targetId", "not-an-id"}, {"notes", "x"}}).error, "No target for notes");
    EXPECT_EQ(call("sl_save_notes", {{"targetId", kBob}, {"notes", std::string(65535, 'n')}}).error,
              "Notes are too long to save.");
}

TEST_F(ProfilesGrid, TheCapabilityCarriesTheWritersOwnNotesAndNames) {
    start_session(true);
    // Saved before the profile is fetched, so that the same text must come back in the profile's
    // notes field.
    EXPECT_EQ(ask("sl_save_notes", {{"targetId", kBob}, {"notes", "a & b"}})["via"], "cap");
    EXPECT_EQ(ask("sl_fetch_agent_profile", {{"avatarId", kBob}})["ok"], true);
    Json profile = events.wait_for("avatar-profile");
    EXPECT_EQ(profile["source"], "cap");
    EXPECT_EQ(profile["displayName"], "Second Tester");
    EXPECT_EQ(profile["userName"], "second.tester");
    EXPECT_EQ(profile["notes"], "a & b");
    EXPECT_EQ(events.wait_for("avatar-groups")["groups"][0]["name"], "Zoph Builders");

    // Another resident's key reads no notes about Bob: they belong to their writer.
    const std::string other = caps.seed_url_for(kBob);
    HttpRequest request;
    // Bob's key is combined with Bob's own profile id, so the request differs from Tess's in its
    // writer and not in its target.
    request.url = caps.url("/cap/a/" + other.substr(other.rfind('/') + 1) + "/cap/agent-profile/" + kBob);
    auto answer = testing::run(execute_http_request(std::move(request)));
    // The answer is dereferenced below, so a failed request has to end the test here.
    ASSERT_TRUE(answer) << answer.error;
    EXPECT_EQ(decode_response_body(answer->body, answer->content_type).value["notes"], "");

    // Both ids count as requested, but the event that follows lists the one id with a name.
    EXPECT_EQ(ask("sl_resolve_display_names", {{"ids", {kBob, "c0000000-0000-4000-8000-000000000000"}}})["requested"], 2);
    Json names = events.wait_for("names-updated")["names"];
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0]["name"], "Second Tester");
    // The unknown id came back as bad and was asked by UDP.
    ASSERT_TRUE(sim->wait_for_count("UUIDNameRequest", 1));
}

}  // namespace
}  // namespace zoph
