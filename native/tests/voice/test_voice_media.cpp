// The desktop window's voice media against the test grid's voice server, both on webrtcbin over
// loopback: provisioning answers a complete SDP answer, the data channel comes up, messages go
// each way (join acknowledgement, the others' joins and leaves), RTP flows both ways; and what
// the voice capabilities refuse; and a call's sockets end with its hang-up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

#include "caps_service.hpp"
#include "codec/llsd.hpp"
#include "parts/voice.hpp"
#include "parts/voice_server.hpp"
#include "core/events.hpp"
#include "options.hpp"
#include "shell/voice_media.hpp"
#include "shell/voice_window.hpp"
#include "voice/voice_support.hpp"

namespace zoph {
namespace {

// These ids also serve as keys in the data channel's JSON messages, where the lookup is an exact
// match, so their lower case matters.
constexpr const char* kAda = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kBo = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";

using voice_test::offer_body;
using voice_test::post;
using voice_test::Reply;

// One resident's voice: a peer and what its data channel received.
struct Resident {
    // Guards `received` and `open`, which the peer's callbacks write while the test thread waits
    // on `changed`.
    std::mutex mutex;
    std::condition_variable changed;
    // Messages are kept after they are matched, so a wait can find one that arrived earlier, and
    // the same message can satisfy two waits.
    std::deque<Json> received;
    bool open = false;
    // Declared last so that it is destroyed first, while the mutex, the condition and the queue
    // that its callbacks use still exist.
    std::unique_ptr<VoicePeer> peer;

    // The callbacks hold `this`, so a Resident has to stay where it was constructed.
    Resident() {
        VoicePeerEvents events;
        events.on_open = [this] {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        };
        events.on_message = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            // Parsing without exceptions turns malformed text into a discarded value instead of
            // throwing inside the callback. contains() is false on such a value, so the predicates
            // pass over it.
            received.push_back(Json::parse(text, nullptr, false));
            changed.notify_all();
        };
        VoicePeerOptions options;
        options.loopback_only = true;
        options.use_devices = false;
        peer = std::make_unique<VoicePeer>(options, std::move(events));
    }

    // False after 15 seconds. The predicate is checked before sleeping, so a channel that opened
    // earlier returns at once.
    bool wait_open() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(15), [&] { return open; });
    }

    // The first message that `pred` accepts, waiting for it.
    Json wait_message(const std::function<bool(const Json&)>& pred) {
        // On a timeout `found` is still null, which is what callers test for. The predicate runs
        // with the mutex held, so it must not call back into this Resident's waits.
        std::unique_lock lock(mutex);
        Json found;
        changed.wait_for(lock, std::chrono::seconds(15), [&] {
            for (const Json& m : received)
                if (pred(m)) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
};

// The UDP sockets this process holds: the residents' peers and the grid's voice server alike.
std::size_t udp_sockets() {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::size_t count = 0;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field, inode;
            for (int i = 0; i < 10 && fields >> field; ++i) inode = field;  // the tenth field
            count += inodes.count(inode);
        }
    }
    return count;
}

