// Commands of voice chat. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/voice.hpp"

#include "bridge/circuit/agent_update.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/http/llsd_post.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "bridge/voice/voice.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"
#include "options.hpp"

namespace zoph::commands {

namespace {

// True for empty text and for text that trims to nothing, so an offer of spaces counts as missing.
bool blank(std::string_view text) { return codec_text::trim_unicode(text).empty(); }

// The voice server's answer without candidates at addresses of this machine or its networks
// (unless private hosts are allowed): the page's media layer would send them connectivity checks.
std::string answer_for_page(const std::string& sdp) {
    std::size_t dropped = 0;
    std::string kept = without_refused_candidates(sdp, allow_private_hosts(), &dropped);
    if (dropped && diaglog_enabled())
        diaglog_write(kCoreLogTag, "voice: dropped " + std::to_string(dropped) + " candidate(s) of the answer at private addresses");
    return kept;
}

// A refused reply goes to the diagnostic log as its compact JSON, cut to 300 characters.
void log_refused(std::string_view prefix, const Json& reply) {
    if (!diaglog_enabled()) return;
    // Invalid UTF-8 in the reply is replaced; the strict handler would throw here and turn a
    // refusal into an exception.
    std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The limit covers the dump alone: a reply of 1000 bytes leaves 300 after the prefix.
    if (text.size() > 300) text.resize(300);
    diaglog_write(kCoreLogTag, std::string(prefix) + text);
}

// Opens the voice session of the current region or, with `neighbour`, of another one: checks the
// offer and the parcel, posts the offer and returns the server's filtered answer. Args comes by
// value because the coroutine outlives the call that started it; a reference could dangle after
// the first suspension.
boost::asio::awaitable<CommandResult> sl_voice_provision(Args args) {
    const std::string offer = args.text("offer");
    const auto neighbour = args.opt_text("neighbour");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    // An offer of exactly kMaxSdpOffer bytes still passes. The check comes before any lookup or
    // request.
    if (blank(offer) || offer.size() > kMaxSdpOffer) co_return CommandResult::fail("Bad SDP offer");
    auto url = voice_cap_url(*app, *circuit, "ProvisionVoiceAccountRequest", neighbour);
    if (!url) co_return CommandResult::fail(url.error);
    std::optional<std::int64_t> parcel_id;
    // The parcel rules are read for the current region only. For a neighbour, or when no parcel
    // flags are known, the request goes out without a parcel id and the page gets a null
    // parcelLocalId.
    if (!neighbour) {
        if (auto parcel = parcel_voice_flags(*circuit)) {
            if (!(parcel->flags & kParcelAllowVoice)) co_return CommandResult::fail("Voice is not allowed on this parcel");
            // A parcel id is sent only when the parcel has a voice channel apart from the
            // estate's. Local id 7 without the estate flag sends 7; with the flag, or with local
            // id 0, nothing is sent.
            if (!(parcel->flags & kParcelUseEstateVoice) && parcel->local_id > 0) parcel_id = parcel->local_id;
        }
    }
    auto reply = co_await post_llsd(app, circuit, *url, voice_provision_body(offer, parcel_id));
    if (!reply) co_return CommandResult::fail("The voice provisioning request failed");
    auto answer = accepted_voice_answer(*reply);
    // A reply that arrived may still be a refusal, so it is logged here before the page gets its
    // short message.
    if (!answer) {
        log_refused("voice: bad provision response: ", *reply);
        co_return CommandResult::fail("The sim refused the voice session");
    }
    // The page passes viewerSession back to sl_voice_ice and sl_voice_logout, which do nothing
    // useful without it.
    co_return Json{{"ok", true},
                   {"viewerSession", answer->first},
                   {"sdp", answer_for_page(answer->second)},
                   {"parcelLocalId", parcel_id ? Json(*parcel_id) : Json(nullptr)}};
}

// Forwards the page's ICE candidates for a session that provisioning opened. `neighbour` has to be
// the one used there, since it selects the region whose capability receives the post.
boost::asio::awaitable<CommandResult> sl_voice_ice(Args args) {
    const std::string viewer_session = args.text("viewerSession");
    const std::vector<Json> candidates = args.json_list("candidates");
    const bool completed = args.flag("completed");
    const auto neighbour = args.opt_text("neighbour");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    // Nothing to send is a success, marked as skipped. No candidates with completed set is still
    // posted, because the end of gathering is news in itself; no candidates without it is skipped.
    if (viewer_session.empty() || (candidates.empty() && !completed)) co_return Json{{"ok", true}, {"skipped", true}};
    if (candidates.size() > kMaxIceCandidates) co_return CommandResult::fail("Too many candidates");
    auto url = voice_cap_url(*app, *circuit, "VoiceSignalingRequest", neighbour);
    if (!url) co_return CommandResult::fail(url.error);
    auto reply = co_await post_llsd(app, circuit, *url, ice_signaling_body(viewer_session, candidates, completed));
    if (!reply) co_return CommandResult::fail("The voice signalling request failed");
    co_return Json{{"ok", true}};
}

boost::asio::awaitable<CommandResult> sl_voice_logout(Args args) {
    const std::string viewer_session = args.text("viewerSession");
    const auto neighbour = args.opt_text("neighbour");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    // Without a session id there is nothing to end, so a logout after a failed provisioning
    // succeeds.
    if (viewer_session.empty()) co_return Json{{"ok", true}};
    auto url = voice_cap_url(*app, *circuit, "ProvisionVoiceAccountRequest", neighbour);
    // A region without a usable capability cannot be told, and the page still gets ok: its own
    // teardown must not hang on this.
    if (!url) co_return Json{{"ok", true}};
    // Best effort: the page tears its side down without waiting for the voice server.
    co_await post_llsd(app, circuit, *url, voice_logout_body(viewer_session));
    co_return Json{{"ok", true}};
}

// Asks for the voice channel of an existing chat session. The channelUri and credentials returned
// here are what sl_voice_call_provision takes as channel and credentials.
boost::asio::awaitable<CommandResult> sl_voice_call_request(Args args) {
    const std::string session_arg = args.text("sessionId");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    auto session = canonical_voice_id(session_arg);
    if (!session) co_return CommandResult::fail("Not a chat session");
    // Checked ahead of the post so that a region without the capability gets its own message,
    // apart from a request that failed.
    if (!circuit->cap_url("ChatSessionRequest")) co_return CommandResult::fail("Voice calls are unavailable in this region");
    auto reply = co_await post_llsd_to_cap(app, circuit, "ChatSessionRequest", voice_call_request_body(*session));
    if (!reply) co_return CommandResult::fail("The call could not be started (the session may not allow voice)");
    // Each step yields null when the level above is missing or not an object, so the single test
    // below covers every malformed shape. It also means that `credentials` is non-null wherever
    // `uri` is. The string check has to precede get_ref, which throws on another type.
    const Json* credentials = reply->is_object() ? json_member(*reply, "voice_credentials") : nullptr;
    const Json* uri = credentials && credentials->is_object() ? json_member(*credentials, "channel_uri") : nullptr;
    if (!uri || !uri->is_string() || uri->get_ref<const std::string&>().empty()) {
        log_refused("voice: call request without channel: ", *reply);
        co_return CommandResult::fail("The sim did not hand back a voice channel");
    }
    co_return Json{{"ok", true}, {"channelUri", uri->get<std::string>()}, {"credentials", string_field(*credentials, "channel_credentials")}};
}

// Starts a call with one resident. Both ids must parse, and the reply's content is not examined:
// ok means that the request was answered, and no channel is returned.
boost::asio::awaitable<CommandResult> sl_voice_call_p2p(Args args) {
    const std::string session_arg = args.text("sessionId");
    const std::string peer_arg = args.text("peerId");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    auto session = canonical_voice_id(session_arg);
    auto peer = canonical_voice_id(peer_arg);
    if (!session || !peer) co_return CommandResult::fail("Not a resident conversation");
    if (!circuit->cap_url("ChatSessionRequest")) co_return CommandResult::fail("Voice calls are unavailable in this region");
    auto reply = co_await post_llsd_to_cap(app, circuit, "ChatSessionRequest", voice_p2p_body(*session, *peer));
    if (!reply) co_return CommandResult::fail("The call could not be started");
    co_return Json{{"ok", true}};
}

// Opens the media session on a call's channel. Unlike sl_voice_provision it reads no parcel flags
// and takes no neighbour, as the channel comes from the call and not from the land.
boost::asio::awaitable<CommandResult> sl_voice_call_provision(Args args) {
    const std::string offer = args.text("offer");
    const std::string channel = args.text("channel");
    const std::string credentials = args.text("credentials");
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) co_return CommandResult::fail("No active session");
    // Blank credentials are let through; only the offer and the channel are required.
    if (blank(offer) || offer.size() > kMaxSdpOffer || blank(channel)) co_return CommandResult::fail("Bad call parameters");
    auto url = voice_cap_url(*app, *circuit, "ProvisionVoiceAccountRequest", std::nullopt);
    if (!url) co_return CommandResult::fail(url.error);
    auto reply = co_await post_llsd(app, circuit, *url, voice_call_provision_body(offer, credentials, channel));
    if (!reply) co_return CommandResult::fail("The call provisioning request failed");
    auto answer = accepted_voice_answer(*reply);
    if (!answer) {
        log_refused("voice: bad call provision response: ", *reply);
        co_return CommandResult::fail("The sim refused the call");
    }
    co_return Json{{"ok", true}, {"viewerSession", answer->first}, {"sdp", answer_for_page(answer->second)}};
}

CommandResult sl_voice_stun(Args& args) {
    auto app = args.app();
    std::string grid;
    {
        // The grid name is copied so that the server list is built without holding the lock.
        std::lock_guard lock(app->grid_mutex);
        grid = app->grid;
    }
    Json servers = Json::array();
    for (auto& s : voice_stun_servers(grid)) servers.push_back(std::move(s));
    return Json{{"ok", true}, {"servers", std::move(servers)}};
}

CommandResult sl_voice_neighbours(Args& args) {
    auto app = args.app();
    // The JSON is built before the lock is released, so the neighbours cannot change halfway
    // through the list.
    std::lock_guard lock(app->voice_neighbours_mutex);
    return Json{{"ok", true}, {"neighbours", voice_neighbours_json(app->voice_neighbours)}};
}

// Reports the agent's place in grid-wide coordinates, so that positions in neighbouring regions
// share one frame. Before a position is known the answer is ok false, not an error.
CommandResult sl_voice_position(Args& args) {
    auto app = args.app();
    auto circuit = app->current_session();
    if (!circuit) return CommandResult::fail("No active session");
    std::optional<Vec3d> position;
    std::optional<Quatd> rotation;
    std::pair<std::uint64_t, std::uint64_t> grid{0, 0};
    {
        // All three values are taken under one lock; a position from one region paired with the
        // grid of another would land in the wrong place.
        std::lock_guard lock(circuit->state_mutex);
        if (circuit->state) {
            position = circuit->state->position;
            rotation = circuit->state->rotation;
            grid = circuit->state->region_grid;
        }
    }
    if (!position) return Json{{"ok", false}};
    // Region indices count squares of 256: index 1000 with a local x of 128 gives 256128. The
    // product is formed in 64-bit integers before the conversion to double.
    const double x = static_cast<double>(static_cast<std::int64_t>(grid.first) * 256) + position->x;
    const double y = static_cast<double>(static_cast<std::int64_t>(grid.second) * 256) + position->y;
    // The identity rotation stands in when none is known.
    const Quatd r = rotation.value_or(Quatd{0, 0, 0, 1});
    return Json{{"ok", true},
                {"position", position_to_json(x, y, position->z + 1.0)},
                {"rotation", rotation_json(r.x, r.y, r.z, r.w)}};
}

constexpr CommandEntry kCommands[] = {
    async_command("sl_voice_provision", sl_voice_provision),
    async_command("sl_voice_ice", sl_voice_ice),
    async_command("sl_voice_logout", sl_voice_logout),
    async_command("sl_voice_call_request", sl_voice_call_request),
    async_command("sl_voice_call_p2p", sl_voice_call_p2p),
    async_command("sl_voice_call_provision", sl_voice_call_provision),
    sync_command("sl_voice_stun", sl_voice_stun),
    sync_command("sl_voice_neighbours", sl_voice_neighbours),
    sync_command("sl_voice_position", sl_voice_position),
};

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run.
std::span<const CommandEntry> voice_commands() { return kCommands; }

}  // namespace zoph::commands
