// The desktop window's voice media on GStreamer's webrtcbin (see voice_media.hpp).
#define GST_USE_UNSTABLE_API
#include "shell/voice_media.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/voice/voice.hpp"

namespace zoph {

namespace {

constexpr const char* kDataLabel = "SLData";
constexpr const char* kNoMicrophone = "No microphone found.";

// Every entry point that may run first calls this, so no caller has to initialise GStreamer
// itself. call_once lets several threads arrive together: one runs gst_init and the others wait
// for it.
void init_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// A device's id: its system name where the provider gives one (PulseAudio, PipeWire), else
// its display name.
std::string device_id(GstDevice* device) {
    std::string id;
    if (GstStructure* props = gst_device_get_properties(device)) {
        // The keys are tried in this order and the first one with a non-empty value wins, so a
        // device that has both "device.name" and "node.name" is known by the former. Changing the
        // order would change the ids that callers pass back as the wanted device.
        for (const char* key : {"device.name", "node.name", "object.path"}) {
            const gchar* value = gst_structure_get_string(props, key);
            if (value && *value) {
                id = value;
                break;
            }
        }
        // gst_device_get_properties hands over a structure of our own, and `value` points into it,
        // so the id is copied before this frees it.
        gst_structure_free(props);
    }
    if (id.empty()) {
        gchar* name = gst_device_get_display_name(device);
        id = name ? name : "";
        g_free(name);
    }
    return id;
}

bool device_is_default(GstDevice* device) {
    // Stays FALSE when the provider gives no properties or no "is-default" field, so such a device
    // counts as an ordinary one.
    gboolean is_default = FALSE;
    if (GstStructure* props = gst_device_get_properties(device)) {
        gst_structure_get_boolean(props, "is-default", &is_default);
        gst_structure_free(props);
    }
    return is_default;
}

// An element we own a plain reference to (GStreamer hands out floating ones).
GstElement* owned(GstElement* element) { return element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr; }

// The devices of one class ("Audio/Source", "Audio/Sink"). With `wanted`, also makes an element
// for the device chosen for it (`made`, nullptr when none could be made) and answers its id in
// `used`.
std::vector<VoiceDevice> scan_devices(const char* klass, const std::string* wanted = nullptr, GstElement** made = nullptr,
                                      std::string* used = nullptr) {
    init_gstreamer();
    std::vector<VoiceDevice> list;
    // Runs parallel to `list`: raw[i] is the device described by list[i]. The pointers are
    // borrowed from `devices` and end with it, so elements have to be made before that list is
    // freed.
    std::vector<GstDevice*> raw;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, klass, nullptr);
    // A monitor that does not start yields an empty list, which callers treat like a machine
    // without such devices.
    GList* devices = gst_device_monitor_start(monitor) ? gst_device_monitor_get_devices(monitor) : nullptr;
    for (GList* d = devices; d; d = d->next) {
        GstDevice* device = GST_DEVICE(d->data);
        gchar* name = gst_device_get_display_name(device);
        list.push_back({device_id(device), name ? name : "", device_is_default(device)});
        g_free(name);
        raw.push_back(device);
    }
    // `wanted`, `made` and `used` go together: once `wanted` is given, the other two are written
    // without a null check.
    if (wanted) {
        *used = choose_voice_device(list, *wanted);
        *made = nullptr;
        for (std::size_t i = 0; i < list.size() && !*made; ++i)
            if (list[i].id == *used) *made = owned(gst_device_create_element(raw[i], nullptr));
        // An empty `used` tells the caller that no element was made, even if a device was chosen.
        // The caller then falls back to silence or to a discarding sink.
        if (!*made) used->clear();
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    return list;
}

GstElement* make_silence() {
    GstElement* silence = owned(gst_element_factory_make("audiotestsrc", nullptr));
    // A live source produces its buffers at the pace of the clock, as a microphone does, instead
    // of as fast as the encoder takes them.
    if (silence) g_object_set(silence, "is-live", TRUE, "wave", 4 /* silence */, nullptr);
    return silence;
}

GstElement* make_discarding_sink() {
    GstElement* sink = owned(gst_element_factory_make("fakesink", nullptr));
    // Without sync the sink drops each buffer on arrival rather than holding it until its
    // presentation time.
    if (sink) g_object_set(sink, "sync", FALSE, nullptr);
    return sink;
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
    // Reached for a value outside the enumeration above, for instance from a newer library; the
    // switch has no default, so that compilers can warn about an enumerator left out.
    return "unknown";
}

// Waits for the promise and answers the error text of its reply. The empty text stands for
// success, but also for a promise that ended without a reply. The reply belongs to the promise,
// which the caller still has to release; the GError fetched from it is a copy and is freed here.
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

// Answers the names of the elements that no installed plugin provides, separated by spaces, such
// as "opusenc level", or the empty text when all are there. An element newly used in one of the
// pipelines below belongs in this list too.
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

VoiceDevices voice_devices() { return {scan_devices("Audio/Source"), scan_devices("Audio/Sink")}; }

// Picks in three steps: the wanted id if it is present, else the first device marked default, else
// the first of the list. With devices a and b (default), wanting "a" gives a, while wanting "c" or
// nothing gives b. The answer is empty only for an empty list or a device whose own id is empty.
std::string choose_voice_device(const std::vector<VoiceDevice>& devices, const std::string& wanted) {
    if (devices.empty()) return {};
    if (!wanted.empty())
        for (const VoiceDevice& d : devices)
            if (d.id == wanted) return d.id;
    for (const VoiceDevice& d : devices)
        if (d.is_default) return d.id;
    return devices.front().id;
}

// The empty text means that at least one source was found, not that it can be opened.
std::string voice_microphone_status() { return scan_devices("Audio/Source").empty() ? kNoMicrophone : ""; }

struct VoicePeer::Impl {
    VoicePeerOptions options;
    VoicePeerEvents events;
    // Guards the element pointers and device ids that change after construction, as well as `data`
    // and `volume`. It is also taken on GStreamer's threads, so it must not be held while waiting
    // for those threads to stop (see close).
    mutable std::mutex mutex;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* gain = nullptr;
    GstElement* capture = nullptr;  // what the source feeds
    GstElement* source = nullptr;   // the microphone, or silence
    GstElement* output = nullptr;   // the remote audio's volume, once it arrives
    GstElement* tail = nullptr;     // what feeds the sink, once remote audio arrives
    GstElement* sink = nullptr;
    // An empty `input_used` means that silence is being sent, and an empty `output_used` that no
    // speaker device is playing. `output_wanted` keeps the requested id until remote audio
    // arrives.
    std::string input_used, output_wanted, output_used;
    // Where both locks are needed, this one is taken before `mutex`; the opposite order could
    // deadlock with on_pad_added.
    std::mutex devices_mutex;       // one device move at a time
    GstWebRTCDataChannel* data = nullptr;
    double volume = 1.0;
    std::atomic<bool> closed{false};
    std::atomic<bool> open{false};
    // Counts messages of the "level" element rather than audio frames. That element reports every
    // 100 ms of sound, so three seconds of one received track add about 30.
    std::atomic<std::uint64_t> frames_in{0};
    // Set once by the constructor: devices are in use and a sink was found then. While it is
    // false, remote audio goes to a discarding sink and set_output_device changes nothing that is
    // playing.
    bool speakers = false;
};

namespace {

// What a callback holds: the peer, if it still lives.
struct Context {
    // Weak on purpose: Impl owns the pipeline and the pipeline's handlers own these contexts, so a
    // strong pointer here would close a cycle and nothing would ever be released.
    std::weak_ptr<VoicePeer::Impl> impl;
};

// Signal connections and the bus expect different signatures for their release function, hence the
// pair. Each context belongs to exactly one connection, so it is allocated anew for each.
void free_context(gpointer data, GClosure*) { delete static_cast<Context*>(data); }
void free_bus_context(gpointer data) { delete static_cast<Context*>(data); }

// The returned pointer keeps Impl in memory for the length of the callback, even if the VoicePeer
// is destroyed meanwhile. After close() has begun, this answers null and later callbacks do
// nothing.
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
        // The first channel wins. The signal lends its channel to the handler, so the one that is
        // kept needs a reference of its own, which close() releases.
        if (impl->data) return;
        impl->data = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
    }
    connect_channel(impl, channel);
    // The channel may have opened before the handlers were connected, and "on-open" would then not
    // be seen. Its present state is therefore read as well, and the opening reported from here.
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
    // The signal carries the index of the media line but no name for it, so the first argument
    // goes out empty.
    if (impl && impl->events.on_candidate) impl->events.on_candidate("", mline, line ? line : "");
}

// Builds the playing side for a remote track: decoder, level meter, volume and sink in one bin. It
// runs on a GStreamer thread. Pads that are not sources bring in no remote audio and are passed
// over.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto impl = live(data);
    if (!impl || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(
        "queue name=head ! rtpopusdepay ! opusdec ! audioconvert ! level interval=100000000 ! volume name=output ! audioconvert ! "
        "audioresample name=tail",
        FALSE, &error);
    if (!bin) {
        if (error) g_error_free(error);
        return;
    }
    // Held until the end of the function, so that set_output_device cannot change the wanted
    // device between the scan and the recording of the new elements. It is still held when
    // on_track is called, so that handler must not change a device on the same thread.
    std::lock_guard devices(impl->devices_mutex);
    std::string wanted, used;
    {
        std::lock_guard lock(impl->mutex);
        wanted = impl->output_wanted;
    }
    GstElement* sink = nullptr;
    if (impl->speakers) scan_devices("Audio/Sink", &wanted, &sink, &used);
    // With no speakers, or when the chosen one gives no element, the track still needs an end: an
    // unlinked pad would stop the flow with an error, and the level messages counted as received
    // audio with it.
    if (!sink) sink = make_discarding_sink();
    GstElement* output = gst_bin_get_by_name(GST_BIN(bin), "output");
    GstElement* tail = gst_bin_get_by_name(GST_BIN(bin), "tail");
    // The sink is already ours and no longer floating, so the bin takes a reference of its own and
    // ours goes into impl->sink below.
    gst_bin_add(GST_BIN(bin), sink);
    gst_element_link(tail, sink);
    GstElement* head = gst_bin_get_by_name(GST_BIN(bin), "head");
    GstPad* inner = gst_element_get_static_pad(head, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", inner));
    gst_object_unref(inner);
    gst_object_unref(head);
    {
        std::lock_guard lock(impl->mutex);
        // Applies a volume that was set before any audio arrived. Doing so under the same lock
        // that publishes `output` means a concurrent set_volume either is seen here or finds the
        // element itself.
        g_object_set(output, "volume", impl->volume, nullptr);
        if (impl->output) gst_object_unref(impl->output);
        if (impl->tail) gst_object_unref(impl->tail);
        if (impl->sink) gst_object_unref(impl->sink);
        impl->output = output;
        impl->tail = tail;
        impl->sink = sink;
        impl->output_used = used;
        gst_bin_add(GST_BIN(impl->pipeline), bin);
    }
    // An element added to a running pipeline does not take over its state by itself. The bin is
    // brought up before the pad is linked, so that the first buffers do not meet an inactive pad.
    gst_element_sync_state_with_parent(bin);
    GstPad* entry = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, entry);
    gst_object_unref(entry);
    if (impl->events.on_track) impl->events.on_track();
}

// Every message of the pipeline ends here, and a message dropped is the handler's to release:
// each holds its sender, so one kept would keep the whole pipeline (and its ICE agent's sockets)
// alive after the peer has closed.
GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer data) {
    // Runs on the thread that posted the message, so it does no more than raise an atomic counter.
    // The sending side has no "level" element, so these messages come from remote audio alone.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
        const GstStructure* s = gst_message_get_structure(message);
        if (s && gst_structure_has_name(s, "level"))
            if (auto impl = live(data)) ++impl->frames_in;
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// The peer's ICE agent never asks a router for a port mapping (libnice would otherwise start
// UPnP discovery, SSDP multicast on every interface), and gathers on `addresses` alone when some
// are given (libnice's own choice of interfaces otherwise). False when the agent cannot be
// reached to say so.
bool set_up_ice(GstElement* webrtc, const std::vector<std::string>& addresses, bool tcp) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return false;
    NiceAgent* agent = nullptr;
    // The property is looked up first because an ICE implementation need not have one of this
    // name, and reading an unknown property gives a warning and no agent.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        for (const std::string& text : addresses) {
            NiceAddress address;
            nice_address_init(&address);
            // A text that is not a numeric address is skipped. If none of them can be read, the
            // agent is left with its own choice of interfaces.
            if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent, &address);
        }
        g_object_unref(agent);
    }
    if (!tcp) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    gst_object_unref(ice);
    // The reference was given back above; the pointer is only compared here, not used.
    return agent != nullptr;
}