class VoiceMedia : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string means that nothing the media layer needs is missing. A failure here ends
        // SetUp, and gtest then skips the test body.
        ASSERT_EQ(voice_media_missing(), "");
        std::string error;
        ASSERT_TRUE(caps.start(error)) << error;
    }
    void TearDown() override {
        // The voice server is shared by the whole process, unlike `caps`, which belongs to the
        // fixture, so its sessions have to be cleared by hand.
        grid::VoiceServer::instance().reset();
        caps.stop();
    }

    // The agent's provisioning capability, as its seed lists it.
    std::string provision_url(const std::string& agent) {
        // The token after the seed's last slash goes into the agent's own path: a seed ending in
        // "/abc" gives "/cap/a/abc/cap/voice/provision".
        const std::string seed = caps.seed_url_for(agent);
        return caps.url("/cap/a/" + seed.substr(seed.rfind('/') + 1) + "/cap/voice/provision");
    }

    // Offers, provisions and applies the answer; answers the viewer session.
    std::string connect(Resident& r, const std::string& agent, const std::string& extra = "<key>channel_type</key><string>local</string>") {
        // Failures are EXPECTs because gtest's ASSERT macros need a function that returns void.
        // Without an offer the function returns an empty session, which the caller can assert on.
        auto offer = r.peer->create_offer();
        EXPECT_TRUE(offer) << offer.error;
        if (!offer) return {};
        const Reply reply = post(provision_url(agent), offer_body(*offer, extra));
        EXPECT_EQ(reply.status, 200);
        const Json& jsep = reply.body["jsep"];
        EXPECT_EQ(jsep.value("type", ""), "answer") << reply.body.dump();
        // The candidates must already be in this SDP, since no later signalling step hands the
        // peer more of them.
        const std::string sdp = jsep.value("sdp", "");
        // Every candidate is in the answer, on loopback.
        EXPECT_NE(sdp.find("a=candidate:"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << sdp;
        EXPECT_EQ(r.peer->set_answer(sdp), "");
        return reply.body.value("viewer_session", "");
    }

    grid::CapsService caps;
};

TEST_F(VoiceMedia, TwoResidentsJoinHearEachOtherAndLeave) {
    Resident ada, bo;
    const std::string ada_session = connect(ada, kAda);
    ASSERT_FALSE(ada_session.empty());
    ASSERT_TRUE(ada.wait_open());
    // Two joins are sent, a plain one and one with "p" set. The wait below accepts just an
    // acknowledgement whose "j" has "p" true, so it cannot be met by an answer to the plain join.
    ASSERT_TRUE(ada.peer->send(R"({"j":{}})"));
    ASSERT_TRUE(ada.peer->send(R"({"j":{"p":true}})"));
    // The join is acknowledged with the server's version, as the primary presence.
    const Json ack = ada.wait_message([](const Json& m) {
        return m.contains(kAda) && m[kAda].contains("V") && m[kAda]["j"].value("p", false);
    });
    ASSERT_FALSE(ack.is_null());
    EXPECT_EQ(ack[kAda]["V"], grid::VoiceServer::kVersion);

    const std::string bo_session = connect(bo, kBo);
    ASSERT_NE(bo_session, ada_session);
    ASSERT_TRUE(bo.wait_open());
    // Bo joins after Ada's acknowledgement has come, so Ada is already present when the server
    // answers him.
    ASSERT_TRUE(bo.peer->send(R"({"j":{"p":true}})"));
    // Bo's acknowledgement names Ada, already there; Ada hears Bo join.
    EXPECT_FALSE(bo.wait_message([](const Json& m) { return m.contains(kBo) && m.contains(kAda); }).is_null());
    EXPECT_FALSE(ada.wait_message([](const Json& m) { return m.contains(kBo) && m[kBo].contains("j"); }).is_null());

    // Positions and per-resident controls are recorded for the listener.
    ASSERT_TRUE(bo.peer->send(R"({"sp":{"x":1,"y":2,"z":3},"sh":{"x":0,"y":0,"z":0,"w":100},"lp":{"x":1,"y":2,"z":3},"lh":{"x":0,"y":0,"z":0,"w":100}})"));
    // With Ada's id put in, this reads {"m":{"<ada>":true},"ug":{"<ada>":150}}: Bo mutes her and
    // sets her gain to 150.
    ASSERT_TRUE(bo.peer->send(std::string(R"({"m":{")") + kAda + R"(":true},"ug":{")" + kAda + R"(":150}})"));
    auto& server = grid::VoiceServer::instance();
    // Controls get no reply that the test could wait for, so it watches the server's own record of
    // Bo until the mute, the gain and the position are all there, for up to 15000 ms.
    ASSERT_TRUE(server.wait_until(
        [&](const Json& all) {
            for (const Json& s : all)
                if (s["agentId"] == kBo) return s["mutes"].value(kAda, false) && s["gains"].value(kAda, 0.0) == 150.0 && s["position"].contains("sp");
            return false;
        },
        15000));

    // RTP flows both ways: the server decodes each resident's (silent) audio, each resident the tone.
    ASSERT_TRUE(server.wait_until(
        [](const Json& all) {
            // The size is checked first so that both residents are compared. Each needs at least 3
            // RTP packets counted in and the same channel as the first session.
            if (all.size() != 2) return false;
            for (const Json& s : all)
                if (s["rtpIn"].get<std::uint64_t>() < 3 || s["channel"] != all[0]["channel"]) return false;
            return true;
        },
        15000));
    // At most 150 waits of 100 ms, so 15 seconds. The loop ends quietly either way, and the two
    // checks after it give the verdict.
    for (int i = 0; i < 150 && (ada.peer->audio_frames_in() < 3 || bo.peer->audio_frames_in() < 3); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(ada.peer->audio_frames_in(), 3u);
    EXPECT_GE(bo.peer->audio_frames_in(), 3u);

    // Bo's logout: Ada hears that Bo left.
    const Reply out = post(provision_url(kBo), "<?xml version=\"1.0\"?><llsd><map><key>logout</key><boolean>1</boolean>"
                                               "<key>viewer_session</key><string>" + bo_session +
                                                   "</string><key>voice_server_type</key><string>webrtc</string></map></llsd>");
    EXPECT_EQ(out.status, 200);
    EXPECT_FALSE(ada.wait_message([](const Json& m) { return m.contains(kBo) && m[kBo].value("l", false); }).is_null());
    // Ada's session is the one that remains.
    EXPECT_EQ(server.describe().size(), 1u);
}

// A call ends with its hang-up: once the resident's peer has closed and its session at the
// server is logged out, neither side holds a socket of it, so a second call leaves the process
// as the first did (a socket left open would also fill with what the other side still sends).
TEST_F(VoiceMedia, EachCallsSocketsEndWithItsHangUp) {
    auto& server = grid::VoiceServer::instance();
    const std::size_t before = udp_sockets();
    std::vector<std::size_t> after;
    for (int call = 0; call < 2; ++call) {
        Resident ada;
        const std::string session = connect(ada, kAda);
        ASSERT_TRUE(ada.wait_open());
        // Audio flows both ways, with everything the pipelines report of it.
        ASSERT_TRUE(server.wait_until([](const Json& all) { return all.size() == 1 && all[0]["rtpIn"].get<std::uint64_t>() >= 3; }, 15000));
        for (int i = 0; i < 150 && ada.peer->audio_frames_in() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_GE(ada.peer->audio_frames_in(), 3u);
        EXPECT_GT(udp_sockets(), before);
        // The hang-up: the peer closes, and the session is logged out.
        ada.peer->close();
        post(provision_url(kAda), "<?xml version=\"1.0\"?><llsd><map><key>logout</key><boolean>1</boolean><key>viewer_session</key><string>" +
                                      session + "</string><key>voice_server_type</key><string>webrtc</string></map></llsd>");
        EXPECT_TRUE(server.describe().empty());
        // The ICE agents close their sockets as they go, on threads of their own.
        for (int i = 0; i < 100 && udp_sockets() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after.push_back(udp_sockets());
    }
    EXPECT_EQ(after, (std::vector<std::size_t>{before, before}));
}

TEST_F(VoiceMedia, ParcelAndCallChannels) {
    Resident ada, bo, cy;
    // The parcel id becomes part of the channel's name: 17 gives "local:region:parcel:17", as the
    // last check expects.
    connect(ada, kAda, "<key>parcel_local_id</key><integer>17</integer><key>channel_type</key><string>local</string>");
    // A call's channel takes the credentials its chat session handed out; others are refused.
    const Json call = grid::voice_call_channel("c0f5e550-0000-4000-8000-00000000000A");
    const std::string channel = call["channel_uri"], credentials = call["channel_credentials"];
    // The session id ends in "a" here and in "A" above, and the whole answer is equal, so the
    // letter case of the id changes neither the channel nor the credentials.
    EXPECT_EQ(grid::voice_call_channel("c0f5e550-0000-4000-8000-00000000000a"), call);
    connect(bo, kBo, "<key>credentials</key><string>" + credentials + "</string><key>channel</key><string>" + channel +
                         "</string><key>channel_type</key><string>multiagent</string>");
    auto offer = cy.peer->create_offer();
    ASSERT_TRUE(offer);
    // The refused offer is posted through Bo's own capability, so it differs from his accepted one
    // in its credentials. The refusal comes as HTTP 200 with an "error" in the body, so the status
    // alone does not tell the two apart.
    const Reply refused = post(provision_url(kBo), offer_body(*offer, "<key>credentials</key><string>wrong</string><key>channel</key><string>" +
                                                                           channel + "</string><key>channel_type</key><string>multiagent</string>"));
    EXPECT_EQ(refused.status, 200);
    EXPECT_FALSE(refused.body.contains("jsep"));
    EXPECT_TRUE(refused.body.contains("error"));
    // A set, so this compares which channels are in use and not how many sessions each has.
    std::set<std::string> channels;
    for (const Json& s : grid::VoiceServer::instance().describe()) channels.insert(s["channel"].get<std::string>());
    EXPECT_EQ(channels, (std::set<std::string>{"local:region:parcel:17", channel}));
}

TEST_F(VoiceMedia, SignallingAndRefusals) {
    Resident ada;
    const std::string session = connect(ada, kAda);
    const std::string seed = caps.seed_url_for(kAda);
    const std::string signal_url = caps.url("/cap/a/" + seed.substr(seed.rfind('/') + 1) + "/cap/voice/signal");
    // Posts `n` copies of one candidate, followed by the end-of-candidates marker if asked, and
    // returns the HTTP status. With `n` at 0 the candidates array is left out altogether.
    auto signal = [&](const std::string& viewer, int n, bool marker) {
        std::string body = "<?xml version=\"1.0\"?><llsd><map>";
        if (n) {
            body += "<key>candidates</key><array>";
            for (int i = 0; i < n; ++i)
                body += "<map><key>sdpMid</key><string>0</string><key>sdpMLineIndex</key><integer>0</integer><key>candidate</key>"
                        "<string>candidate:9 1 UDP 1 10.0.0.9 9 typ host</string></map>";
            body += "</array>";
        }
        if (marker) body += "<key>candidate</key><map><key>completed</key><boolean>1</boolean></map>";
        return post(signal_url, body + "<key>viewer_session</key><string>" + viewer +
                                    "</string><key>voice_server_type</key><string>webrtc</string></map></llsd>")
            .status;
    };
    EXPECT_EQ(signal(session, 64, true), 200);  // other addresses than loopback are noted, never tried
    // One over the 64 accepted above, and the whole batch is refused: the count read below is
    // still 64, not 65 or 128.
    EXPECT_EQ(signal(session, 65, false), 400);
    EXPECT_EQ(signal("no-such-session", 1, false), 404);
    const Json s = grid::VoiceServer::instance().describe()[0];
    EXPECT_EQ(s["candidates"], 64);
    EXPECT_EQ(s["completed"], true);

    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    const std::string url = provision_url(kAda);
    // A refusal does not always show in the status: the blank offer gets 400, but the oversized
    // one, at 131073 characters one more than 128 × 1024, gets 200 with no "jsep" in its body.
    // That is why the loop checks both.
    const Case cases[] = {
        {"blank offer", offer_body(""), 400},
        {"oversized offer", offer_body(std::string(131073, 'v')), 200},
        {"unknown channel type", offer_body("v=0", "<key>channel_type</key><string>nearby</string>"), 400},
        {"another server type",
         "<?xml version=\"1.0\"?><llsd><map><key>voice_server_type</key><string>vivox</string></map></llsd>", 400},
        {"not LLSD", "{}", 400},
    };
    for (const Case& c : cases) {
        const Reply r = post(url, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_FALSE(r.body.contains("jsep")) << c.what;
    }
    // This path lacks the "/cap/a/" token, so the request cannot be tied to an agent.
    EXPECT_EQ(post(caps.url("/cap/voice/provision"), offer_body("v=0")).status, 401);  // no resident known
    // The session from connect() at the top is still the sole one, so no refused request opened
    // another.
    EXPECT_EQ(grid::VoiceServer::instance().describe().size(), 1u);
}

// The window's own commands over the same layer: what the page's voice engine calls in the
// desktop window, answered off the caller's thread, with the peer's reports as "voice-media" events.
TEST_F(VoiceMedia, WindowCommandsReachTheVoiceServer) {
    // The grid on this machine: the window's peers gather on loopback too.
    const bool private_hosts = allow_private_hosts();
    // Set before the peer is opened, since the loopback candidate expected in its offer depends on
    // it. The earlier value is put back at the end because the setting outlives this test.
    set_allow_private_hosts(true);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> events;
    // The listener holds references to the three locals above, so it has to be removed before they
    // go out of scope.
    const int sink = listen_native("corvale-viewer://voice-media", [&](const Json& payload) {
        std::lock_guard lock(mutex);
        events.push_back(payload);
        changed.notify_all();
    });
    std::int64_t next_id = 1;
    // Sends one command as the page would and blocks until its answer, which holds either "ok" or
    // "error". The promise is shared because the reply callback is copied and may run on another
    // thread.
    auto command = [&](const std::string& cmd, Json args) {
        auto promise = std::make_shared<std::promise<Json>>();
        auto future = promise->get_future();
        const Json msg{{"id", next_id++}, {"cmd", cmd}, {"args", std::move(args)}};
        EXPECT_TRUE(voice_window_message(msg.dump(), [promise](std::string wire) { promise->set_value(Json::parse(wire)); }));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready) << cmd;
        return future.get();
    };
    // Searches all the events so far, so the order in which "open", "message" and "track" arrive
    // does not matter.
    auto event = [&](const std::function<bool(const Json&)>& pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(15), [&] { return std::any_of(events.begin(), events.end(), pred); });
    };

    // Not one of the window's commands: the page channel handles it as usual.
    EXPECT_FALSE(voice_window_message(R"({"id":1,"cmd":"sl_voice_stun","args":{}})", [](std::string) {}));
    const Json probe = command("voice_media_probe", Json::object());
    EXPECT_EQ(probe["ok"]["available"], true) << probe.dump();
    // A peer number that was not handed out is answered with an error rather than left without a
    // reply.
    EXPECT_EQ(command("voice_media_offer", {{"peer", 999}})["error"], "No such voice connection");

    // The number returned here names the connection in every later command and in its events.
    const Json opened = command("voice_media_open", {{"iceServers", Json::array()}});
    const std::int64_t peer = opened["ok"]["peer"];
    const Json offer = command("voice_media_offer", {{"peer", peer}});
    const std::string sdp = offer["ok"]["sdp"];
    ASSERT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << sdp;
    const Reply reply = post(provision_url(kAda), offer_body(sdp));
    ASSERT_EQ(reply.body["jsep"].value("type", ""), "answer");
    // The answer has to be applied before the "open" event can come, and the join below needs the
    // open data channel.
    EXPECT_TRUE(command("voice_media_answer", {{"peer", peer}, {"sdp", reply.body["jsep"]["sdp"]}}).contains("ok"));
    ASSERT_TRUE(event([&](const Json& e) { return e["peer"] == peer && e["kind"] == "open"; }));
    EXPECT_EQ(command("voice_media_send", {{"peer", peer}, {"text", R"({"j":{"p":true}})"}})["ok"]["sent"], true);
    // The event carries the message as raw text, so the server's version is looked for as a
    // substring; finding it shows that the join was acknowledged.
    ASSERT_TRUE(event([&](const Json& e) {
        return e["peer"] == peer && e["kind"] == "message" && e.value("text", "").find(grid::VoiceServer::kVersion) != std::string::npos;
    }));
    ASSERT_TRUE(event([&](const Json& e) { return e["peer"] == peer && e["kind"] == "track"; }));
    Json stats;
    // Frames arrive over time, so the stats are asked for up to 100 times, 100 ms apart, until 3
    // have come in. The last answer is kept for the checks after the loop.
    for (int i = 0; i < 100; ++i) {
        stats = command("voice_media_stats", {{"peer", peer}});
        if (stats["ok"]["audioFramesIn"].get<std::uint64_t>() >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(stats["ok"]["audioFramesIn"].get<std::uint64_t>(), 3u) << stats.dump();
    // What went out, as the browser's peer reports it.
    ASSERT_TRUE(stats["ok"]["out"].is_object()) << stats.dump();
    EXPECT_GT(stats["ok"]["out"]["packets"].get<std::uint64_t>(), 0u) << stats.dump();
    EXPECT_GT(stats["ok"]["out"]["bytes"].get<std::uint64_t>(), 0u) << stats.dump();
    EXPECT_EQ(stats["ok"]["out"]["codec"]["mimeType"], "audio/opus");
    EXPECT_TRUE(command("voice_media_close", {{"peer", peer}}).contains("ok"));
    // Closing drops the number, so it is now answered just as the unknown 999 was.
    EXPECT_EQ(command("voice_media_stats", {{"peer", peer}})["error"], "No such voice connection");
    unlisten_native(sink);
    set_allow_private_hosts(private_hosts);
}

}  // namespace
}  // namespace zoph
