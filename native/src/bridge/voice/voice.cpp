/*
 * Builds the LLSD XML request bodies for WebRTC voice, screens the answers and ICE candidates that
 * come back, and keeps the table of neighbouring regions' voice capabilities. voice_provision_task
 * fetches a neighbour's capabilities and stores their URLs in the AppState table; voice_cap_url
 * later reads them from there, or asks the circuit when no neighbour is named. The table and its
 * generation counter share voice_neighbours_mutex, and clear_voice_neighbours changes both
 * together, so that a fetch begun before the clearing cannot add its result afterwards. The body
 * builders and filters work only on their arguments and touch no shared state.
 */
#include "bridge/voice/voice.hpp"

#include <boost/asio/ip/address.hpp>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/guard.hpp"
#include "bridge/session/seed_caps.hpp"
#include "bridge/session/state.hpp"
#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace {

// Opens the outer map that kTail closes. A body that uses both must put complete key and value
// pairs between them, or the XML does not nest.
constexpr std::string_view kHead = "<?xml version=\"1.0\"?><llsd><map>";
constexpr std::string_view kTail = "<key>voice_server_type</key><string>webrtc</string></map></llsd>";

std::string key(std::string_view name) { return "<key>" + std::string(name) + "</key>"; }
// Escapes its text, so offers, candidates and session names can hold "<" or "&" without breaking
// the XML. key() does not escape and is given fixed names here.
std::string string_value(std::string_view text) { return "<string>" + llsd_escape(text) + "</string>"; }
std::string jsep_offer(std::string_view offer) {
    return key("jsep") + "<map>" + key("type") + "<string>offer</string>" + key("sdp") + string_value(offer) + "</map>";
}

// Accepts lower-case digits only; canonical_voice_id lowers its text before asking.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Without a neighbour the URL comes from the circuit itself. With one, the name
// "VoiceSignalingRequest" picks the signalling URL and any other name gets the provisioning URL,
// so callers must pass one of the two voice capabilities.
Outcome<std::string> voice_cap_url(AppState& app, const Circuit& circuit, const std::string& cap_name,
                                   const std::optional<std::string>& neighbour) {
    using R = Outcome<std::string>;
    if (!neighbour) {
        auto url = circuit.cap_url(cap_name);
        return url ? R::ok(*url) : R::fail("This region has no voice");
    }
    std::lock_guard lock(app.voice_neighbours_mutex);
    auto it = app.voice_neighbours.find(*neighbour);
    if (it == app.voice_neighbours.end()) return R::fail("Unknown voice neighbour");
    // A reference into the shared table: the result has to be built from it before the lock is
    // released.
    const std::string& url = cap_name == "VoiceSignalingRequest" ? it->second.signalling_url : it->second.provisioning_url;
    // Reached for a neighbour whose seed reply had no signalling capability, since
    // voice_provision_task stores that as an empty URL.
    if (url.empty()) return R::fail("The neighbour lacks that capability");
    return R::ok(url);
}

// Copies both values under one hold of state_mutex, so the id and the flags belong to the same
// parcel. Gives none until the circuit has a state with a parcel in it.
std::optional<ParcelVoiceFlags> parcel_voice_flags(const Circuit& circuit) {
    std::lock_guard lock(circuit.state_mutex);
    if (!circuit.state || !circuit.state->land.parcel) return std::nullopt;
    return ParcelVoiceFlags{circuit.state->land.parcel->local_id, circuit.state->land.parcel->parcel_flags};
}

Json voice_neighbours_json(const std::map<std::string, VoiceNeighbour>& neighbours) {
    Json list = Json::array();
    for (const auto& [k, n] : neighbours) list.push_back({{"key", k}, {"gridX", n.grid_x}, {"gridY", n.grid_y}});
    return list;
}

// The body for region voice, channel type "local". Without a parcel id the key is left out
// altogether rather than sent as 0.
std::string voice_provision_body(std::string_view offer, std::optional<std::int64_t> parcel_local_id) {
    std::string body(kHead);
    body += jsep_offer(offer);
    if (parcel_local_id) body += key("parcel_local_id") + "<integer>" + std::to_string(*parcel_local_id) + "</integer>";
    body += key("channel_type") + "<string>local</string>";
    body += kTail;
    return body;
}

// Never fails: a member that is missing or of the wrong kind becomes an empty string or index 0,
// and the map always carries all three keys.
std::string ice_candidate_llsd(const Json& candidate) {
    std::string mid, line;
    std::int64_t index = 0;
    if (candidate.is_object()) {
        if (auto it = candidate.find("sdpMid"); it != candidate.end() && it->is_string()) mid = it->get<std::string>();
        if (auto it = candidate.find("sdpMLineIndex"); it != candidate.end()) {
            // The unsigned case must come first, because is_number_integer is also true for
            // unsigned values. One above INT64_MAX does not fit the signed index and leaves it at
            // 0.
            if (it->is_number_unsigned()) {
                if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) index = static_cast<std::int64_t>(it->get<std::uint64_t>());
            } else if (it->is_number_integer()) {
                index = it->get<std::int64_t>();
            }
        }
        if (auto it = candidate.find("candidate"); it != candidate.end() && it->is_string()) line = it->get<std::string>();
    }
    return "<map>" + key("sdpMid") + string_value(mid) + key("sdpMLineIndex") + "<integer>" + std::to_string(index) +
           "</integer>" + key("candidate") + string_value(line) + "</map>";
}

