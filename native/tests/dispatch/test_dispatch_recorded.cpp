#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "codec/mod.hpp"
#include "codec/view.hpp"
#include "support/arm_rows.hpp"

using namespace zoph;

namespace {

Json decode_fixture(const std::string& file) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/opensim/" + file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto message = decode_message(*embedded_message_template(), bytes);
    return message ? *message : Json();
}

}  // namespace

// Datagrams recorded from a real simulator, through the codec and the dispatcher.
TEST(DispatchRecorded, OpenSimulatorSession) {
    // The recorded session's own agent and session.
    CircuitState s;
    s.agent_id = "11677aca-0f81-4e18-94a4-5adf5deea9b4";
    s.session_id = "57af5ef8-f6dd-4b57-ae29-362cc451a87e";
    Effects region = dispatch_udp_message(s, decode_fixture("in_0002_RegionHandshake.bin"));
    ASSERT_EQ(region.size(), 3u);
    EXPECT_EQ(region[0].as<Effect::Emit>().name, "region");
    EXPECT_EQ(region[0].as<Effect::Emit>().payload,
              (Json{{"name", "Test Region"}, {"id", "6b6b1f3e-3d1c-4f7a-9e51-0a1b2c3d4e5f"},
                    {"regionId", "6b6b1f3e-3d1c-4f7a-9e51-0a1b2c3d4e5f"}, {"access", 13}, {"blockLandResell", false},
                    {"allowParcelChanges", true}, {"handshakeOnly", true}}));
    EXPECT_EQ(region[1].as<Effect::Send>().name, "RegionHandshakeReply");
    EXPECT_EQ(region[2].as<Effect::Send>().name, "AgentThrottle");
    // The answers encode with the template.
    for (std::size_t i = 1; i < 3; ++i) {
        const auto& send = region[i].as<Effect::Send>();
        EXPECT_TRUE(encode_message(*embedded_message_template(), send.name, send.blocks, 1, PACKET_FLAG_RELIABLE)) << send.name;
    }

    Effects stats = dispatch_udp_message(s, decode_fixture("in_0018_SimStats.bin"));
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].as<Effect::Emit>().payload, (Json{{"fps", 55}, {"timeDilation", 1.0}}));

    Json ping = decode_fixture("in_0025_StartPingCheck.bin");
    Effects pong = dispatch_udp_message(s, ping);
    ASSERT_EQ(pong.size(), 1u);
    const Json answer = zoph::testing::effects_json(pong)[0];
    EXPECT_EQ(answer["send"], "CompletePingCheck");
    EXPECT_FALSE(answer["reliable"]);
    EXPECT_EQ(answer["blocks"]["PingID"][0]["PingID"], ping["blocks"]["PingID"][0]["PingID"]);

    Effects logout = dispatch_udp_message(s, decode_fixture("in_0032_LogoutReply.bin"));
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].as<Effect::Emit>().name, "disconnected");
    // The same reply for another session of the agent is not ours.
    s.session_id = "57af5ef8-f6dd-4b57-ae29-000000000000";
    EXPECT_TRUE(dispatch_udp_message(s, decode_fixture("in_0032_LogoutReply.bin")).empty());
}

namespace {

std::vector<std::filesystem::path> recorded_datagrams() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(ZOPH_FIXTURES) + "/recorded"))
        if (e.path().extension() == ".bin") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

CircuitState recorded_agent() {
    CircuitState s;
    s.agent_id = "c1352e8b-ed20-46d6-ba9c-5c8f426ee7cb";  // the resident who made the recordings
    s.session_id = "s";
    return s;
}

}  // namespace

// Every recorded datagram reaches its arm the same way as received and in its JSON form: the
// same effects from a fresh state. The arms that read the message in place give, over every
// recording of their messages, the effects kept in arm-effects.json (what they gave when they
// read the JSON form), and agree in both forms on every shortened copy of those recordings.
TEST(DispatchRecorded, EveryRecordingGivesTheSameEffectsInEitherForm) {
    const auto files = recorded_datagrams();
    ASSERT_GE(files.size(), 200u);
    std::ifstream kept_in(std::string(ZOPH_FIXTURES) + "/recorded/arm-effects.json");
    const Json kept = Json::parse(kept_in);
    std::size_t compared = 0;
    for (const auto& path : files) {
        const std::string name = std::filesystem::relative(path, std::string(ZOPH_FIXTURES) + "/recorded").string();
        SCOPED_TRACE(name);
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto view = decode_view(*embedded_message_template(), bytes);
        if (!view) continue;
        CircuitState a = recorded_agent();
        CircuitState b = recorded_agent();
        const Json from_view = zoph::testing::effects_json(dispatch_udp_message(a, *view));
        EXPECT_EQ(zoph::testing::effects_json(dispatch_udp_message(b, view->to_json())), from_view);
        if (kept.contains(name)) {
            EXPECT_EQ(from_view, kept[name]);
            ++compared;
            // Cut short at every length: an instance that ends early reads the same either way.
            for (std::size_t n = 7; n < bytes.size(); ++n) {
                auto cut = decode_view(*embedded_message_template(), std::span(bytes.data(), n));
                if (!cut) continue;
                CircuitState c = recorded_agent();
                CircuitState d = recorded_agent();
                EXPECT_EQ(zoph::testing::effects_json(dispatch_udp_message(c, *cut)),
                          zoph::testing::effects_json(dispatch_udp_message(d, cut->to_json())))
                    << "cut at " << n;
            }
        }
    }
    EXPECT_EQ(compared, kept.size());
}
