// The desktop window's voice media on GStreamer's webrtcbin (see voice_media.hpp).
#define GST_USE_UNSTABLE_API
#include "shell/voice_media.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zoph {

namespace {

constexpr const char* kDataLabel = "SLData";
constexpr const char* kNoMicrophone = "No microphone found.";

void init_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// The display names of the devices of one class ("Audio/Source", "Audio/Sink").
std::vector<std::string> device_names(const char* klass) {
    init_gstreamer();
    std::vector<std::string> names;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, klass, nullptr);
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        for (GList* d = devices; d; d = d->next) {
            gchar* name = gst_device_get_display_name(GST_DEVICE(d->data));
            if (name) names.emplace_back(name);
            g_free(name);
        }
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return names;
}

const char* state_name(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
    }
    return "unknown";
}

std::string promise_error(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return {};
    const GstStructure* reply = gst_promise_get_reply(promise);
    GError* error = nullptr;
    if (reply && gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::string voice_media_missing() {
    init_gstreamer();
    std::string missing;
    for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "sctpenc", "opusenc", "opusdec", "rtpopuspay",
                             "rtpopusdepay", "audiotestsrc", "level", "volume", "audioconvert", "audioresample", "fakesink"}) {
        GstElementFactory* f = gst_element_factory_find(name);
        if (f) gst_object_unref(f);
        else missing += std::string(missing.empty() ? "" : " ") + name;
    }
    return missing;
}

VoiceDevices voice_devices() { return {device_names("Audio/Source"), device_names("Audio/Sink")}; }

std::string voice_microphone_status() { return device_names("Audio/Source").empty() ? kNoMicrophone : ""; }

struct VoicePeer::Impl {
    VoicePeerOptions options;
    VoicePeerEvents events;
    mutable std::mutex mutex;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* gain = nullptr;
    GstElement* output = nullptr;  // the remote audio's volume, once it arrives
    GstWebRTCDataChannel* data = nullptr;
    double volume = 1.0;
    std::atomic<bool> closed{false};
    std::atomic<bool> open{false};
    std::atomic<std::uint64_t> frames_in{0};
    bool speakers = false;
};

namespace {

// What a callback holds: the peer, if it still lives.
struct Context {
    std::weak_ptr<VoicePeer::Impl> impl;
};

void free_context(gpointer data, GClosure*) { delete static_cast<Context*>(data); }
void free_bus_context(gpointer data) { delete static_cast<Context*>(data); }

std::shared_ptr<VoicePeer::Impl> live(gpointer data) {
    auto impl = static_cast<Context*>(data)->impl.lock();
    return impl && !impl->closed ? impl : nullptr;
}

void on_open(GstWebRTCDataChannel*, gpointer data) {
    if (auto impl = live(data)) {
        impl->open = true;
        if (impl->events.on_open) impl->events.on_open();
    }
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
    if (auto impl = live(data)) impl->open = false;
}

void on_text(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    if (auto impl = live(data); impl && impl->events.on_message) impl->events.on_message(text ? text : "");
}

void connect_channel(const std::shared_ptr<VoicePeer::Impl>& impl, GstWebRTCDataChannel* channel) {
    g_signal_connect_data(channel, "on-open", G_CALLBACK(on_open), new Context{impl}, free_context, GConnectFlags(0));
    g_signal_connect_data(channel, "on-close", G_CALLBACK(on_close), new Context{impl}, free_context, GConnectFlags(0));
    g_signal_connect_data(channel, "on-message-string", G_CALLBACK(on_text), new Context{impl}, free_context,
                          GConnectFlags(0));
}

// A channel the voice server opens is taken when ours is not there.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto impl = live(data);
    if (!impl) return;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->data) return;
        impl->data = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
    }
    connect_channel(impl, channel);
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        impl->open = true;
        if (impl->events.on_open) impl->events.on_open();
    }
}

void on_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto impl = live(data);
    if (!impl || !impl->events.on_state) return;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    impl->events.on_state(state_name(state));
}

void on_candidate(GstElement*, guint mline, gchar* line, gpointer data) {
    auto impl = live(data);
    if (impl && impl->events.on_candidate) impl->events.on_candidate("", mline, line ? line : "");
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto impl = live(data);
    if (!impl || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    const std::string description = std::string("queue ! rtpopusdepay ! opusdec ! audioconvert ! level interval=100000000 ! "
                                                "volume name=output ! audioconvert ! audioresample ! ") +
                                    (impl->speakers ? "autoaudiosink" : "fakesink sync=false");
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (!bin) {
        if (error) g_error_free(error);
        return;
    }
    GstElement* output = gst_bin_get_by_name(GST_BIN(bin), "output");
    {
        std::lock_guard lock(impl->mutex);
        g_object_set(output, "volume", impl->volume, nullptr);
        if (impl->output) gst_object_unref(impl->output);
        impl->output = output;
        gst_bin_add(GST_BIN(impl->pipeline), bin);
    }
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    if (impl->events.on_track) impl->events.on_track();
}

GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
        const GstStructure* s = gst_message_get_structure(message);
        if (s && gst_structure_has_name(s, "level"))
            if (auto impl = live(data)) ++impl->frames_in;
    }
    return GST_BUS_DROP;
}

void restrict_to_loopback(GstElement* webrtc) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        NiceAddress address;
        nice_address_init(&address);
        nice_address_set_from_string(&address, "127.0.0.1");
        nice_agent_add_local_address(agent, &address);
        g_object_unref(agent);
    }
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    gst_object_unref(ice);
}

}  // namespace

