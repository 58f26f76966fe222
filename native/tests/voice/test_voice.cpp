// Voice signalling: the request bodies as exact text, the reply and id rules, the STUN servers,
// and the nine commands against a local voice capability server (own region and a neighbour).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>

#include "bridge/voice/voice.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "support/eq_test_support.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

// Opens the document and its outer map. Bodies that don't end in kType have to close both
// themselves.
constexpr std::string_view kHead = "<?xml version=\"1.0\"?><llsd><map>";
// Holds the last entry and also the closing tags, so wrap() yields a complete document from the
// entries alone.
constexpr std::string_view kType = "<key>voice_server_type</key><string>webrtc</string></map></llsd>";
std::string wrap(std::string_view entries) { return std::string(kHead) + std::string(entries) + std::string(kType); }

// The bodies are compared as whole strings, so the order of keys, the escaping and the absence of
// whitespace between tags are all part of what is checked.
TEST(VoiceBodies, ExactText) {
    // The offer " v=0&" keeps its leading space and has only its ampersand escaped: SDP text must
    // arrive as it was given.
    const std::string jsep = "<key>jsep</key><map><key>type</key><string>offer</string><key>sdp</key><string> v=0&amp;</string></map>";
    EXPECT_EQ(voice_provision_body(" v=0&", std::nullopt), wrap(jsep + "<key>channel_type</key><string>local</string>"));
    EXPECT_EQ(voice_provision_body(" v=0&", 17),
              wrap(jsep + "<key>parcel_local_id</key><integer>17</integer><key>channel_type</key><string>local</string>"));

    // Ampersand and less-than are escaped in the text, while double quotes stay as they are.
    const Json candidate{{"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"candidate", "a&b<c \"q\""}};
    EXPECT_EQ(ice_candidate_llsd(candidate),
              "<map><key>sdpMid</key><string>0</string><key>sdpMLineIndex</key><integer>0</integer>"
              "<key>candidate</key><string>a&amp;b&lt;c \"q\"</string></map>");
    // Only a JSON integer that fits a signed 64-bit value is written. A fraction, a string and
    // 2^63, which is one too large, become 0; -1 passes unchanged.
    const struct {
        Json index;
        const char* written;
    } indexes[] = {{1.5, "0"}, {"1", "0"}, {-1, "-1"}, {Json(std::uint64_t{1} << 63), "0"}, {7, "7"}};
    for (const auto& c : indexes) {
        const std::string text = ice_candidate_llsd({{"sdpMLineIndex", c.index}});
        EXPECT_NE(text.find(std::string("<integer>") + c.written + "</integer>"), std::string::npos) << c.index.dump();
    }
    // A candidate that is not an object still yields the full map, with empty texts and index 0.
    EXPECT_EQ(ice_candidate_llsd("candidate:1"),
              "<map><key>sdpMid</key><string></string><key>sdpMLineIndex</key><integer>0</integer>"
              "<key>candidate</key><string></string></map>");

    const std::string marker = "<key>candidate</key><map><key>completed</key><boolean>1</boolean></map>";
    const std::string session = "<key>viewer_session</key><string>vs&amp;1</string>";
    // With no candidates the candidates array is left out altogether, and only the end marker and
    // the session are sent.
    EXPECT_EQ(ice_signaling_body("vs&1", {}, true), wrap(marker + session));
    // With candidates, the array comes first and the end marker follows under its own singular
    // key, so one body can carry the last candidates and the end together.
    EXPECT_EQ(ice_signaling_body("vs&1", {candidate, candidate}, true),
              wrap("<key>candidates</key><array>" + ice_candidate_llsd(candidate) + ice_candidate_llsd(candidate) +
                   "</array>" + marker + session));
    EXPECT_EQ(voice_logout_body("vs&1"), wrap("<key>logout</key><boolean>1</boolean>" + session));

    const std::string id = "0a1b2c3d-0000-4000-8000-00000000000f";
    // This body names the server type inside alt_params and under a different key from the one in
    // voice_p2p_body, so neither can end in kType.
    EXPECT_EQ(voice_call_request_body(id),
              std::string(kHead) + "<key>method</key><string>call</string><key>session-id</key><uuid>" + id +
                  "</uuid><key>alt_params</key><map><key>preferred_voice_server_type</key><string>webrtc</string></map></map></llsd>");
    EXPECT_EQ(voice_p2p_body(id, id),
              std::string(kHead) + "<key>method</key><string>start p2p voice</string><key>session-id</key><uuid>" + id +
                  "</uuid><key>params</key><uuid>" + id +
                  "</uuid><key>alt_params</key><map><key>voice_server_type</key><string>webrtc</string></map></map></llsd>");
    // Credentials and channel are escaped but not trimmed: the spaces around "c<r" are kept.
    EXPECT_EQ(voice_call_provision_body("o", " c<r ", "sip:x>"),
              wrap("<key>jsep</key><map><key>type</key><string>offer</string><key>sdp</key><string>o</string></map>"
                   "<key>credentials</key><string> c&lt;r </string><key>channel</key><string>sip:x&gt;</string>"
                   "<key>channel_type</key><string>multiagent</string>"));
}

