#pragma once
// Voice signalling: the capability requests that trade the page's WebRTC offer for the voice
// server's answer, trickle its ICE candidates, end voice sessions and open voice in chat
// sessions; the voice capabilities of neighbouring regions; the facts the page's voice engine
// reads (STUN servers, neighbours, the agent's position). The core never touches media.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/effect.hpp"
#include "bridge/voice/voice_state.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;
class Circuit;

// Parcel flag bits that voice reads.
inline constexpr std::uint32_t kParcelAllowVoice = 0x20000000;
inline constexpr std::uint32_t kParcelUseEstateVoice = 0x40000000;
// The largest SDP offer taken from the page, in bytes.
inline constexpr std::size_t kMaxSdpOffer = 131072;
// The largest SDP answer taken from a voice server, in bytes.
inline constexpr std::size_t kMaxSdpAnswer = kMaxSdpOffer;
// The most ICE candidates relayed in one request.
inline constexpr std::size_t kMaxIceCandidates = 64;
// The most neighbouring regions whose voice endpoints are kept.
inline constexpr std::size_t kMaxVoiceNeighbours = 16;

// The URL of a voice capability: the live circuit's own, or that of a neighbour by its key.
// Errors: "This region has no voice", "Unknown voice neighbour", "The neighbour lacks that capability".
Outcome<std::string> voice_cap_url(AppState& app, const Circuit& circuit, const std::string& cap_name,
                                   const std::optional<std::string>& neighbour);

struct ParcelVoiceFlags {
    std::int64_t local_id = 0;
    std::uint32_t flags = 0;
};
// The current parcel's local id and flags; none before the circuit knows its parcel.
std::optional<ParcelVoiceFlags> parcel_voice_flags(const Circuit& circuit);

// {key, gridX, gridY} per neighbour, in the map's order.
Json voice_neighbours_json(const std::map<std::string, VoiceNeighbour>& neighbours);

// Request bodies, as exact LLSD XML text.
std::string voice_provision_body(std::string_view offer, std::optional<std::int64_t> parcel_local_id);
std::string ice_candidate_llsd(const Json& candidate);
std::string ice_signaling_body(std::string_view viewer_session, const std::vector<Json>& candidates, bool completed);
std::string voice_logout_body(std::string_view viewer_session);
std::string voice_call_request_body(std::string_view session_id);
std::string voice_p2p_body(std::string_view session_id, std::string_view peer_id);
std::string voice_call_provision_body(std::string_view offer, std::string_view credentials, std::string_view channel);

// An accepted provisioning reply: a map whose jsep is {type: "answer", sdp: non-empty text of at
// most kMaxSdpAnswer bytes} and whose viewer_session is non-empty text. Answers {viewer session, sdp}.
std::optional<std::pair<std::string, std::string>> accepted_voice_answer(const Json& reply);

// Whether a voice server's ICE candidate ("candidate:..." with or without "a=") may be tried.
// Unless private hosts are allowed, only an IP literal outside the private, loopback and
// link-local ranges passes: a name (an mDNS ".local" one included) could stand for any of them.
bool voice_candidate_allowed(std::string_view candidate, bool allow_private_hosts);
// The SDP without the candidate lines voice_candidate_allowed refuses; `dropped` counts them.
std::string without_refused_candidates(std::string_view sdp, bool allow_private_hosts, std::size_t* dropped = nullptr);

// A chat-session or resident id read as canonical: trimmed, ASCII lower-cased, 36 characters in
// the 8-4-4-4-12 form, not the nil id.
std::optional<std::string> canonical_voice_id(std::string_view text);

// The STUN servers of a grid by its name ("agni": three, "aditi": two, any other: none).
std::vector<std::string> voice_stun_servers(std::string_view grid);

// Fetches a neighbour region's capabilities through its seed capability, keeps its two voice
// URLs and grid position, and tells the page the whole list ("voice-neighbours").
boost::asio::awaitable<void> voice_provision_task(std::shared_ptr<AppState> app, Effect::ProvisionVoice v,
                                                  std::shared_ptr<Circuit> circuit);
// Empties the application's map of voice neighbours (a region change).
void clear_voice_neighbours(AppState& app);

}  // namespace zoph
