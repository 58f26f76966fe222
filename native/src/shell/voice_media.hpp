#pragma once
// The desktop window's voice media: our own layer on GStreamer's webrtcbin, since the window's
// web view has no WebRTC. One VoicePeer is one peer connection with one ordered data channel
// ("SLData") and one send-and-receive Opus stream. Capture comes from the chosen microphone (or
// the system's default one) through a gain stage, or from a silent source when the machine has
// none; remote audio plays on the chosen output (or the default one), or is discarded when there
// is none. Devices are named by the ids voice_devices() lists; a chosen device that is gone
// falls back to the default.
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
    bool with_loopback = false;             // gather on every address, 127.0.0.1 included (private hosts allowed)
    // Try the server's candidates at private, loopback and link-local addresses too (private
    // hosts allowed, or loopback_only); otherwise they are dropped from the answer and the trickle.
    bool private_candidates = false;
    bool use_devices = true;                // false: silent source and discarding sink whatever is present
    std::string input_device;               // a device id of voice_devices(); "" = the default
    std::string output_device;
};

struct VoicePeerEvents {
    std::function<void()> on_open;                         // the data channel is open
    std::function<void(const std::string&)> on_message;    // a data-channel text
    std::function<void(const std::string&)> on_state;      // "connecting", "connected", "failed", "closed", ...
    std::function<void(const std::string& mid, std::int64_t mline, const std::string& line)> on_candidate;
    std::function<void()> on_track;                        // remote audio arrived
};

// One audio device as GStreamer's device monitor lists it.
struct VoiceDevice {
    std::string id;     // stable across listings: the device's system name, else its display name
    std::string label;  // display name
    bool is_default = false;
};

// What the machine offers for voice.
struct VoiceDevices {
    std::vector<VoiceDevice> inputs;   // audio sources
    std::vector<VoiceDevice> outputs;  // audio sinks
};

// The GStreamer elements voice needs that are missing ("" when none is).
std::string voice_media_missing();
VoiceDevices voice_devices();
// Which device to use when `wanted` is asked for: `wanted` while it is listed, else (nothing
// asked, or the device is gone) the one the system marks as default, else the first one; ""
// when the list is empty.
std::string choose_voice_device(const std::vector<VoiceDevice>& devices, const std::string& wanted);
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
    // Moves capture or playback to another device (a listed id, "" = the default), at once and
    // without renegotiating; answers the id now in use ("" when there is no such device at all:
    // silence or the discarding sink). A gone device falls back to the default.
    std::string set_input_device(const std::string& id);
    std::string set_output_device(const std::string& id);
    // Intervals of remote audio received and decoded so far (a measure that RTP flows).
    std::uint64_t audio_frames_in() const;
    // What has been sent of the local audio so far.
    struct AudioOut {
        bool known = false;  // the peer reported an outgoing stream
        std::uint64_t packets = 0;
        std::uint64_t bytes = 0;
    };
    AudioOut audio_out() const;
    bool data_channel_open() const;
    // Ends the connection; no callback runs afterwards.
    void close();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zoph