// Candidates and the end mark are independent: one body may carry the "candidates" array, the
// single "candidate" map that says completed, both or neither. An empty list writes no array at
// all.
std::string ice_signaling_body(std::string_view viewer_session, const std::vector<Json>& candidates, bool completed) {
    std::string body(kHead);
    if (!candidates.empty()) {
        body += key("candidates") + "<array>";
        for (const Json& c : candidates) body += ice_candidate_llsd(c);
        body += "</array>";
    }
    if (completed) body += key("candidate") + "<map>" + key("completed") + "<boolean>1</boolean></map>";
    body += key("viewer_session") + string_value(viewer_session);
    body += kTail;
    return body;
}

std::string voice_logout_body(std::string_view viewer_session) {
    return std::string(kHead) + key("logout") + "<boolean>1</boolean>" + key("viewer_session") +
           string_value(viewer_session) + std::string(kTail);
}

// Canonical ids hold nothing LLSD would escape, so these two bodies carry them as they are.
std::string voice_call_request_body(std::string_view session_id) {
    // kTail is not used here because the server type belongs inside alt_params. The first closing
    // map tag ends alt_params, the second the body.
    return std::string(kHead) + key("method") + "<string>call</string>" + key("session-id") + "<uuid>" +
           std::string(session_id) + "</uuid>" + key("alt_params") + "<map>" + key("preferred_voice_server_type") +
           "<string>webrtc</string></map></map></llsd>";
}

std::string voice_p2p_body(std::string_view session_id, std::string_view peer_id) {
    return std::string(kHead) + key("method") + "<string>start p2p voice</string>" + key("session-id") + "<uuid>" +
           std::string(session_id) + "</uuid>" + key("params") + "<uuid>" + std::string(peer_id) + "</uuid>" +
           key("alt_params") + "<map>" + key("voice_server_type") + "<string>webrtc</string></map></map></llsd>";
}

// Uses the same offer block as voice_provision_body, but names a channel and its credentials and
// has the type "multiagent". Both texts are escaped, so they may hold any characters XML reserves.
std::string voice_call_provision_body(std::string_view offer, std::string_view credentials, std::string_view channel) {
    return std::string(kHead) + jsep_offer(offer) + key("credentials") + string_value(credentials) + key("channel") +
           string_value(channel) + key("channel_type") + "<string>multiagent</string>" + std::string(kTail);
}

// Gives the viewer session first and the SDP second, and only when the reply is complete: jsep of
// type "answer", an SDP that is neither empty nor longer than kMaxSdpAnswer, and a session that is
// not empty. The checks look through get_ref, so an oversized SDP is turned down before it is
// copied.
std::optional<std::pair<std::string, std::string>> accepted_voice_answer(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto jsep = reply.find("jsep");
    if (jsep == reply.end() || !jsep->is_object()) return std::nullopt;
    auto type = jsep->find("type");
    if (type == jsep->end() || !type->is_string() || type->get_ref<const std::string&>() != "answer") return std::nullopt;
    auto sdp = jsep->find("sdp");
    if (sdp == jsep->end() || !sdp->is_string() || sdp->get_ref<const std::string&>().empty() ||
        sdp->get_ref<const std::string&>().size() > kMaxSdpAnswer)
        return std::nullopt;
    auto session = reply.find("viewer_session");
    if (session == reply.end() || !session->is_string() || session->get_ref<const std::string&>().empty())
        return std::nullopt;
    return std::make_pair(session->get<std::string>(), sdp->get<std::string>());
}

bool voice_candidate_allowed(std::string_view candidate, bool allow_private_hosts) {
    if (allow_private_hosts) return true;
    if (candidate.starts_with("a=")) candidate.remove_prefix(2);
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
    std::vector<std::string_view> fields;
    while (!candidate.empty() && fields.size() < 5) {
        const auto start = candidate.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        candidate.remove_prefix(start);
        // find_first_of gives npos when the last field runs to the end of the text; the minimum
        // turns that into the remaining length.
        const auto end = std::min(candidate.find_first_of(" \t"), candidate.size());
        fields.push_back(candidate.substr(0, end));
        candidate.remove_prefix(end);
    }
    if (fields.size() < 5) return false;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(fields[4]), ec);
    return !ec && !is_private_address(address);
}