// Every address of the machine and loopback too: a voice server on this machine (a grid run
// here) answers only there. Without it, libnice leaves loopback out.
std::vector<std::string> addresses_with_loopback() {
    std::vector<std::string> addresses;
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* i = ips; i; i = i->next) addresses.emplace_back(static_cast<const char*>(i->data));
    g_list_free_full(ips, g_free);
    return addresses;
}

}  // namespace

VoicePeer::VoicePeer(VoicePeerOptions options, VoicePeerEvents events) : impl_(std::make_shared<Impl>()) {
    init_gstreamer();
    impl_->options = std::move(options);
    impl_->events = std::move(events);
    const bool devices = impl_->options.use_devices;
    impl_->speakers = devices && !scan_devices("Audio/Sink").empty();
    impl_->output_wanted = impl_->options.output_device;
    GstElement* source = nullptr;
    // `source` stays null and `input_used` empty when no microphone can be used; silence then
    // takes its place, so the offer still has an audio stream to send.
    if (devices) scan_devices("Audio/Source", &impl_->options.input_device, &source, &impl_->input_used);
    if (!source) source = make_silence();
    GError* error = nullptr;
    // The source is not part of the text, since set_input_device replaces it later; it is linked
    // to "capture" below. The payload type 111 stands both in the payloader and in the caps and
    // has to agree.
    impl_->pipeline = gst_parse_launch(
        "webrtcbin name=peer bundle-policy=max-bundle audioconvert name=capture ! audioresample ! volume name=gain ! "
        "opusenc ! rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! peer.",
        &error);
    // After this return `webrtc` and `gain` are still null, which is what the other methods test:
    // offers and answers report that voice media is unavailable, and mute and gain do nothing.
    if (!impl_->pipeline || !source) {
        if (error) g_error_free(error);
        if (source) gst_object_unref(source);
        if (impl_->pipeline) gst_object_unref(impl_->pipeline);
        impl_->pipeline = nullptr;
        return;
    }
    impl_->capture = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "capture");
    impl_->source = source;
    gst_bin_add(GST_BIN(impl_->pipeline), source);
    gst_element_link(source, impl_->capture);
    impl_->webrtc = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "peer");
    impl_->gain = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "gain");
    const bool loopback = impl_->options.loopback_only;
    // loopback_only takes precedence over with_loopback, and an empty list leaves the choice of
    // interfaces to libnice.
    const std::vector<std::string> addresses = loopback ? std::vector<std::string>{"127.0.0.1"}
                                               : impl_->options.with_loopback ? addresses_with_loopback()
                                                                              : std::vector<std::string>{};
    if (!set_up_ice(impl_->webrtc, addresses, !loopback)) {
        close();  // create_offer then answers that voice media is unavailable
        return;
    }
    if (!impl_->options.stun_servers.empty()) {
        std::string stun = impl_->options.stun_servers.front();
        if (stun.rfind("stun:", 0) == 0 && stun.rfind("stun://", 0) != 0) stun = "stun://" + stun.substr(5);
        g_object_set(impl_->webrtc, "stun-server", stun.c_str(), nullptr);
    }
    auto connect = [this](gpointer object, const char* signal, GCallback callback) {
        g_signal_connect_data(object, signal, callback, new Context{impl_}, free_context, GConnectFlags(0));
    };
    // The handlers are connected before the pipeline leaves its initial state, so that no early
    // signal or message is missed.
    connect(impl_->webrtc, "on-data-channel", G_CALLBACK(on_data_channel));
    connect(impl_->webrtc, "notify::connection-state", G_CALLBACK(on_state));
    connect(impl_->webrtc, "on-ice-candidate", G_CALLBACK(on_candidate));
    connect(impl_->webrtc, "pad-added", G_CALLBACK(on_pad_added));
    GstBus* bus = gst_element_get_bus(impl_->pipeline);
    gst_bus_set_sync_handler(bus, on_bus, new Context{impl_}, free_bus_context);
    gst_object_unref(bus);
    // webrtcbin accepts a data channel from the READY state on. Making the channel before the
    // pipeline plays and before create_offer puts the data section into the first offer.
    gst_element_set_state(impl_->pipeline, GST_STATE_READY);
    GstWebRTCDataChannel* channel = nullptr;
    GstStructure* init = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", kDataLabel, init, &channel);
    gst_structure_free(init);
    if (channel) {
        connect_channel(impl_, channel);
        std::lock_guard lock(impl_->mutex);
        // The signal returns a reference that is ours, so none is added here, unlike in
        // on_data_channel.
        impl_->data = channel;
    }
    gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING);
}

