// Voice calls through the client's commands against the in-process test grid: a
// person-to-person call rings the callee with the call's voice channel, the session's call
// request hands out the same credentials, and provisioning on that channel takes the right
// credentials only.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <mutex>

#include "bridge/dispatch/session_tables.hpp"
#include "bridge/util.hpp"
#include "caps_service.hpp"
#include "codec/mod.hpp"
#include "parts/voice_server.hpp"
#include "shell/voice_media.hpp"
#include "support/eq_test_support.hpp"
#include "support/grid_session_fixture.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;

// The tests XOR these two ids to get the call's session id, byte by byte: 7d with 8e gives f3, so
// that id starts with f3.
constexpr const char* kAda = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kBo = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";
// The event sink files each queued event under one of these session ids, which is how the test
// tells Bo's events from Ada's.
constexpr const char* kAdaSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kBoSession = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

// SetUp leaves two residents in one region: Bo as a raw UDP circuit, and Ada as the client session
// that the commands act for. Whatever the region queues for either of them is recorded in
// `queued`.
class VoiceCallsGrid : public GridCapsTest {
protected:
    void SetUp() override {
        GridCapsTest::SetUp();
        caps.set_simulator(sim.get());
        sim->set_event_sink([this](const std::string& session, const std::string& message, Json body) {
            {
                // The lock covers just the append, so the event is pushed on to the capability
                // service without holding the mutex. The body is copied here first because the
                // push moves it away.
                std::lock_guard lock(mutex);
                queued.push_back({session, message, body});
            }
            caps.push_event_for(session, message, std::move(body));
        });
        // Both the simulator and the capability service are given the names; the invitation is
        // later expected to carry Ada's as from_name.
        for (auto [id, name] : {std::pair{kAda, "Test Resident"}, std::pair{kBo, "Second Tester"}}) {
            sim->set_agent_name(id, name);
            caps.set_agent_name(id, name);
        }
        // Bo is in the region on a bare circuit of his own.
        bo.emplace(runtime(), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        const auto tmpl = embedded_message_template();
        // Sequence numbers run on across the circuit: UseCircuitCode goes out as 1 and
        // CompleteAgentMovement as 2. Both carry code 77 and Bo's session id.
        std::uint32_t seq = 1;
        for (auto [name, blocks] : {std::pair<const char*, Json>{"UseCircuitCode", {{"CircuitCode", {{"Code", 77}, {"SessionID", kBoSession}, {"ID", kBo}}}}},
                                    std::pair<const char*, Json>{"CompleteAgentMovement",
                                                                 {{"AgentData", {{"AgentID", kBo}, {"SessionID", kBoSession}, {"CircuitCode", 77}}}}}}) {
            auto datagram = encode_message(*tmpl, name, blocks, seq++, PACKET_FLAG_RELIABLE);
            bo->send_to(asio::buffer(*datagram), sim->endpoint());
        }
        // Bo's arrival is awaited before the client starts, so a count of 1 here is Bo's and the
        // count of 2 below means that Ada has arrived as well.
        ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 1));

        const std::string seed = caps.seed_url_for(kAda);
        // The last path segment of the seed URL is Ada's token: a seed ending in "/abc" gives the
        // prefix "/cap/a/abc", which ties the capabilities below to her.
        const std::string prefix = "/cap/a/" + seed.substr(seed.rfind('/') + 1);
        const Json granted{{"EventQueueGet", caps.event_queue_url()},
                           {"ChatSessionRequest", caps.url(prefix + "/cap/chat-session")},
                           {"ProvisionVoiceAccountRequest", caps.url(prefix + "/cap/voice/provision")}};
        // The client gets the capability map ready-made, together with the simulator's actual
        // port. Ada's circuit code, 4242, differs from Bo's 77.
        auto started = call("sl_start_session", Json{{"params", {{"simIp", "127.0.0.1"}, {"simPort", sim->port()}, {"agentId", kAda},
                                                                  {"sessionId", kAdaSession}, {"circuitCode", 4242}, {"caps", granted},
                                                                  {"eventQueueCapUrl", caps.event_queue_url()},
                                                                  {"connected", {{"ok", true}}}}}});
        ASSERT_TRUE(started.ok) << started.error;
        ASSERT_TRUE(sim->wait_for_count("CompleteAgentMovement", 2));
    }
    void TearDown() override {
        // The voice server is one instance for the whole process, so sessions left in it would be
        // counted by the next test.
        grid::VoiceServer::instance().reset();
        GridCapsTest::TearDown();
    }

    struct Queued {
        std::string session, message;
        Json body;
    };
    // What the region queued for one session, by message name.
    std::vector<Json> queued_for(const std::string& session, const std::string& message) {
        // Matching bodies are copied out under the lock, in the order they were queued, so the
        // caller can read them while the sink goes on appending.
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const Queued& q : queued)
            if (q.session == session && q.message == message) out.push_back(q.body);
        return out;
    }

    testing::EventLog events;
    // Optional because the socket is built in SetUp, once there is a runtime to run it on.
    std::optional<asio::ip::udp::socket> bo;
    // Guards `queued`, which the sink writes and queued_for reads.
    std::mutex mutex;
    std::vector<Queued> queued;
};