TEST(VoiceRules, AnswersIdsAndStun) {
    // An unknown extra key does not spoil an answer, and the SDP comes back with its spaces.
    const Json good{{"jsep", {{"type", "answer"}, {"sdp", " v=0 "}}}, {"viewer_session", "vs"}, {"other", 1}};
    ASSERT_TRUE(accepted_voice_answer(good));
    EXPECT_EQ(accepted_voice_answer(good)->second, " v=0 ");
    // Each row breaks one rule: the reply is an array, the type has the wrong case, the SDP is
    // empty, the session is empty, the session is a number, or the type is offer.
    const Json refused[] = {
        Json::array({good}),
        {{"jsep", {{"type", "Answer"}, {"sdp", "v=0"}}}, {"viewer_session", "vs"}},
        {{"jsep", {{"type", "answer"}, {"sdp", ""}}}, {"viewer_session", "vs"}},
        {{"jsep", {{"type", "answer"}, {"sdp", "v=0"}}}, {"viewer_session", ""}},
        {{"jsep", {{"type", "answer"}, {"sdp", "v=0"}}}, {"viewer_session", 5}},
        {{"jsep", {{"type", "offer"}, {"sdp", "v=0"}}}, {"viewer_session", "vs"}},
    };
    for (const Json& r : refused) EXPECT_FALSE(accepted_voice_answer(r)) << r.dump();

    // The canonical form is trimmed and lowercase, so ids typed differently compare equal
    // afterwards.
    EXPECT_EQ(canonical_voice_id("  0A1B2C3D-0000-4000-8000-00000000000F "), "0a1b2c3d-0000-4000-8000-00000000000f");
    // The refused ids are the nil id, one digit too few, one too many, a hyphen moved by one place
    // with the length still 36, a letter that is no hex digit, and an empty string.
    for (const char* bad : {"00000000-0000-0000-0000-000000000000", "0a1b2c3d-0000-4000-8000-00000000000",
                            "0a1b2c3d-0000-4000-8000-00000000000ff", "0a1b2c3d0-000-4000-8000-00000000000f",
                            "0a1b2c3g-0000-4000-8000-00000000000f", ""})
        EXPECT_FALSE(canonical_voice_id(bad)) << bad;

    const auto agni = voice_stun_servers("agni");
    ASSERT_EQ(agni.size(), 3u);
    // Hosts are numbered from 1 while the index starts at 0, so agni[0] has to be stun1.
    for (std::size_t n = 0; n < agni.size(); ++n) {
        EXPECT_TRUE(agni[n].starts_with("stun:stun" + std::to_string(n + 1) + ".agni.")) << agni[n];
        EXPECT_TRUE(agni[n].ends_with(":3478")) << agni[n];
    }
    // The grid name is trimmed and its case ignored, but it must match as a whole: "agni2" below
    // gets no servers.
    EXPECT_EQ(voice_stun_servers(" Aditi ").size(), 2u);
    EXPECT_NE(voice_stun_servers(" Aditi ")[1].find("stun2.aditi."), std::string::npos);
    for (const char* none : {"agni2", "localhost", ""}) EXPECT_TRUE(voice_stun_servers(none).empty()) << none;
}