VoicePeer::~VoicePeer() { close(); }

// Blocks its caller: first for the two promises, then up to `gather_ms` while ICE candidates are
// collected. It should not run on a thread that must stay responsive.
Outcome<std::string> VoicePeer::create_offer(std::uint64_t gather_ms) {
    if (!impl_->webrtc || impl_->closed) return Outcome<std::string>::fail("Voice media is unavailable");
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "create-offer", nullptr, promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        // The description is copied out of the reply, so it outlives the promise and is freed
        // separately.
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
    // Running out of time is not an error: the offer goes out with the candidates found so far,
    // and later ones are still reported through on_candidate. With `gather_ms` 0 the state is
    // looked at once and nothing is waited for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gather_ms);
    for (;;) {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(impl_->webrtc, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GstWebRTCSessionDescription* local = nullptr;
    // Read back from webrtcbin instead of reusing `offer`, which was made before any candidate was
    // gathered.
    g_object_get(impl_->webrtc, "local-description", &local, nullptr);
    if (!local) return Outcome<std::string>::fail("The voice offer could not be made");
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
    return Outcome<std::string>::ok(std::move(sdp));
}

// Answers the empty text on success, else an error text. The size is checked before any parsing,
// so an oversized answer costs no work.
std::string VoicePeer::set_answer(const std::string& sdp) {
    if (!impl_->webrtc || impl_->closed) return "Voice media is unavailable";
    if (sdp.size() > kMaxSdpAnswer) return "The voice answer could not be read";
    // Candidates at addresses of this machine or its networks are never tried.
    const std::string kept =
        without_refused_candidates(sdp, impl_->options.private_candidates || impl_->options.loopback_only);
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(kept.c_str(), &message) != GST_SDP_OK || !message) {
        if (message) gst_sdp_message_free(message);
        return "The voice answer could not be read";
    }
    // The description takes over `message`, so freeing the answer frees both.
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", answer, promise);
    std::string error = promise_error(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    return error;
}

void VoicePeer::add_candidate(std::int64_t mline, const std::string& line) {
    // A negative index is turned away here because the cast to an unsigned value below would make
    // it a huge one.
    if (!impl_->webrtc || impl_->closed || mline < 0 || line.empty()) return;
    if (!voice_candidate_allowed(line, impl_->options.private_candidates || impl_->options.loopback_only)) return;
    // The candidate may come as an SDP line: "a=candidate:1 ..." is passed on as "candidate:1
    // ...".
    const std::string text = line.rfind("a=", 0) == 0 ? line.substr(2) : line;
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", static_cast<guint>(mline), text.c_str());
}

// True means that the text was handed to an open channel, not that it arrived.
bool VoicePeer::send(const std::string& text) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->data || !impl_->open || impl_->closed) return false;
        // The extra reference lets the text be sent without holding the lock, while close() may
        // release the peer's own reference at the same time.
        channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(impl_->data));
    }
    g_signal_emit_by_name(channel, "send-string", text.c_str());
    g_object_unref(channel);
    return true;
}