TEST_F(VoiceCallsGrid, PersonToPersonCallRingsTheCalleeAndProvisionsOnItsChannel) {
    const std::string pair = xor_uuid_text(kAda, kBo);

    // Ada calls Bo: her session starts, Bo is invited with the call's voice channel.
    auto p2p = call("sl_voice_call_p2p", {{"sessionId", pair}, {"peerId", kBo}});
    ASSERT_TRUE(p2p.ok) << p2p.error;
    const Json started = events.wait_for("im-session-started");
    EXPECT_EQ(started["sessionId"], pair);
    EXPECT_EQ(started["success"], true);
    // This read does not wait: it relies on the region having queued Bo's invitation by the time
    // Ada's im-session-started event arrives.
    const auto invitations = queued_for(kBoSession, "ChatterBoxInvitation");
    ASSERT_EQ(invitations.size(), 1u);
    const Json& invite = invitations[0];
    EXPECT_EQ(invite["session_id"], pair);
    EXPECT_EQ(invite["from_id"], kAda);
    EXPECT_EQ(invite["from_name"], "Test Resident");
    const Json& voice = invite["voice"];
    EXPECT_EQ(voice["invitation_type"], 2);
    // The channel and its credentials are asserted, not just expected, because the rest of the
    // test passes them on.
    ASSERT_TRUE(voice["channel_uri"].is_string() && !voice["channel_uri"].get<std::string>().empty()) << invite.dump();
    ASSERT_TRUE(voice["channel_credentials"].is_string() && !voice["channel_credentials"].get<std::string>().empty()) << invite.dump();
    // The caller's own queue stays without an invitation; she learns of the call from the session
    // event.
    EXPECT_TRUE(queued_for(kAdaSession, "ChatterBoxInvitation").empty());

    // The session's call request hands Ada the same channel and credentials.
    auto credentials = call("sl_voice_call_request", {{"sessionId", pair}});
    ASSERT_TRUE(credentials.ok) << credentials.error;
    EXPECT_EQ(credentials.value["channelUri"], voice["channel_uri"]);
    EXPECT_EQ(credentials.value["credentials"], voice["channel_credentials"]);

    // What the grid refuses, as the commands answer it.
    struct Refusal {
        const char* command;
        Json args;
        const char* error;
    };
    // Each row breaks one thing: a session id made from Ada and a third id while the peer is Bo, a
    // call to herself, a well-formed id of a session that does not exist, and text that is no id
    // at all, which gets an error of its own.
    const Refusal refusals[] = {
        {"sl_voice_call_p2p", {{"sessionId", xor_uuid_text(kAda, "c0000000-0000-4000-8000-000000000003")}, {"peerId", kBo}},
         "The call could not be started"},  // not the pair's own session
        {"sl_voice_call_p2p", {{"sessionId", pair}, {"peerId", kAda}}, "The call could not be started"},
        {"sl_voice_call_request", {{"sessionId", "d0000000-0000-4000-8000-000000000004"}},
         "The call could not be started (the session may not allow voice)"},
        {"sl_voice_call_request", {{"sessionId", "not-a-session"}}, "Not a chat session"},
    };
    for (const Refusal& r : refusals) {
        auto answer = call(r.command, r.args);
        EXPECT_FALSE(answer.ok) << r.command << " " << r.args.dump();
        EXPECT_EQ(answer.error, r.error) << r.command << " " << r.args.dump();
    }
    // Still the one invitation from the first call, so none of the refused calls rang Bo.
    EXPECT_EQ(queued_for(kBoSession, "ChatterBoxInvitation").size(), 1u);

    // Provisioning on the call's channel: the right credentials get an answer, wrong ones none.
    VoicePeerOptions options;
    // Loopback and no devices let the peer run without a network or sound hardware.
    options.loopback_only = true;
    options.use_devices = false;
    VoicePeer peer(options, {});
    auto offer = peer.create_offer();
    ASSERT_TRUE(offer) << offer.error;
    // The wrong credentials go first and the same offer is then used again, so the refusal must
    // not spoil the offer or leave a session behind; the count of one below checks the latter.
    auto wrong = call("sl_voice_call_provision", {{"offer", *offer}, {"channel", voice["channel_uri"]}, {"credentials", "wrong"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error, "The sim refused the call");
    auto right = call("sl_voice_call_provision", {{"offer", *offer}, {"channel", voice["channel_uri"]}, {"credentials", voice["channel_credentials"]}});
    ASSERT_TRUE(right.ok) << right.error;
    EXPECT_FALSE(right.value["viewerSession"].get<std::string>().empty());
    EXPECT_NE(right.value["sdp"].get<std::string>().find("a=candidate:"), std::string::npos);
    // An empty string from set_answer means that the answer was applied.
    EXPECT_EQ(peer.set_answer(right.value["sdp"]), "");
    const Json sessions = grid::VoiceServer::instance().describe();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["agentId"], kAda);
    EXPECT_EQ(sessions[0]["channel"], voice["channel_uri"]);
    peer.close();
}

}  // namespace
}  // namespace zoph