TEST(VoiceRules, CandidatesAtPrivateAddressesAreDropped) {
    const struct {
        const char* address;
        bool tried;
    } rows[] = {
        {"93.184.216.9", true},     {"2606:2800::7", true},      {"10.9.9.9", false},   {"127.0.0.1", false},
        {"203.0.113.9", false},     {"2001:db8::7", false},      {"198.18.0.9", false}, {"100::9", false},
        {"192.168.1.20", false},    {"172.16.0.4", false},       {"169.254.3.3", false}, {"100.64.0.1", false},
        {"0.0.0.0", false},         {"::1", false},              {"fe80::1", false},     {"fd00::5", false},
        {"::ffff:10.0.0.1", false}, {"host-1.local", false},     {"voice.example", false},
    };
    for (const auto& row : rows) {
        // The address is the fifth field of a candidate line; the row's value is put there and the
        // rest stays the same.
        const std::string line = std::string("candidate:1 1 UDP 2122252543 ") + row.address + " 3478 typ host";
        EXPECT_EQ(voice_candidate_allowed(line, false), row.tried) << row.address;
        // The same line is judged alike with the "a=" prefix it has inside an SDP.
        EXPECT_EQ(voice_candidate_allowed("a=" + line, false), row.tried) << row.address;
        // With the flag set, the address range no longer matters and each row passes.
        EXPECT_TRUE(voice_candidate_allowed(line, true)) << row.address;
    }
    // A line too short to hold an address is refused, as there is nothing to judge.
    for (const char* malformed : {"", "candidate:1 1 UDP 5", "a=candidate:"}) EXPECT_FALSE(voice_candidate_allowed(malformed, false));

    const std::string sdp =
        "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=candidate:1 1 udp 2130706431 93.184.216.9 51000 typ host\r\n"
        "a=candidate:2 1 udp 2130706431 10.9.9.9 51000 typ host\r\n"
        "a=candidate:3 1 udp 2130706431 127.0.0.1 51000 typ host\r\n"
        "a=candidate:4 1 udp 1694498815 93.184.216.4 51001 typ srflx raddr 10.9.9.9 rport 51000\r\n"
        "a=end-of-candidates\r\n";
    std::size_t dropped = 0;
    // Refused lines go together with their line ends, and the other lines keep their order and
    // their CRLF.
    EXPECT_EQ(without_refused_candidates(sdp, false, &dropped),
              "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
              "a=candidate:1 1 udp 2130706431 93.184.216.9 51000 typ host\r\n"
              "a=candidate:4 1 udp 1694498815 93.184.216.4 51001 typ srflx raddr 10.9.9.9 rport 51000\r\n"
              "a=end-of-candidates\r\n");
    EXPECT_EQ(dropped, 2u);
    // The counter is set anew by each call, not added to: it goes from 2 back to 0.
    EXPECT_EQ(without_refused_candidates(sdp, true, &dropped), sdp);
    EXPECT_EQ(dropped, 0u);

    // The answer is bounded as the offer is.
    auto reply = [](std::size_t size) {
        // A reply valid in all but perhaps its length, so that the size alone decides between the
        // two checks below.
        return Json{{"jsep", {{"type", "answer"}, {"sdp", std::string(size, 'v')}}}, {"viewer_session", "vs"}};
    };
    // The limit itself is still accepted, and one byte more is refused.
    EXPECT_TRUE(accepted_voice_answer(reply(kMaxSdpAnswer)));
    EXPECT_FALSE(accepted_voice_answer(reply(kMaxSdpAnswer + 1)));
}