void VoicePeer::set_muted(bool muted) {
    // "mute" is separate from "volume" on this element, so the gain set earlier returns when the
    // microphone is unmuted.
    if (impl_->gain) g_object_set(impl_->gain, "mute", muted ? TRUE : FALSE, nullptr);
}

void VoicePeer::set_gain(double gain) {
    // The gain may amplify up to four times: 6.0 becomes 4.0 and -1.0 becomes 0.0.
    if (impl_->gain) g_object_set(impl_->gain, "volume", std::clamp(gain, 0.0, 4.0), nullptr);
}

void VoicePeer::set_volume(double volume) {
    std::lock_guard lock(impl_->mutex);
    // Kept even when no remote audio has arrived yet; on_pad_added applies it then. Values are
    // held between 0 and 1, so 1.5 becomes 1.0.
    impl_->volume = std::clamp(volume, 0.0, 1.0);
    if (impl_->output) g_object_set(impl_->output, "volume", impl_->volume, nullptr);
}

namespace {

// Moves the sink while nothing flows into it (run from an idle probe on what feeds it).
struct SinkMove {
    GstElement* bin;
    GstElement* tail;
    GstElement* from;
    GstElement* to;
};

GstPadProbeReturn move_sink(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* move = static_cast<SinkMove*>(data);
    gst_element_unlink(move->tail, move->from);
    // The old sink is stopped before it leaves the bin, as an element must be in the NULL state
    // when it is disposed of. The new one must be in the bin before it is linked, since linked
    // elements need a common parent.
    gst_element_set_state(move->from, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(move->bin), move->from);
    gst_bin_add(GST_BIN(move->bin), move->to);
    gst_element_link(move->tail, move->to);
    gst_element_sync_state_with_parent(move->to);
    // Removing the probe makes the move happen once and triggers free_sink_move.
    return GST_PAD_PROBE_REMOVE;
}

void free_sink_move(gpointer data) {
    auto* move = static_cast<SinkMove*>(data);
    for (GstElement* e : {move->bin, move->tail, move->from, move->to}) gst_object_unref(e);
    delete move;
}

}  // namespace

