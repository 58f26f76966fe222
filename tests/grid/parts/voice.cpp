// The voice part of the test grid: the region's ProvisionVoiceAccountRequest and
// VoiceSignalingRequest capabilities in front of the grid's voice server (parts/voice_server.cpp),
// the channels of voice calls, and control lines for voice: a neighbour simulator west of the
// region with voice of its own, the parcel's voice flags, withdrawing the voice capabilities.
//
// "local" sessions join the region's channel, or the channel of the parcel whose local id they
// name; "multiagent" sessions join a call's channel with the credentials the chat session handed
// out. Everything else a real voice server decides is kept plain: a refused provisioning answers
// a map with an `error` text and no `jsep`.
#include "parts/voice.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "codec/llsd.hpp"
#include "parts/fields.hpp"
#include "parts/parts.hpp"
#include "parts/voice_server.hpp"

namespace zoph::grid {

namespace {

constexpr const char* kProvisionCap = "ProvisionVoiceAccountRequest";
constexpr const char* kSignalingCap = "VoiceSignalingRequest";
constexpr std::size_t kMaxCalls = 1024;
constexpr std::uint16_t kWestPort = 9;  // the neighbour's circuit is never opened
constexpr const char* kWestRegion = "west";

std::atomic<bool>& withdrawn() {
    static std::atomic<bool> flag{false};
    return flag;
}

struct CallChannels {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>> by_session;  // session -> (uri, credentials)
};

CallChannels& calls() {
    static CallChannels* c = new CallChannels();
    return *c;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string credentials_text() {
    static std::mutex m;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(m);
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return buf;
}

std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
    return obj[key].get<std::string>();
}

std::string llsd(const Json& value) { return json_to_llsd_xml(value); }

std::string refuse(int status, const std::string& why) { return http_response(status, llsd(Json{{"error", why}})); }

std::string header(const CapRequest& req, const std::string& name) {
    for (const auto& [k, v] : req.headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

// The resident a request comes from: the agent whose seed listed the capability, or the one
// whose session the request's session header names.
std::string requester(CapsService& caps, const CapRequest& req) {
    if (!req.agent_id.empty()) return lower(req.agent_id);
    const std::string session = lower(header(req, "X-SecondLife-Session-ID"));
    std::string agent;
    if (Simulator* sim = caps.simulator(); sim && !session.empty())
        sim->with_agent("", [&](SimTurn& turn) {
            for (auto& [ep, a] : turn.agents())
                if (!a->logged_out && lower(a->session_id) == session) agent = lower(a->agent_id);
        });
    return agent;
}

// A voice request's body, or the answer that refuses it.
bool read_voice_body(const CapRequest& req, Json& body, std::string& refusal) {
    if (withdrawn()) {
        refusal = http_response(404, "");
        return false;
    }
    if (req.method != "POST") {
        refusal = refuse(405, "POST only");
        return false;
    }
    auto decoded = decode_response_body(req.body, "application/llsd+xml");
    if (!decoded.ok || !decoded.value.is_object()) {
        refusal = refuse(400, "Malformed request");
        return false;
    }
    body = std::move(decoded.value);
    if (text_of(body, "voice_server_type") != "webrtc") {
        refusal = refuse(400, "Unsupported voice server type");
        return false;
    }
    return true;
}

bool call_credentials_match(const std::string& channel, const std::string& credentials) {
    std::lock_guard lock(calls().mutex);
    for (const auto& [session, entry] : calls().by_session)
        if (entry.first == channel) return entry.second == credentials;
    return false;
}

std::string provision(CapsService& caps, const CapRequest& req, const std::string& region) {
    Json body;
    std::string refusal;
    if (!read_voice_body(req, body, refusal)) return refusal;
    const std::string agent = requester(caps, req);
    if (agent.empty()) return refuse(401, "Unknown resident");
    VoiceServer& server = VoiceServer::instance();
    if (body.contains("logout") && body["logout"].is_boolean() && body["logout"].get<bool>()) {
        server.logout(text_of(body, "viewer_session"));
        return http_response(200, llsd(Json::object()));
    }
    const Json jsep = body.contains("jsep") ? body["jsep"] : Json();
    if (text_of(jsep, "type") != "offer" || text_of(jsep, "sdp").empty()) return refuse(400, "Missing offer");
    VoiceProvision request{agent, {}, text_of(jsep, "sdp")};
    const std::string type = text_of(body, "channel_type");
    if (type == "local") {
        request.channel = "local:" + region;
        if (body.contains("parcel_local_id") && body["parcel_local_id"].is_number_integer() &&
            body["parcel_local_id"].get<std::int64_t>() > 0)
            request.channel += ":parcel:" + std::to_string(body["parcel_local_id"].get<std::int64_t>());
    } else if (type == "multiagent") {
        request.channel = text_of(body, "channel");
        if (!call_credentials_match(request.channel, text_of(body, "credentials")))
            return http_response(200, llsd(Json{{"error", "Unknown channel or bad credentials"}}));
    } else {
        return refuse(400, "Unknown channel type");
    }
    const VoiceAnswer answer = server.provision(request);
    if (!answer.ok) return http_response(200, llsd(Json{{"error", answer.error}}));
    return http_response(200, llsd(Json{{"jsep", {{"type", "answer"}, {"sdp", answer.sdp}}},
                                        {"viewer_session", answer.viewer_session}}));
}

std::string region_of(CapsService& caps) {
    Simulator* sim = caps.simulator();
    return sim ? sim->options().region_id : std::string("region");
}

std::string on_provision(CapsService& caps, const CapRequest& req) { return provision(caps, req, region_of(caps)); }

std::string on_west_provision(CapsService& caps, const CapRequest& req) { return provision(caps, req, kWestRegion); }

std::string on_signal(CapsService&, const CapRequest& req) {
    Json body;
    std::string refusal;
    if (!read_voice_body(req, body, refusal)) return refusal;
    std::vector<VoiceCandidate> candidates;
    if (body.contains("candidates") && body["candidates"].is_array()) {
        if (body["candidates"].size() > VoiceServer::kMaxCandidates) return refuse(400, "Too many candidates");
        for (const Json& c : body["candidates"]) {
            VoiceCandidate one{text_of(c, "sdpMid"), 0, text_of(c, "candidate")};
            if (c.is_object() && c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_integer())
                one.mline = c["sdpMLineIndex"].get<std::int64_t>();
            candidates.push_back(std::move(one));
        }
    }
    const Json marker = body.contains("candidate") ? body["candidate"] : Json();
    const bool completed = marker.is_object() && marker.contains("completed") && marker["completed"].is_boolean() &&
                           marker["completed"].get<bool>();
    if (!VoiceServer::instance().signal(text_of(body, "viewer_session"), candidates, completed))
        return refuse(404, "No such voice session");
    return http_response(200, llsd(Json::object()));
}

// "/cap/a/<key>": capabilities under a key of that agent, so the grid knows who asks. One key per
// agent and service serves every neighbour seed it fetches.
std::string agent_prefix(CapsService& caps, const std::string& agent_id) {
    static std::mutex m;
    static auto* prefixes = new std::map<std::pair<std::string, std::string>, std::string>();
    std::lock_guard lock(m);
    auto& prefix = (*prefixes)[{caps.url(""), agent_id}];
    if (prefix.empty()) {
        const std::string seed = caps.seed_url_for(agent_id);
        prefix = "/cap/a/" + seed.substr(seed.rfind('/') + 1);
    }
    return prefix;
}

// The seed of the neighbour west: its two voice capabilities, beside the region capabilities every
// region's seed lists (its display names here, served by this service's route).
std::string on_west_seed(CapsService& caps, const CapRequest& req) {
    if (req.agent_id.empty() || withdrawn()) return http_response(404, "");
    const std::string prefix = agent_prefix(caps, req.agent_id);
    return http_response(200, llsd(Json{{"GetDisplayNames", caps.url(prefix + "/cap/names")},
                                        {kProvisionCap, caps.url(prefix + "/cap/voice/west/provision")},
                                        {kSignalingCap, caps.url(prefix + "/cap/voice/west/signal")}}));
}

// The residents logged in to the region: (agent id, session id).
std::vector<std::pair<std::string, std::string>> residents_of(CapsService& caps) {
    std::vector<std::pair<std::string, std::string>> out;
    if (Simulator* sim = caps.simulator())
        sim->with_agent("", [&](SimTurn& turn) {
            for (auto& [ep, a] : turn.agents())
                if (!a->logged_out && !a->agent_id.empty() && !a->session_id.empty()) out.emplace_back(a->agent_id, a->session_id);
        });
    return out;
}

Json bytes(std::initializer_list<std::uint8_t> list) { return Json::binary(std::vector<std::uint8_t>(list)); }

// "voice neighbour west": the region announces a neighbour simulator on the square west of it,
// whose seed lists both voice capabilities.
bool neighbour_west(CapsService& caps) {
    Simulator* sim = caps.simulator();
    if (!sim) return false;
    const std::uint32_t x = (sim->options().grid_x - 1) * 256, y = sim->options().grid_y * 256;
    const Json handle = bytes({static_cast<std::uint8_t>(x >> 24), static_cast<std::uint8_t>(x >> 16),
                               static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
                               static_cast<std::uint8_t>(y >> 24), static_cast<std::uint8_t>(y >> 16),
                               static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y)});
    const std::string address = "127.0.0.1:" + std::to_string(kWestPort);
    for (const auto& [agent, session] : residents_of(caps)) {
        caps.push_event_for(session, "EnableSimulator",
                            Json{{"SimulatorInfo", Json::array({{{"Handle", handle},
                                                                 {"IP", bytes({127, 0, 0, 1})},
                                                                 {"Port", kWestPort}}})}});
        caps.push_event_for(session, "EstablishAgentCommunication",
                            Json{{"agent-id", agent},
                                 {"sim-ip-and-port", address},
                                 {"seed-capability", caps.url(agent_prefix(caps, agent) + "/cap/voice/west/seed")}});
    }
    return true;
}

// "voice parcel <local-id> allow|deny|estate": the parcel under every resident, covering the whole
// region, with voice allowed on its own channel, not allowed, or allowed on the estate's channel.
bool parcel_voice(CapsService& caps, std::int64_t local_id, const std::string& mode) {
    std::uint32_t flags = 0;
    if (mode == "allow") flags = 0x20000000;
    else if (mode == "estate") flags = 0x60000000;
    else if (mode != "deny") return false;
    const Json parcel{{"RequestResult", 0},
                      {"SequenceID", 0},
                      {"LocalID", local_id},
                      {"OwnerID", kNil},
                      {"IsGroupOwned", false},
                      {"AABBMin", Json::array({0.0, 0.0, 0.0})},
                      {"AABBMax", Json::array({256.0, 256.0, 0.0})},
                      {"Area", 65536},
                      {"MaxPrims", 15000},
                      {"ParcelFlags", bytes({static_cast<std::uint8_t>(flags >> 24), static_cast<std::uint8_t>(flags >> 16),
                                             static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)})},
                      {"Name", "Voice Parcel " + std::to_string(local_id)},
                      {"Desc", ""},
                      {"MusicURL", ""},
                      {"MediaURL", ""},
                      {"GroupID", kNil},
                      {"SnapshotID", kNil},
                      {"AuthBuyerID", kNil},
                      {"UserLocation", Json::array({0.0, 0.0, 0.0})},
                      {"UserLookAt", Json::array({0.0, 0.0, 0.0})}};
    for (const auto& [agent, session] : residents_of(caps))
        caps.push_event_for(session, "ParcelProperties",
                            Json{{"ParcelData", Json::array({parcel})},
                                 {"AgeVerificationBlock", Json::array({{{"RegionDenyAgeUnverified", false}}})}});
    return true;
}

// "voice neighbour west", "voice parcel <local-id> allow|deny|estate", "voice caps withdraw|restore",
// "voice sessions" (one line "voice-sessions <json>" on standard output), "voice reset".
bool voice_control(CapsService& caps, const std::string& line) {
    std::istringstream in(line);
    std::string word, verb, arg;
    in >> word >> verb >> arg;
    if (verb == "neighbour" && arg == "west") return neighbour_west(caps);
    if (verb == "parcel") {
        std::string mode;
        in >> mode;
        char* end = nullptr;
        const long long id = std::strtoll(arg.c_str(), &end, 10);
        if (arg.empty() || *end) return false;
        return parcel_voice(caps, id, mode);
    }
    if (verb == "caps" && (arg == "withdraw" || arg == "restore")) {
        withdrawn() = arg == "withdraw";
        caps.withhold(kProvisionCap, withdrawn());
        caps.withhold(kSignalingCap, withdrawn());
        return true;
    }
    if (verb == "sessions") {
        std::printf("voice-sessions %s\n", VoiceServer::instance().describe().dump().c_str());
        std::fflush(stdout);
        return true;
    }
    if (verb == "reset") {
        VoiceServer::instance().reset();
        withdrawn() = false;
        caps.withhold(kProvisionCap, false);
        caps.withhold(kSignalingCap, false);
        return true;
    }
    return false;
}

constexpr CapRoute kCaps[] = {
    {kProvisionCap, "/cap/voice/provision", on_provision},
    {kSignalingCap, "/cap/voice/signal", on_signal},
    {"", "/cap/voice/west/seed", on_west_seed},
    {"", "/cap/voice/west/provision", on_west_provision},
    {"", "/cap/voice/west/signal", on_signal},
};

constexpr CapsControl kCapsControls[] = {
    {"voice", voice_control,
     "voice neighbour west | parcel LOCALID allow|deny|estate | caps withdraw|restore\n"
     "voice sessions (prints them) | voice reset"},
};

}  // namespace

Json voice_call_channel(const std::string& session_id) {
    const std::string id = lower(session_id);
    std::lock_guard lock(calls().mutex);
    auto it = calls().by_session.find(id);
    if (it == calls().by_session.end()) {
        if (calls().by_session.size() >= kMaxCalls) calls().by_session.erase(calls().by_session.begin());
        it = calls().by_session.emplace(id, std::make_pair("sip:conf-" + id + "@voice.testgrid.invalid", credentials_text())).first;
    }
    return Json{{"channel_uri", it->second.first}, {"channel_credentials", it->second.second}};
}

GridPart voice_part() { return {{}, kCaps, {}, kCapsControls}; }

}  // namespace zoph::grid