// A voice capability server: provisioning answers an SDP answer (or what `reply` says), signalling
// and chat-session requests answer an empty map; every body is kept.
struct VoiceServer {
    // Requests are handled on the server's worker threads while the test reads from its own, so
    // the handler and sent() both take this lock.
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> bodies;  // (path, body)
    std::string reply = "<llsd><map><key>jsep</key><map><key>type</key><string>answer</string><key>sdp</key>"
                        "<string>v=0 answer</string></map><key>viewer_session</key><string>vs-1</string></map></llsd>";
    int status = 200;
    // Declared last so that the fields its handler uses exist before a request can come in; it is
    // also destroyed first, which joins the workers before those fields go.
    testing::LocalHttpServer http{[this](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        std::string body;
        int code = 200;
        {
            // The body is recorded before the response is written, so a request whose reply has
            // reached the command is already in sent(). The lock ends before the socket is written
            // to.
            std::lock_guard lock(m);
            bodies.emplace_back(std::string(req.target()), req.body());
            // Matches both the own region's path, /cap/ProvisionVoiceAccountRequest, and the
            // neighbour's, /n/Provision.
            const bool provisioning = req.target().find("Provision") != std::string::npos;
            body = provisioning ? reply : std::string("<llsd><map><key>voice_credentials</key><map><key>channel_uri</key>"
                                                      "<string>sip:conf</string></map></map></llsd>");
            // The status applies to provisioning and signalling alike, so setting it to 500 makes
            // all of them fail at once.
            code = status;
        }
        testing::respond(s, testing::simple_response(code, body, "", "application/llsd+xml"));
    }};
    // Returns a copy, which stays unchanged while later requests are added.
    std::vector<std::pair<std::string, std::string>> sent() {
        std::lock_guard lock(m);
        return bodies;
    }
};

// Makes a callback command blocking: the callback fills the promise with its result, and the test
// waits on the future. The callback holds the promise by reference, so this function must not
// return before it has run.
CommandResult call(const std::string& name, Json args) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatch_command(name, std::move(args), [&p](const CommandResult& r) { p.set_value(r); }));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return f.get();
}

// Folds both outcomes into one JSON value, the error as a string, so that a table row can expect
// either a result object or an error text.
Json answer(const CommandResult& r) { return r.ok ? r.value : Json(r.error); }