std::string VoicePeer::set_input_device(const std::string& id) {
    if (!impl_->options.use_devices) return {};
    std::lock_guard devices(impl_->devices_mutex);
    GstElement* next = nullptr;
    std::string used;
    scan_devices("Audio/Source", &id, &next, &used);
    std::lock_guard lock(impl_->mutex);
    // Nothing changes if the peer has closed, if the choice falls on the device already in use, or
    // if no device is usable and silence is already being sent. For example, with "a" in use and
    // default, asking for an unplugged "b" chooses "a" again and the new element is dropped.
    if (!impl_->pipeline || impl_->closed || (next && used == impl_->input_used) || (!next && impl_->input_used.empty())) {
        if (next) gst_object_unref(next);
        return impl_->input_used;
    }
    if (!next) next = make_silence();
    GstElement* previous = impl_->source;
    // Stopping the source first ends its streaming thread, so it can be unlinked without a buffer
    // under way; the sink's move needs a probe because its data comes from elsewhere.
    gst_element_set_state(previous, GST_STATE_NULL);
    gst_element_unlink(previous, impl_->capture);
    gst_bin_remove(GST_BIN(impl_->pipeline), previous);
    // The bin has dropped its reference with the removal; this one is the reference held in
    // impl_->source.
    gst_object_unref(previous);
    gst_bin_add(GST_BIN(impl_->pipeline), next);
    gst_element_link(next, impl_->capture);
    gst_element_sync_state_with_parent(next);
    impl_->source = next;
    impl_->input_used = used;
    return used;
}

