#pragma once
// The test grid's voice server: one real WebRTC peer (GStreamer's webrtcbin) per voice session,
// on 127.0.0.1 only. A provisioning answers the resident's SDP offer with a complete answer (every
// candidate in it: nothing trickles back) and a fresh viewer session; the session's data channel
// speaks the voice server's JSON protocol (join acknowledgement, the others' joins and leaves,
// power and speaking from each session's incoming audio level); every session hears a quiet tone.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zoph::grid {

// What a provisioning asks for.
struct VoiceProvision {
    std::string agent_id;  // the resident (lower-case id)
    std::string channel;   // the voice channel the session joins
    std::string offer;     // the SDP offer
};

// The answer of a provisioning: an SDP answer and its viewer session, or the reason it was refused.
struct VoiceAnswer {
    bool ok = false;
    std::string viewer_session;
    std::string sdp;
    std::string error;
};

// One ICE candidate trickled by the resident.
struct VoiceCandidate {
    std::string mid;
    std::int64_t mline = 0;
    std::string line;
};

class VoiceServer {
public:
    static constexpr std::size_t kMaxSessions = 16;
    static constexpr std::size_t kMaxOfferBytes = 131072;
    static constexpr std::size_t kMaxCandidates = 64;
    static constexpr const char* kVersion = "zoph-grid-voice/1";

    // The process's voice server (GStreamer is set up on first use).
    static VoiceServer& instance();
    ~VoiceServer();

    // Whether GStreamer has every element the server needs ("" when it has; else what is missing).
    std::string missing_elements();

    VoiceAnswer provision(const VoiceProvision& request);
    // Adds trickled candidates and notes the end-of-candidates marker; false for an unknown session.
    bool signal(const std::string& viewer_session, const std::vector<VoiceCandidate>& candidates, bool completed);
    // Ends a session (its channel hears that it left); false when unknown.
    bool logout(const std::string& viewer_session);
    // Ends every session.
    void reset();

    // The sessions as the server sees them: [{viewerSession, agentId, channel, joined, primary,
    // connection, candidates, completed, rtpIn, power, speaking, position, mutes, gains}].
    Json describe() const;
    // Waits (real time, bounded) until `pred` holds over describe().
    bool wait_until(const std::function<bool(const Json& sessions)>& pred, std::uint64_t limit_ms) const;

    struct Impl;

private:
    VoiceServer();
    std::unique_ptr<Impl> impl_;
};

}  // namespace zoph::grid