TEST(VoiceCommands, ProvisionIceLogoutAndCalls) {
    VoiceServer server;
    const std::string provision = server.http.url("/cap/ProvisionVoiceAccountRequest");
    testing::LiveSession session({{"ProvisionVoiceAccountRequest", provision},
                                  {"VoiceSignalingRequest", server.http.url("/cap/VoiceSignalingRequest")},
                                  {"ChatSessionRequest", server.http.url("/cap/ChatSessionRequest")}});
    // Sets or clears the parcel under the state lock. An empty optional means that no parcel is
    // known yet, which differs from a known parcel with flags 0, where voice is forbidden.
    auto set_parcel = [&](std::optional<std::pair<std::int64_t, std::uint32_t>> p) {
        std::lock_guard lock(session.circuit->state_mutex);
        if (!p) {
            session.circuit->state->land.parcel.reset();
            return;
        }
        ParcelSnapshot snap;
        snap.local_id = p->first;
        snap.parcel_flags = p->second;
        session.circuit->state->land.parcel = snap;
    };
    {
        std::lock_guard lock(session.app->voice_neighbours_mutex);
        // This neighbour can provision but has no signalling address, which the row "neighbour
        // without signalling" depends on.
        session.app->voice_neighbours["10.0.0.7:13005"] = VoiceNeighbour{server.http.url("/n/Provision"), 1001, 1000, ""};
    }
    const std::string offer(kMaxSdpOffer, ' ');
    std::string big = offer;
    // One letter keeps the offer from being blank, so "big" is valid and exactly kMaxSdpOffer
    // long; one more space in a later row takes it over the limit.
    big[0] = 'v';
    // parcelLocalId is null unless the request named a parcel; with17 is the same answer for
    // parcel 17.
    const Json ok_answer{{"ok", true}, {"viewerSession", "vs-1"}, {"sdp", "v=0 answer"}, {"parcelLocalId", nullptr}};
    Json with17 = ok_answer;
    with17["parcelLocalId"] = 17;

    // The rows run in order and share the session, so a row without a setup sees the parcel left
    // by an earlier one: "null neighbour is the own region" is refused because parcel 17 still has
    // flags 0. Some rows fix the order of checks as well: an empty viewer session is skipped even
    // with 100 candidates, and nothing to trickle is skipped before the unknown neighbour is
    // looked up.
    const struct {
        const char* what;
        std::function<void()> setup;
        const char* command;
        Json args;
        Json expected;
    } rows[] = {
        {"no parcel yet", [&] { set_parcel(std::nullopt); }, "sl_voice_provision", {{"offer", "v=0"}}, ok_answer},
        {"parcel 17", [&] { set_parcel({{17, kParcelAllowVoice}}); }, "sl_voice_provision", {{"offer", "v=0"}}, with17},
        {"local id 0", [&] { set_parcel({{0, kParcelAllowVoice}}); }, "sl_voice_provision", {{"offer", "v=0"}}, ok_answer},
        {"estate channel", [&] { set_parcel({{17, kParcelAllowVoice | kParcelUseEstateVoice}}); }, "sl_voice_provision",
         {{"offer", "v=0"}}, ok_answer},
        {"voice forbidden", [&] { set_parcel({{17, 0}}); }, "sl_voice_provision", {{"offer", "v=0"}},
         "Voice is not allowed on this parcel"},
        {"neighbour ignores the parcel", nullptr, "sl_voice_provision", {{"offer", "v=0"}, {"neighbour", "10.0.0.7:13005"}},
         ok_answer},
        {"null neighbour is the own region", nullptr, "sl_voice_provision", {{"offer", "v=0"}, {"neighbour", nullptr}},
         "Voice is not allowed on this parcel"},
        {"empty neighbour", nullptr, "sl_voice_provision", {{"offer", "v=0"}, {"neighbour", ""}}, "Unknown voice neighbour"},
        {"blank offer", nullptr, "sl_voice_provision", {{"offer", " \n "}}, "Bad SDP offer"},
        {"offer at the limit", [&] { set_parcel(std::nullopt); }, "sl_voice_provision", {{"offer", big}}, ok_answer},
        {"offer over the limit", nullptr, "sl_voice_provision", {{"offer", big + " "}}, "Bad SDP offer"},
        {"nothing to trickle", nullptr, "sl_voice_ice",
         {{"viewerSession", "vs-1"}, {"candidates", Json::array()}, {"completed", false}, {"neighbour", "nobody"}},
         {{"ok", true}, {"skipped", true}}},
        {"no viewer session", nullptr, "sl_voice_ice",
         {{"viewerSession", ""}, {"candidates", Json(std::vector<Json>(100, Json::object()))}, {"completed", true}},
         {{"ok", true}, {"skipped", true}}},
        {"65 candidates", nullptr, "sl_voice_ice",
         {{"viewerSession", "vs-1"}, {"candidates", Json(std::vector<Json>(65, Json::object()))}, {"completed", false}},
         "Too many candidates"},
        {"64 candidates", nullptr, "sl_voice_ice",
         {{"viewerSession", "vs-1"}, {"candidates", Json(std::vector<Json>(64, Json::object()))}, {"completed", true}},
         {{"ok", true}}},
        {"neighbour without signalling", nullptr, "sl_voice_ice",
         {{"viewerSession", "vs-1"}, {"candidates", Json::array()}, {"completed", true}, {"neighbour", "10.0.0.7:13005"}},
         "The neighbour lacks that capability"},
        {"logout of an unknown neighbour", nullptr, "sl_voice_logout", {{"viewerSession", "vs-1"}, {"neighbour", "x"}},
         {{"ok", true}}},
        {"logout", nullptr, "sl_voice_logout", {{"viewerSession", "vs-1"}}, {{"ok", true}}},
        {"call request", nullptr, "sl_voice_call_request", {{"sessionId", " 0A1B2C3D-0000-4000-8000-00000000000F"}},
         {{"ok", true}, {"channelUri", "sip:conf"}, {"credentials", ""}}},
        {"call request nil", nullptr, "sl_voice_call_request", {{"sessionId", "00000000-0000-0000-0000-000000000000"}},
         "Not a chat session"},
        {"p2p bad peer", nullptr, "sl_voice_call_p2p",
         {{"sessionId", "0a1b2c3d-0000-4000-8000-00000000000f"}, {"peerId", "g"}}, "Not a resident conversation"},
        {"p2p", nullptr, "sl_voice_call_p2p",
         {{"sessionId", "0a1b2c3d-0000-4000-8000-00000000000f"}, {"peerId", "0a1b2c3d-0000-4000-8000-0000000000aa"}},
         {{"ok", true}}},
        {"call provision blank channel", nullptr, "sl_voice_call_provision",
         {{"offer", "v=0"}, {"channel", " "}, {"credentials", ""}}, "Bad call parameters"},
        {"call provision", nullptr, "sl_voice_call_provision", {{"offer", "v=0"}, {"channel", "sip:conf"}, {"credentials", ""}},
         {{"ok", true}, {"viewerSession", "vs-1"}, {"sdp", "v=0 answer"}}},
    };
    for (const auto& row : rows) {
        // A nullptr setup makes an empty std::function, which must not be called.
        if (row.setup) row.setup();
        EXPECT_EQ(answer(call(row.command, row.args)), row.expected) << row.what;
    }
    // What went out: the parcel id only for parcel 17; nothing for the refusals.
    const auto sent = server.sent();
    // Eleven of the rows reach the server. Refused and skipped ones send nothing, and neither does
    // the logout for an unknown neighbour, although it answers ok. Adding or moving a row shifts
    // the indexes below.
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[1].second, voice_provision_body("v=0", 17));
    // Parcel 17 was set here, but its estate voice flag makes the request leave the parcel out.
    EXPECT_EQ(sent[3].second, voice_provision_body("v=0", std::nullopt));
    EXPECT_EQ(sent[4].first, "/n/Provision");
    // An offer at the limit goes out whole, with its trailing spaces.
    EXPECT_EQ(sent[5].second, voice_provision_body(big, std::nullopt));
    EXPECT_EQ(sent[7].second, voice_logout_body("vs-1"));
    // The id was given in capitals with a leading space and is sent in its canonical form.
    EXPECT_EQ(sent[8].second, voice_call_request_body("0a1b2c3d-0000-4000-8000-00000000000f"));

    // Refused and failed replies.
    server.reply = "<llsd><map><key>jsep</key><map><key>type</key><string>Answer</string></map></map></llsd>";
    // The request itself succeeds, but "Answer" has the wrong case and the session is missing, so
    // the text speaks of a refusal and not of a failed request.
    EXPECT_EQ(answer(call("sl_voice_provision", {{"offer", "v=0"}})), "The sim refused the voice session");
    EXPECT_EQ(answer(call("sl_voice_call_provision", {{"offer", "v=0"}, {"channel", "c"}, {"credentials", "k"}})),
              "The sim refused the call");
    server.status = 500;
    // An HTTP error gives a different message from a refused answer, so the two cases can be told
    // apart.
    EXPECT_EQ(answer(call("sl_voice_provision", {{"offer", "v=0"}})), "The voice provisioning request failed");
    EXPECT_EQ(answer(call("sl_voice_ice", {{"viewerSession", "v"}, {"candidates", Json::array()}, {"completed", true}})),
              "The voice signalling request failed");
    // Logout reports ok even when the server answers 500, unlike the other commands here.
    EXPECT_EQ(answer(call("sl_voice_logout", {{"viewerSession", "vs-1"}})), (Json{{"ok", true}}));
    EXPECT_EQ(answer(call("sl_voice_call_p2p", {{"sessionId", "0a1b2c3d-0000-4000-8000-00000000000f"},
                                                {"peerId", "0a1b2c3d-0000-4000-8000-0000000000aa"}})),
              "The call could not be started");
    // Takes the neighbour stored at the start out of the app's table again.
    clear_voice_neighbours(*session.app);
}