std::string VoicePeer::set_output_device(const std::string& id) {
    std::lock_guard devices(impl_->devices_mutex);
    {
        std::lock_guard lock(impl_->mutex);
        // Stored before anything else, so that a track arriving later uses this device even when
        // the call returns early.
        impl_->output_wanted = id;
        if (!impl_->speakers) return {};
        if (!impl_->tail) return choose_voice_device(scan_devices("Audio/Sink"), id);  // applied when audio arrives
    }
    GstElement* next = nullptr;
    std::string used;
    scan_devices("Audio/Sink", &id, &next, &used);
    std::lock_guard lock(impl_->mutex);
    // Unlike the input, which falls back to silence, the output keeps its present sink when no
    // element can be made for another device.
    if (impl_->closed || !next || used == impl_->output_used) {
        if (next) gst_object_unref(next);
        return impl_->output_used;
    }
    GstElement* bin = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(impl_->tail)));
    // The reference held in impl_->sink passes to the move as `from`. `next` gets a second one,
    // since both the move and impl_->sink will hold it.
    auto* move = new SinkMove{bin, GST_ELEMENT(gst_object_ref(impl_->tail)), impl_->sink, GST_ELEMENT(gst_object_ref(next))};
    impl_->sink = next;
    impl_->output_used = used;
    GstPad* pad = gst_element_get_static_pad(impl_->tail, "src");
    // An idle probe may run at once on this thread, with both locks held, or later on the
    // streaming thread. move_sink therefore takes no lock and works only with what SinkMove
    // carries.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, move_sink, move, free_sink_move);
    gst_object_unref(pad);
    return used;
}