// Copies the SDP line by line, leaving out the refused "a=candidate:" lines. Other lines pass
// unchanged, and `dropped`, which may be null, receives the number left out.
std::string without_refused_candidates(std::string_view sdp, bool allow_private_hosts, std::size_t* dropped) {
    std::string out;
    out.reserve(sdp.size());
    std::size_t count = 0;
    while (!sdp.empty()) {
        const auto newline = sdp.find('\n');
        // Takes the newline along with the line, so kept lines retain their original endings and
        // each pass shortens the text. A last line without a newline is taken whole.
        const auto line = sdp.substr(0, newline == std::string_view::npos ? sdp.size() : newline + 1);
        sdp.remove_prefix(line.size());
        if (line.starts_with("a=candidate:") && !voice_candidate_allowed(line, allow_private_hosts)) {
            ++count;
            continue;
        }
        out += line;
    }
    if (dropped) *dropped = count;
    return out;
}

// Trims and lowers the text, then demands 36 characters with dashes at 8, 13, 18 and 23. The nil
// id gives none, as does any malformed one. The result holds only lower-case hex digits and
// dashes, so it can go into XML without escaping.
std::optional<std::string> canonical_voice_id(std::string_view text) {
    const std::string id = ascii_lower(codec_text::trim_unicode(text));
    if (id.size() != 36) return std::nullopt;
    bool nil = true;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex(id[i])) return std::nullopt;
        if (!dash && id[i] != '0') nil = false;
    }
    if (nil) return std::nullopt;
    return id;
}

// The count also decides whether the grid is known: " Aditi " is trimmed and lowered to "aditi"
// and gives stun1 and stun2, while an unlisted grid gives an empty list.
std::vector<std::string> voice_stun_servers(std::string_view grid) {
    const std::string name = ascii_lower(codec_text::trim_unicode(grid));
    const int count = name == "agni" ? 3 : name == "aditi" ? 2 : 0;
    std::vector<std::string> servers;
    for (int n = 1; n <= count; ++n)
        servers.push_back("stun:stun" + std::to_string(n) + "." + name + "." + ZOPH_VOICE_DOMAIN + ":3478");
    return servers;
}

// The arguments are taken by value so that the coroutine frame keeps them, and the app and
// circuit, alive across the wait for the capabilities.
boost::asio::awaitable<void> voice_provision_task(std::shared_ptr<AppState> app, Effect::ProvisionVoice v,
                                                  std::shared_ptr<Circuit> circuit) {
    if (!app || !circuit) co_return;
    auto ids = circuit->session_ids();
    if (!ids) co_return;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(app->voice_neighbours_mutex);
        // Noted before the wait and compared after it. The mutex is released in between, so it is
        // not held while the coroutine is suspended.
        generation = app->voice_neighbours_generation;
    }
    auto caps = co_await fetch_seed_caps(app->user_agent, v.seed_capability, v.sim_ip, ids->second);
    if (!caps) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "voice: neighbour " + v.neighbour_key + " cap fetch failed");
        co_return;
    }
    auto provisioning = caps->find("ProvisionVoiceAccountRequest");
    if (provisioning == caps->end() || provisioning->second.empty()) {
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "voice: neighbour " + v.neighbour_key + " has no voice capability");
        co_return;
    }
    auto signalling = caps->find("VoiceSignalingRequest");
    Json list;
    {
        std::lock_guard lock(app->voice_neighbours_mutex);
        // The resident has changed region since the task began: these are not its neighbours.
        if (app->voice_neighbours_generation != generation) {
            if (diaglog_enabled())
                diaglog_write(kCoreLogTag, "voice: neighbour " + v.neighbour_key + " answered after a region change; dropped");
            co_return;
        }
        auto& map = app->voice_neighbours;
        // A region has at most eight neighbours; more keys than the bound are not kept.
        if (map.count(v.neighbour_key) || map.size() < kMaxVoiceNeighbours) {
            map[v.neighbour_key] = VoiceNeighbour{provisioning->second, v.grid_x, v.grid_y,
                                                  signalling == caps->end() ? std::string() : signalling->second};
        }
        list = voice_neighbours_json(map);
    }
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "voice: neighbour " + v.neighbour_key + " at (" + std::to_string(v.grid_x) + "," +
                                       std::to_string(v.grid_y) + ") voice-ready");
    // Sends the whole table, not just the new entry. The list was built under the lock but is
    // emitted after its release.
    emit_if_live(circuit.get(), "voice-neighbours", Json{{"neighbours", std::move(list)}});
}

void clear_voice_neighbours(AppState& app) {
    std::lock_guard lock(app.voice_neighbours_mutex);
    app.voice_neighbours.clear();
    // Raised under the same lock as the clearing, so a waiting task that takes the lock later
    // finds a different generation and drops its result.
    ++app.voice_neighbours_generation;
}

}  // namespace zoph