TEST(VoiceCommands, RegionWithoutVoiceAndNoSession) {
    {
        // This session has no capabilities. The inner scope ends it before the last loop, which
        // needs there to be none.
        testing::LiveSession session;
        EXPECT_EQ(answer(call("sl_voice_provision", {{"offer", "v=0"}})), "This region has no voice");
        EXPECT_EQ(answer(call("sl_voice_call_request", {{"sessionId", "0a1b2c3d-0000-4000-8000-00000000000f"}})),
                  "Voice calls are unavailable in this region");
        EXPECT_EQ(answer(call("sl_voice_call_provision", {{"offer", "v=0"}, {"channel", "c"}, {"credentials", ""}})),
                  "This region has no voice");
        // With no voice there is nothing to leave, and logout still answers ok.
        EXPECT_EQ(answer(call("sl_voice_logout", {{"viewerSession", "v"}})), (Json{{"ok", true}}));
        // Until the region's grid place and the position are known, the answer is a plain ok false
        // without an error text.
        EXPECT_EQ(answer(call("sl_voice_position", Json::object())), (Json{{"ok", false}}));
        {
            std::lock_guard lock(session.circuit->state_mutex);
            // The answer is in metres across the grid: 2 * 256 + 128.5 = 640.5 and 3 * 256 + 64 =
            // 832. The height goes from 22 to 23, one metre above the position.
            session.circuit->state->region_grid = {2, 3};
            session.circuit->state->position = Vec3d{128.5, 64, 22};
        }
        EXPECT_EQ(answer(call("sl_voice_position", Json::object())),
                  (Json{{"ok", true}, {"position", {640.5, 832.0, 23.0}}, {"rotation", {0.0, 0.0, 0.0, 1.0}}}));
        {
            std::lock_guard lock(session.circuit->state_mutex);
            session.circuit->state->position = Vec3d{std::nan(""), 64, 22};
        }
        // Only the coordinate that is not a number becomes null; the other two are still given.
        EXPECT_EQ(answer(call("sl_voice_position", Json::object()))["position"], (Json{nullptr, 832.0, 23.0}));
        {
            std::lock_guard lock(session.app->grid_mutex);
            // The STUN list follows the grid name held by the app, and agni has three servers.
            session.app->grid = "agni";
        }
        EXPECT_EQ(answer(call("sl_voice_stun", Json::object()))["servers"].size(), 3u);
        EXPECT_EQ(answer(call("sl_voice_neighbours", Json::object())), (Json{{"ok", true}, {"neighbours", Json::array()}}));
    }
    for (const char* command : {"sl_voice_provision", "sl_voice_position", "sl_voice_call_p2p"}) {
        // One set of arguments serves the three commands. The ids "x" and "y" are not valid, yet
        // the answer is about the session, so that check comes before the one on the ids.
        const Json args{{"offer", "v=0"}, {"sessionId", "x"}, {"peerId", "y"}};
        EXPECT_EQ(answer(call(command, args)), "No active session") << command;
    }
}