std::uint64_t VoicePeer::audio_frames_in() const { return impl_->frames_in; }

bool VoicePeer::data_channel_open() const { return impl_->open; }

// Asks webrtcbin for its statistics and adds up the outgoing RTP streams: two streams with 100 and
// 50 packets give 150. `known` stays as it was initialised when the peer is closed or no such
// stream is reported, which tells "no figures" from a count of zero.
VoicePeer::AudioOut VoicePeer::audio_out() const {
    AudioOut out;
    GstElement* webrtc = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed || !impl_->webrtc) return out;
        // The reference keeps the element alive while the promise is awaited without the lock.
        webrtc = GST_ELEMENT(gst_object_ref(impl_->webrtc));
    }
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        if (const GstStructure* reply = gst_promise_get_reply(promise)) {
            gst_structure_foreach(
                reply,
                [](GQuark, const GValue* value, gpointer data) -> gboolean {
                    // Returning TRUE goes on to the next field; statistics of other kinds are
                    // skipped this way.
                    if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
                    const GstStructure* stat = gst_value_get_structure(value);
                    GstWebRTCStatsType type{};
                    if (!gst_structure_get(stat, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
                        type != GST_WEBRTC_STATS_OUTBOUND_RTP)
                        return TRUE;
                    auto* o = static_cast<AudioOut*>(data);
                    guint64 n = 0;
                    o->known = true;
                    if (gst_structure_get_uint64(stat, "packets-sent", &n)) o->packets += n;
                    if (gst_structure_get_uint64(stat, "bytes-sent", &n)) o->bytes += n;
                    return TRUE;
                },
                &out);
        }
    }
    gst_promise_unref(promise);
    gst_object_unref(webrtc);
    return out;
}

void VoicePeer::close() {
    // The flag is set before anything is torn down, so callbacks stop at live() from here on. The
    // exchange lets one caller through, which matters since the destructor calls this again after
    // an explicit close or a failed construction.
    if (impl_->closed.exchange(true)) return;
    GstElement* pipeline = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        pipeline = impl_->pipeline;
        impl_->pipeline = nullptr;
    }
    // Done without the lock: going to NULL waits for the streaming threads, and one of them may be
    // in a callback that wants the same mutex.
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    std::lock_guard lock(impl_->mutex);
    if (impl_->data) g_object_unref(impl_->data);
    for (GstElement** e : {&impl_->output, &impl_->gain, &impl_->webrtc, &impl_->capture, &impl_->source, &impl_->tail, &impl_->sink}) {
        // Setting the pointers to null makes later calls see that the media is gone; `webrtc` in
        // particular is what create_offer and set_answer test.
        if (*e) gst_object_unref(*e);
        *e = nullptr;
    }
    impl_->data = nullptr;
    // The last reference held here goes after those to the elements, and with the pipeline go its
    // bus handler and that handler's context.
    if (pipeline) gst_object_unref(pipeline);
}

}  // namespace zoph
