#pragma once
// The desktop window's voice media: our own layer on GStreamer's webrtcbin, since the window's
// web view has no WebRTC. One VoicePeer is one peer connection with one ordered data channel
// ("SLData") and one send-and-receive Opus stream. Capture comes from the system's default
// microphone through a gain stage, or from a silent source when the machine has none; remote
// audio plays on the default output, or is discarded when there is none.
//
// create_offer and set_answer wait on GStreamer and must run off the GTK thread; the callbacks
// come on GStreamer's own threads and must not block (the shell hands them to its main loop).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace zoph {

struct VoicePeerOptions {
    std::vector<std::string> stun_servers;  // "stun:host:port"
    bool loopback_only = false;             // gather on 127.0.0.1 alone (a voice server on this machine)
    bool use_devices = true;                // false: silent source and discarding sink whatever is present
};

struct VoicePeerEvents {
    std::function<void()> on_open;                         // the data channel is open
    std::function<void(const std::string&)> on_message;    // a data-channel text
    std::function<void(const std::string&)> on_state;      // "connecting", "connected", "failed", "closed", ...
    std::function<void(const std::string& mid, std::int64_t mline, const std::string& line)> on_candidate;
    std::function<void()> on_track;                        // remote audio arrived
};

// What the machine offers for voice.
struct VoiceDevices {
    std::vector<std::string> inputs;   // display names of the audio sources
    std::vector<std::string> outputs;  // display names of the audio sinks
};

// The GStreamer elements voice needs that are missing ("" when none is).
std::string voice_media_missing();
VoiceDevices voice_devices();
// "" when a microphone can be opened, else the text to show ("No microphone found.").
std::string voice_microphone_status();

class VoicePeer {
public:
    VoicePeer(VoicePeerOptions options, VoicePeerEvents events);
    ~VoicePeer();
    VoicePeer(const VoicePeer&) = delete;
    VoicePeer& operator=(const VoicePeer&) = delete;

    // The local offer once ICE gathering is complete or `gather_ms` has passed.
    Outcome<std::string> create_offer(std::uint64_t gather_ms = 3000);
    // Applies the voice server's answer; the error text when it is refused.
    std::string set_answer(const std::string& sdp);
    // Adds one remote candidate.
    void add_candidate(std::int64_t mline, const std::string& line);
    // Sends a text on the data channel; false while it is not open.
    bool send(const std::string& text);
    // Capture: muted sends silence; gain multiplies the microphone (0 to 4).
    void set_muted(bool muted);
    void set_gain(double gain);
    // Remote audio: volume 0 to 1.
    void set_volume(double volume);
    // Intervals of remote audio received and decoded so far (a measure that RTP flows).
    std::uint64_t audio_frames_in() const;
    bool data_channel_open() const;
    // Ends the connection; no callback runs afterwards.
    void close();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zoph