TEST(VoiceNeighbours, ProvisioningTaskKeepsTheLatestAndTellsThePage) {
    VoiceServer voice;
    // Counts the fetches of the seed, to show that a repeated neighbour is asked again and not
    // served from the table.
    int seeds = 0;
    testing::LocalHttpServer seed([&](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        ++seeds;
        // The path /seed/novoice grants signalling but no provisioning; the other paths grant
        // both.
        const bool with_voice = req.target() != "/seed/novoice";
        // A grant counts only with a region capability in it (the event queue here).
        const std::string body = with_voice ? "<llsd><map><key>EventQueueGet</key><string>x</string><key>ProvisionVoiceAccountRequest</key><string>" +
                                                  voice.http.url("/n/Provision") +
                                                  "</string><key>VoiceSignalingRequest</key><string>" +
                                                  voice.http.url("/n/Signal") + "</string></map></llsd>"
                                            : "<llsd><map><key>EventQueueGet</key><string>x</string><key>VoiceSignalingRequest</key><string>x</string></map></llsd>";
        testing::respond(s, testing::simple_response(200, body, "", "application/llsd+xml"));
    });
    testing::LiveSession session;
    // Starts from an empty table, so the sizes checked below count only what this test adds.
    clear_voice_neighbours(*session.app);
    testing::EventLog events;
    // Runs one provisioning task for the given key, seed path and grid place; the calls follow one
    // another, so the order of the events is fixed.
    auto provision = [&](std::string key, std::string path, std::int64_t x, std::int64_t y) {
        testing::run(voice_provision_task(session.app, Effect::ProvisionVoice{key, seed.url(path), "127.0.0.1", x, y},
                                          session.circuit));
    };
    // The third call repeats the first key with y 999 in place of 1000 and has to replace its
    // entry. The second has a negative x, which must be kept as it is, and the fourth finds no
    // provisioning and must leave no entry.
    provision("10.0.0.7:1", "/seed/a", 1001, 1000);
    provision("10.0.0.8:1", "/seed/b", -1, 1000);
    provision("10.0.0.7:1", "/seed/a", 1001, 999);
    provision("10.0.0.9:1", "/seed/novoice", 5, 5);
    EXPECT_EQ(seeds, 4);
    std::lock_guard lock(session.app->voice_neighbours_mutex);
    // Four tasks leave two entries: the repeated key has one, and the neighbour without voice has
    // none.
    ASSERT_EQ(session.app->voice_neighbours.size(), 2u);
    EXPECT_EQ(session.app->voice_neighbours["10.0.0.7:1"].grid_y, 999);
    EXPECT_EQ(session.app->voice_neighbours["10.0.0.7:1"].signalling_url, voice.http.url("/n/Signal"));
    std::vector<Json> seen;
    for (const auto& [name, payload] : events.all())
        if (name == "voice-neighbours") seen.push_back(payload);
    // Each stored answer tells the page once, the replacement included, while the neighbour
    // without voice causes no event.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1]["neighbours"].size(), 2u);
    // An event carries the whole table as it was at that moment: the second one lists both
    // neighbours, the first still with y 1000.
    EXPECT_EQ(seen[1]["neighbours"][0], (Json{{"key", "10.0.0.7:1"}, {"gridX", 1001}, {"gridY", 1000}}));
    EXPECT_EQ(seen[1]["neighbours"][1]["gridX"], -1);
}