VoicePeer::VoicePeer(VoicePeerOptions options, VoicePeerEvents events) : impl_(std::make_shared<Impl>()) {
    init_gstreamer();
    impl_->options = std::move(options);
    impl_->events = std::move(events);
    const bool devices = impl_->options.use_devices;
    const bool microphone = devices && voice_microphone_status().empty();
    impl_->speakers = devices && !device_names("Audio/Sink").empty();
    const std::string launch =
        std::string("webrtcbin name=peer bundle-policy=max-bundle ") +
        (microphone ? "autoaudiosrc" : "audiotestsrc is-live=true wave=silence") +
        " ! audioconvert ! audioresample ! volume name=gain ! opusenc ! rtpopuspay pt=111 ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! peer.";
    GError* error = nullptr;
    impl_->pipeline = gst_parse_launch(launch.c_str(), &error);
    if (!impl_->pipeline) {
        if (error) g_error_free(error);
        return;
    }
    impl_->webrtc = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "peer");
    impl_->gain = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "gain");
    if (impl_->options.loopback_only) restrict_to_loopback(impl_->webrtc);
    if (!impl_->options.stun_servers.empty()) {
        std::string stun = impl_->options.stun_servers.front();
        if (stun.rfind("stun:", 0) == 0 && stun.rfind("stun://", 0) != 0) stun = "stun://" + stun.substr(5);
        g_object_set(impl_->webrtc, "stun-server", stun.c_str(), nullptr);
    }
    auto connect = [this](gpointer object, const char* signal, GCallback callback) {
        g_signal_connect_data(object, signal, callback, new Context{impl_}, free_context, GConnectFlags(0));
    };
    connect(impl_->webrtc, "on-data-channel", G_CALLBACK(on_data_channel));
    connect(impl_->webrtc, "notify::connection-state", G_CALLBACK(on_state));
    connect(impl_->webrtc, "on-ice-candidate", G_CALLBACK(on_candidate));
    connect(impl_->webrtc, "pad-added", G_CALLBACK(on_pad_added));
    GstBus* bus = gst_element_get_bus(impl_->pipeline);
    gst_bus_set_sync_handler(bus, on_bus, new Context{impl_}, free_bus_context);
    gst_object_unref(bus);
    gst_element_set_state(impl_->pipeline, GST_STATE_READY);
    GstWebRTCDataChannel* channel = nullptr;
    GstStructure* init = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", kDataLabel, init, &channel);
    gst_structure_free(init);
    if (channel) {
        connect_channel(impl_, channel);
        std::lock_guard lock(impl_->mutex);
        impl_->data = channel;
    }
    gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING);
}

VoicePeer::~VoicePeer() { close(); }

Outcome<std::string> VoicePeer::create_offer(std::uint64_t gather_ms) {
    if (!impl_->webrtc || impl_->closed) return Outcome<std::string>::fail("Voice media is unavailable");
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "create-offer", nullptr, promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply && gst_structure_has_field(reply, "offer"))
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    if (!offer) return Outcome<std::string>::fail("The voice offer could not be made");
    promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "set-local-description", offer, promise);
    const std::string error = promise_error(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
    if (!error.empty()) return Outcome<std::string>::fail(error);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gather_ms);
    for (;;) {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(impl_->webrtc, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(impl_->webrtc, "local-description", &local, nullptr);
    if (!local) return Outcome<std::string>::fail("The voice offer could not be made");
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
    return Outcome<std::string>::ok(std::move(sdp));
}

std::string VoicePeer::set_answer(const std::string& sdp) {
    if (!impl_->webrtc || impl_->closed) return "Voice media is unavailable";
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
        if (message) gst_sdp_message_free(message);
        return "The voice answer could not be read";
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", answer, promise);
    std::string error = promise_error(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    return error;
}

void VoicePeer::add_candidate(std::int64_t mline, const std::string& line) {
    if (!impl_->webrtc || impl_->closed || mline < 0 || line.empty()) return;
    const std::string text = line.rfind("a=", 0) == 0 ? line.substr(2) : line;
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", static_cast<guint>(mline), text.c_str());
}

bool VoicePeer::send(const std::string& text) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->data || !impl_->open || impl_->closed) return false;
        channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(impl_->data));
    }
    g_signal_emit_by_name(channel, "send-string", text.c_str());
    g_object_unref(channel);
    return true;
}

void VoicePeer::set_muted(bool muted) {
    if (impl_->gain) g_object_set(impl_->gain, "mute", muted ? TRUE : FALSE, nullptr);
}

void VoicePeer::set_gain(double gain) {
    if (impl_->gain) g_object_set(impl_->gain, "volume", std::clamp(gain, 0.0, 4.0), nullptr);
}

void VoicePeer::set_volume(double volume) {
    std::lock_guard lock(impl_->mutex);
    impl_->volume = std::clamp(volume, 0.0, 1.0);
    if (impl_->output) g_object_set(impl_->output, "volume", impl_->volume, nullptr);
}

std::uint64_t VoicePeer::audio_frames_in() const { return impl_->frames_in; }

bool VoicePeer::data_channel_open() const { return impl_->open; }

void VoicePeer::close() {
    if (impl_->closed.exchange(true)) return;
    GstElement* pipeline = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        pipeline = impl_->pipeline;
        impl_->pipeline = nullptr;
    }
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    std::lock_guard lock(impl_->mutex);
    if (impl_->data) g_object_unref(impl_->data);
    if (impl_->output) gst_object_unref(impl_->output);
    if (impl_->gain) gst_object_unref(impl_->gain);
    if (impl_->webrtc) gst_object_unref(impl_->webrtc);
    impl_->data = nullptr;
    impl_->output = impl_->gain = impl_->webrtc = nullptr;
    if (pipeline) gst_object_unref(pipeline);
}

}  // namespace zoph