// A neighbour whose answer comes after the resident changed region is not the new region's
// neighbour: it is dropped, not stored into the emptied table or told to the page.
TEST(VoiceNeighbours, AnAnswerAfterARegionChangeIsDropped) {
    VoiceServer voice;
    // Fulfilled when the seed request has arrived, which proves that the task is under way before
    // the table is cleared.
    std::promise<void> asked;
    std::atomic<bool> signalled{false};
    // Shared so that more than one connection can wait on it; after the release later waits return
    // at once.
    std::shared_future<void> go_on;
    std::promise<void> release;
    go_on = release.get_future().share();
    testing::LocalHttpServer seed([&](const testing::Request&, boost::asio::ip::tcp::socket& s) {
        // A promise can be set only once and throws the second time, so only the first request may
        // do it.
        if (!signalled.exchange(true)) asked.set_value();
        // Holds the reply back until the test has cleared the table, which makes the order certain
        // without a sleep.
        go_on.wait();
        testing::respond(s, testing::simple_response(200, "<llsd><map><key>EventQueueGet</key><string>x</string><key>ProvisionVoiceAccountRequest</key><string>" +
                                                              voice.http.url("/n/Provision") + "</string></map></llsd>",
                                                     "", "application/llsd+xml"));
    });
    testing::LiveSession session;
    testing::EventLog events;
    namespace asio = boost::asio;
    // The task runs on the runtime and not on this thread, which has to stay free to clear the
    // table while the reply is held.
    auto task = asio::co_spawn(runtime(),
                               voice_provision_task(session.app, Effect::ProvisionVoice{"10.0.0.7:1", seed.url("/seed"), "127.0.0.1", 1001, 1000},
                                                    session.circuit),
                               asio::use_future);
    // The order of the next four steps is the test: the request is in, the table is cleared, the
    // reply is released, the task ends. Releasing earlier could let the answer be stored before
    // the clearing and then simply wiped.
    asked.get_future().wait();
    clear_voice_neighbours(*session.app);  // the region changed while the seed was being fetched
    release.set_value();
    // Waits for the task to end and rethrows an exception from it, so the checks below see its
    // final effect.
    task.get();
    {
        std::lock_guard lock(session.app->voice_neighbours_mutex);
        EXPECT_TRUE(session.app->voice_neighbours.empty());
    }
    // An empty table alone would not show that the page was left alone, so the events are checked
    // too.
    for (const auto& [name, payload] : events.all()) EXPECT_NE(name, "voice-neighbours");
}

}  // namespace
}  // namespace zoph
