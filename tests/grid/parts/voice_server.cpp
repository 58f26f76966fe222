// The test grid's voice server on GStreamer's webrtcbin. Each session is a pipeline of its own:
// a quiet sine tone through Opus into webrtcbin, and whatever the resident sends decoded into a
// level meter. webrtcbin calls back on its own threads; those callbacks only queue work for the
// server's thread, which owns the session table and is the only one that sends on data channels.
#define GST_USE_UNSTABLE_API
#include "parts/voice_server.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace zoph::grid {

namespace {

constexpr std::size_t kMaxDataText = 8192;     // a longer data-channel message is ignored
// At the limit a new id is ignored, while an id already kept can still change its value.
constexpr std::size_t kMaxControlEntries = 256;  // mutes and gains kept per listener
// Reaching this limit is no failure: provision answers with whatever candidates have been gathered
// by then.
constexpr std::uint64_t kGatherLimitMs = 5000;
constexpr double kSpeakingDb = -45.0;          // louder than this is speaking

// Lowers ASCII letters alone, whatever the locale. Ids pass through here so that the agent ids in
// sessions and the keys of mutes and gains are spelled alike.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Accepts 36 characters of hex digits and dashes, the length of a UUID written out. Where the
// dashes stand is not checked.
bool is_id_text(const std::string& key) {
    if (key.size() != 36) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

// The grid speaks only on loopback: a candidate line for any other address is left out.
bool loopback_candidate(const std::string& line) {
    // "candidate:F C PROTO PRIO ADDRESS PORT typ ..." (with or without "a=").
    std::istringstream in(line);
    // A line with too few fields leaves address empty, and so counts as not loopback.
    std::string foundation, component, proto, priority, address;
    in >> foundation >> component >> proto >> priority >> address;
    // The text alone is compared and no name is resolved, so a host name, even one that means this
    // machine, is left out.
    return address.rfind("127.", 0) == 0 || address == "::1";
}

// The offer without its non-loopback candidates, and the payload type it gives Opus.
std::string loopback_offer(const std::string& offer, int& opus_pt) {
    // The caller passes opus_pt as -1; it stays so when the offer has no Opus line.
    std::istringstream in(offer);
    std::string out, line;
    while (std::getline(in, line)) {
        // getline splits at the line feed, so the carriage return is still on the line. Each line
        // kept goes out with CRLF, whichever ending it came with.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("a=candidate:", 0) == 0 && !loopback_candidate(line.substr(2))) continue;
        // The first Opus line wins, since opus_pt is no longer negative after it. In "a=rtpmap:111
        // opus/48000/2" the number starts after the nine characters of "a=rtpmap:", which gives
        // 111.
        if (line.rfind("a=rtpmap:", 0) == 0 && lower(line).find(" opus/48000") != std::string::npos && opus_pt < 0)
            opus_pt = std::atoi(line.c_str() + 9);
        out += line + "\r\n";
    }
    return out;
}

// Two hex digits per byte, so 16 bytes make 32 characters. The generator is shared by all callers
// and needs the lock, as provision runs on its caller's thread.
std::string random_hex(std::size_t bytes) {
    static std::mutex m;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(m);
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < bytes; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(random() & 0xFF));
        out += buf;
    }
    return out;
}

// Waits for a promise's reply; null when webrtcbin gave none.
const GstStructure* await_promise(GstPromise* promise) {
    // Blocks the calling thread until the promise is settled.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    // The reply still belongs to the promise: read what is needed from it before the promise is
    // released.
    return gst_promise_get_reply(promise);
}

// Tells three cases apart: "no reply" when there is no structure to read, an empty text when the
// reply holds no error, and otherwise the error's message.
std::string promise_error(const GstStructure* reply) {
    if (!reply) return "no reply";
    GError* error = nullptr;
    if (gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "";
    if (error) g_error_free(error);
    return text;
}

// g_object_get hands over a description of our own, which is freed here. Empty when the property
// is not set yet.
std::string description_text(GstElement* webrtc, const char* property) {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc, property, &d, nullptr);
    if (!d) return {};
    gchar* text = gst_sdp_message_as_text(d->sdp);
    std::string out = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(d);
    return out;
}

// These names are more than display text: on_connection compares them with "failed" and "closed"
// to decide whether a session ends.
const char* connection_name(GstWebRTCPeerConnectionState state) {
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

}  // namespace

// One entry of the session table. Its fields are guarded by Impl::mutex while it is in the table.
// The GStreamer pointers are plain references with no destructor to drop them, so a session has to
// go through stop_pipeline when it is removed.
struct VoiceSession {
    std::string id;  // the viewer session
    std::string agent;
    std::string channel;
    GstElement* pipeline = nullptr;
    // A reference of its own, apart from the pipeline's. Null between the session's entry in the
    // table and the building of its pipeline, which signal checks for.
    GstElement* webrtc = nullptr;
    GstWebRTCDataChannel* data = nullptr;  // adopted from the resident (a reference held)
    // Set by a join message. Nothing sets joined or primary back; they last until the session is
    // removed.
    bool joined = false;
    bool primary = false;
    std::string connection = "new";
    // Counts the candidates signalled, including those that signal then skips.
    std::size_t candidates = 0;
    bool completed = false;
    std::uint64_t rtp_in = 0;  // level intervals of decoded incoming audio
    // From 0 at -60 dB or quieter up to 128 at 0 dB.
    int power = 0;
    // The power last reported to the channel. -1 means none yet, which forces the first report.
    int power_sent = -1;
    bool speaking = false;
    // Null until the resident first sends a position.
    Json position;
    // Keyed by lower-case id, as is gains.
    std::map<std::string, bool> mutes;
    std::map<std::string, double> gains;
};

// Two locks with separate jobs: mutex guards the session table and task_mutex the queue of work.
// webrtcbin's callbacks go through post and take task_mutex alone, so they do not wait for a
// thread that is busy with the table.
struct VoiceServer::Impl {
    mutable std::mutex mutex;
    // Goes with mutex, and is signalled after a task or a public call has changed something, to
    // wake wait_until. Both are mutable because const methods lock and wait.
    mutable std::condition_variable changed;
    std::map<std::string, std::shared_ptr<VoiceSession>> sessions;

    std::mutex task_mutex;
    std::condition_variable task_ready;
    std::deque<std::function<void()>> tasks;
    std::thread worker;
    bool stopping = false;

    // A message to send once the table's lock is released.
    struct Outgoing {
        GstWebRTCDataChannel* channel;
        std::string text;
    };

    // Started in the body, once all members are initialized, as run reads them at once.
    Impl() {
        worker = std::thread([this] { run(); });
    }
    // run empties the queue before it returns, so the join also waits for the work already queued.
    // The lock is released first, because the worker needs it to see stopping.
    ~Impl() {
        {
            std::lock_guard lock(task_mutex);
            stopping = true;
        }
        task_ready.notify_all();
        if (worker.joinable()) worker.join();
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(task_mutex);
            // Once the server is stopping no task is accepted, so the worker's last pass over the
            // queue comes to an end.
            if (stopping) return;
            tasks.push_back(std::move(task));
        }
        task_ready.notify_one();
    }

    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(task_mutex);
                task_ready.wait(lock, [&] { return stopping || !tasks.empty(); });
                // Stopping alone is not enough to leave: tasks queued earlier still run.
                if (stopping && tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Runs with task_mutex released, so callbacks can go on queueing while a task works.
            // Tasks run one at a time in the order they were posted, which on_data_channel relies
            // on.
            task();
            changed.notify_all();
        }
    }

    // Call this with the table's lock released. It drops the reference that queue took on each
    // channel, and empties the list so that nothing is sent or released twice.
    static void send_all(std::vector<Outgoing>& out) {
        for (auto& o : out) {
            g_signal_emit_by_name(o.channel, "send-string", o.text.c_str());
            g_object_unref(o.channel);
        }
        out.clear();
    }

    // Under the lock: queues `message` for a session whose data channel is up.
    static void queue(std::vector<Outgoing>& out, const VoiceSession& s, const Json& message) {
        if (!s.data) return;
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        // A channel can be adopted before it has opened or remain after it has closed. Messages
        // for it are dropped then, not kept for later.
        g_object_get(s.data, "ready-state", &state, nullptr);
        if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
        // The message holds its own reference to the channel, so the channel outlives the lock
        // even if another thread ends the session before send_all gets to it.
        out.push_back({GST_WEBRTC_DATA_CHANNEL(g_object_ref(s.data)), message.dump()});
    }

    // Under the lock: `message` to every joined session of a channel but `except`.
    void queue_channel(std::vector<Outgoing>& out, const std::string& channel, const std::string& except, const Json& message) {
        // Leaves out by session id, not by agent: another session of the same agent on this
        // channel still gets the message.
        for (auto& [id, s] : sessions)
            if (s->joined && s->channel == channel && id != except) queue(out, *s, message);
    }

    // Under the lock: removes a session, telling its channel; answers the pipeline to stop.
    std::shared_ptr<VoiceSession> take(const std::string& id, std::vector<Outgoing>& out) {
        auto it = sessions.find(id);
        if (it == sessions.end()) return nullptr;
        auto s = it->second;
        sessions.erase(it);
        // Just a primary session says that it leaves, matching join, which announces primaries
        // alone to the others.
        if (s->joined && s->primary) queue_channel(out, s->channel, id, Json{{s->agent, {{"l", true}}}});
        return s;
    }

    // Call this without the table's lock and on a session already taken out of the table, so that
    // nobody else can find its pointers. Null is accepted, and the pointers are cleared, so a
    // second call does nothing.
    static void stop_pipeline(const std::shared_ptr<VoiceSession>& s) {
        if (!s) return;
        if (s->data) {
            g_object_unref(s->data);
            s->data = nullptr;
        }
        if (s->pipeline) {
            // A pipeline has to reach the NULL state before its last reference goes. The change
            // waits for the streaming threads to finish, which is why it must not be made from one
            // of them.
            gst_element_set_state(s->pipeline, GST_STATE_NULL);
            if (s->webrtc) gst_object_unref(s->webrtc);
            gst_object_unref(s->pipeline);
            s->pipeline = nullptr;
            s->webrtc = nullptr;
        }
    }

    // Removes the session, tells its channel, then stops its pipeline. Taking it out under the
    // lock lets one caller win: a second end for the same id gets null from take and does nothing.
    // The sending and the slow stop come after the lock is released.
    void end(const std::string& id) {
        std::vector<Outgoing> out;
        std::shared_ptr<VoiceSession> s;
        {
            std::lock_guard lock(mutex);
            s = take(id, out);
        }
        send_all(out);
        stop_pipeline(s);
    }

    // ---- work queued from webrtcbin's threads ----

    void adopt(const std::string& id, GstWebRTCDataChannel* channel) {
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(id);
            // A session keeps the first data channel it is offered. The reference passes to the
            // session by clearing the local pointer; for a later channel, or a session already
            // gone, it is dropped below.
            if (it != sessions.end() && !it->second->data) {
                it->second->data = channel;
                channel = nullptr;
            }
        }
        if (channel) g_object_unref(channel);
    }

    void on_text(const std::string& id, const std::string& text) {
        if (text.size() > kMaxDataText) return;
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so
        // the next line ignores it.
        const Json msg = Json::parse(text, nullptr, false);
        if (!msg.is_object()) return;
        std::vector<Outgoing> out;
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(id);
            if (it == sessions.end()) return;
            VoiceSession& s = *it->second;
            // The join is handled first, so one message can join and also carry a position, mutes
            // and gains.
            if (auto j = msg.find("j"); j != msg.end() && j->is_object()) join(s, *j, out);
            // A message with sp or lp replaces the whole position: keys it lacks are forgotten,
            // not merged from the last one. sh or lh alone changes nothing.
            if (msg.contains("sp") || msg.contains("lp")) {
                Json where = Json::object();
                for (const char* key : {"sp", "sh", "lp", "lh"})
                    if (msg.contains(key) && msg[key].is_object()) where[key] = msg[key];
                s.position = std::move(where);
            }
            // Entries with a malformed id or a value that is not a boolean are skipped one by one;
            // the rest of the message still counts.
            if (auto m = msg.find("m"); m != msg.end() && m->is_object())
                for (const auto& [who, muted] : m->items())
                    if (is_id_text(who) && muted.is_boolean() && (s.mutes.size() < kMaxControlEntries || s.mutes.count(lower(who))))
                        s.mutes[lower(who)] = muted.get<bool>();
            if (auto g = msg.find("ug"); g != msg.end() && g->is_object())
                for (const auto& [who, gain] : g->items())
                    if (is_id_text(who) && gain.is_number() && (s.gains.size() < kMaxControlEntries || s.gains.count(lower(who))))
                        s.gains[lower(who)] = gain.get<double>();
        }
        send_all(out);
    }

    // Under the lock: a join. The joiner hears its acknowledgement with the server's version and,
    // once it joins as the primary presence, who else is on the channel; the others hear of it.
    void join(VoiceSession& s, const Json& j, std::vector<Outgoing>& out) {
        // Remembered before the flags change, so a repeated join is acknowledged again but not
        // announced to the others a second time.
        const bool was_primary = s.joined && s.primary;
        s.joined = true;
        // A join can raise a session to primary, but a later one without p does not lower it.
        if (j.contains("p") && j["p"].is_boolean() && j["p"].get<bool>()) s.primary = true;
        Json ack{{s.agent, {{"j", s.primary ? Json{{"p", true}} : Json::object()}, {"V", kVersion}}}};
        if (s.primary) {
            for (auto& [other_id, other] : sessions) {
                if (other.get() == &s || !other->joined || !other->primary || other->channel != s.channel) continue;
                // Power and speaking go along because on_level reports changes: a peer with a
                // steady level might otherwise stay unknown to the joiner for long.
                ack[other->agent] = {{"j", {{"p", true}}}, {"p", other->power}, {"v", other->speaking}};
            }
        }
        queue(out, s, ack);
        // Queued after the acknowledgement, and without the joiner itself.
        if (s.primary && !was_primary) queue_channel(out, s.channel, s.id, Json{{s.agent, {{"j", {{"p", true}}}}}});
    }

    void on_level(const std::string& id, double db) {
        std::vector<Outgoing> out;
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(id);
            if (it == sessions.end()) return;
            VoiceSession& s = *it->second;
            ++s.rtp_in;
            // Digital silence measures as minus infinity, which becomes -100 and is then clamped
            // to -60.
            const double clamped = std::clamp(std::isfinite(db) ? db : -100.0, -60.0, 0.0);
            // Maps -60..0 dB onto 0..128. For example, -45 dB gives 15 * 128 / 60 = 32 and -30 dB
            // gives 64.
            s.power = static_cast<int>(std::lround((clamped + 60.0) * 128.0 / 60.0));
            const bool speaking = db > kSpeakingDb;
            // Before a primary join the level is recorded for describe but not sent. power_sent
            // stays -1, so the first level after the join is reported whatever it is.
            if (!s.joined || !s.primary) {
                s.speaking = speaking;
                return;
            }
            // Keeps small wavering off the channel. With 64 sent last and speaking unchanged, 70
            // is held back and 72 is sent. The comparison is with the last power sent, so a slow
            // drift is reported once it adds up to 8.
            if (speaking == s.speaking && s.power_sent >= 0 && std::abs(s.power - s.power_sent) < 8) return;
            s.speaking = speaking;
            s.power_sent = s.power;
            const Json report{{s.agent, {{"p", s.power}, {"v", s.speaking}}}};
            // The speaker's own session gets the report too.
            for (auto& [other_id, other] : sessions)
                if (other->joined && other->channel == s.channel) queue(out, *other, report);
        }
        send_all(out);
    }

    void on_connection(const std::string& id, const std::string& state) {
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(id);
            if (it == sessions.end()) return;
            it->second->connection = state;
        }
        // Outside the lock, because end takes it again. "disconnected" does not end the session,
        // since such a connection can still recover.
        if (state == "failed" || state == "closed") end(id);
    }
};

namespace {

// What a webrtcbin callback knows: the server and the session it belongs to.
struct CallbackContext {
    VoiceServer::Impl* impl;
    std::string id;
};

// Runs when the signal connection goes away, so a context lives as long as the handler that uses
// it.
void free_context(gpointer data, GClosure*) { delete static_cast<CallbackContext*>(data); }

void on_channel_text(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    auto* ctx = static_cast<CallbackContext*>(data);
    // The text is copied because the callback's pointer is not ours to keep until the task runs.
    ctx->impl->post([impl = ctx->impl, id = ctx->id, text = std::string(text ? text : "")] { impl->on_text(id, text); });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* ctx = static_cast<CallbackContext*>(data);
    // Adopted before its first message can be queued.
    g_object_ref(channel);
    // The task takes over the reference added above. The queue keeps its order, so posting this
    // before connecting the handler puts adoption ahead of any text.
    ctx->impl->post([impl = ctx->impl, id = ctx->id, channel] { impl->adopt(id, channel); });
    g_signal_connect_data(channel, "on-message-string", G_CALLBACK(on_channel_text), new CallbackContext{*ctx}, free_context,
                          GConnectFlags(0));
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* ctx = static_cast<CallbackContext*>(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    ctx->impl->post([impl = ctx->impl, id = ctx->id, name = std::string(connection_name(state))] { impl->on_connection(id, name); });
}

// Incoming audio: depayload, decode and measure it.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    // webrtcbin also announces its sink pads, such as the one the tone feeds; the source pads are
    // those that carry incoming audio.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto* pipeline = static_cast<GstElement*>(data);
    GError* error = nullptr;
    // The interval is in nanoseconds, a quarter of a second, so rtp_in grows by about four a
    // second while audio flows. TRUE asks for ghost pads, which gives the bin the "sink" pad used
    // below.
    GstElement* bin = gst_parse_bin_from_description(
        "queue ! rtpopusdepay ! opusdec ! audioconvert ! level post-messages=true interval=250000000 ! fakesink sync=false",
        TRUE, &error);
    if (!bin) {
        if (error) g_error_free(error);
        return;
    }
    gst_bin_add(GST_BIN(pipeline), bin);
    // A bin added to a running pipeline does not start by itself. It is brought to the pipeline's
    // state before the link, so it is ready for the first packets.
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

// Called on whichever thread posts the message, so it does no more than read the level and queue
// it. Every message is dropped here, as nothing else reads this bus and they would pile up.
GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer data) {
    auto* ctx = static_cast<CallbackContext*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
        const GstStructure* s = gst_message_get_structure(message);
        // The tone's branch has no level element, so these reports measure the resident's audio
        // alone.
        if (s && gst_structure_has_name(s, "level")) {
            const GValue* rms = gst_structure_get_value(s, "rms");
            double db = -100.0;
            // The level element still reports in a GValueArray.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (rms && G_VALUE_TYPE(rms) == g_value_array_get_type()) {
                auto* values = static_cast<GValueArray*>(g_value_get_boxed(rms));
                // The first audio channel stands for the whole; without any value the level stays
                // at -100.
                if (values && values->n_values > 0) db = g_value_get_double(g_value_array_get_nth(values, 0));
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
            ctx->impl->post([impl = ctx->impl, id = ctx->id, db] { impl->on_level(id, db); });
        }
    }
    // A message dropped is the handler's to release: one kept holds its sender, and with it the
    // session's pipeline and ICE agent after the session has ended.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void free_bus_context(gpointer data) { delete static_cast<CallbackContext*>(data); }

// ICE gathers on 127.0.0.1 only, over UDP, and never asks a router for a port mapping (libnice
// would otherwise start UPnP discovery, SSDP multicast on every interface). False when the
// agent cannot be reached to say so.
bool loopback_ice(GstElement* webrtc) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return false;
    NiceAgent* agent = nullptr;
    // Asking for a property that the class lacks would log a warning and leave agent null, so its
    // existence is checked first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        NiceAddress address;
        nice_address_init(&address);
        // Once a local address has been added, libnice gathers on the addresses given and does not
        // look through the machine's interfaces. This has to happen before gathering starts.
        nice_address_set_from_string(&address, "127.0.0.1");
        nice_agent_add_local_address(agent, &address);
        g_object_unref(agent);
    }
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    gst_object_unref(ice);
    // The reference is already dropped; the pointer is just compared with null here.
    return agent != nullptr;
}

}  // namespace

VoiceServer& VoiceServer::instance() {
    // Lives as long as the process: webrtcbin's threads may call back until the very end.
    static VoiceServer* server = new VoiceServer();
    return *server;
}

VoiceServer::VoiceServer() {
    static std::once_flag once;
    // GStreamer must be initialized before any other call to it, and once is enough for however
    // many servers are made.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    impl_ = std::make_unique<Impl>();
}

// The callbacks hold a plain pointer to Impl, so the pipelines are stopped while it still exists.
VoiceServer::~VoiceServer() { reset(); }

// Names of the absent elements with a space between them, or empty when all are there. Some, such
// as nicesrc and dtlssrtpenc, are created inside webrtcbin and do not appear in the launch text,
// so parsing that text would not reveal their absence.
std::string VoiceServer::missing_elements() {
    std::string missing;
    for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "sctpenc", "opusenc", "opusdec",
                             "rtpopuspay", "rtpopusdepay", "audiotestsrc", "level", "audioconvert", "audioresample"}) {
        GstElementFactory* f = gst_element_factory_find(name);
        if (f) gst_object_unref(f);
        else missing += std::string(missing.empty() ? "" : " ") + name;
    }
    return missing;
}

// Runs on the caller's thread and blocks it through the whole exchange: check the offer, enter a
// session, build and start its pipeline, negotiate, then wait for the candidates. After the
// session is in the table, each failure goes through fail, which takes it out again.
VoiceAnswer VoiceServer::provision(const VoiceProvision& request) {
    VoiceAnswer answer;
    if (request.offer.empty() || request.offer.size() > kMaxOfferBytes) {
        answer.error = "Bad SDP offer";
        return answer;
    }
    if (const std::string missing = missing_elements(); !missing.empty()) {
        answer.error = "The voice server lacks " + missing;
        return answer;
    }
    int opus_pt = -1;
    const std::string offer = loopback_offer(request.offer, opus_pt);
    GstSDPMessage* sdp = nullptr;
    // Text that parses but describes no media is refused as well, as there would be nothing to
    // answer.
    if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK || !sdp || gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp) gst_sdp_message_free(sdp);
        answer.error = "Bad SDP offer";
        return answer;
    }
    auto s = std::make_shared<VoiceSession>();
    s->id = random_hex(16);
    s->agent = lower(request.agent_id);
    s->channel = request.channel;
    {
        std::lock_guard lock(impl_->mutex);
        // The check and the entry share one lock, so two calls at once cannot both take the last
        // place. This returns directly rather than through fail, which would take the same lock
        // again.
        if (impl_->sessions.size() >= kMaxSessions) {
            gst_sdp_message_free(sdp);
            answer.error = "The voice server is full";
            return answer;
        }
        // Entered before the pipeline exists: the place is reserved, and callbacks can find the
        // session by id as soon as they begin.
        impl_->sessions[s->id] = s;
    }
    // Must be called without the table's lock, since end takes it. It does not free the parsed
    // offer, so until the offer is handed to a description the caller frees it first.
    auto fail = [&](const std::string& why) {
        impl_->end(s->id);
        answer = VoiceAnswer{};
        answer.error = why;
        return answer;
    };
    // Without a usable Opus payload type in the offer, the tone is sent as 111.
    if (opus_pt < 0 || opus_pt > 127) opus_pt = 111;
    // Each session's tone has a pitch of its own, quiet enough to sit under speech.
    const int pitch = 330 + static_cast<int>(std::hash<std::string>{}(s->id) % 8) * 55;
    const std::string pt = std::to_string(opus_pt);
    const std::string launch =
        "webrtcbin name=peer bundle-policy=max-bundle audiotestsrc is-live=true wave=sine volume=0.02 freq=" +
        std::to_string(pitch) + " ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=" + pt +
        " ! application/x-rtp,media=audio,encoding-name=OPUS,payload=" + pt + " ! peer.";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    if (!pipeline) {
        std::string why = error ? error->message : "no pipeline";
        if (error) g_error_free(error);
        gst_sdp_message_free(sdp);
        return fail("The voice server could not start a session: " + why);
    }
    GstElement* webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "peer");
    {
        std::lock_guard lock(impl_->mutex);
        // Stored before anything else can fail, so that end finds the pipeline and stops it.
        s->pipeline = pipeline;
        s->webrtc = webrtc;
    }
    if (!loopback_ice(webrtc)) {
        gst_sdp_message_free(sdp);
        return fail("The voice server could not keep its ICE agent on loopback");
    }
    // The handlers are connected before the pipeline starts, so no early event is missed. Each
    // gets a context of its own because each frees its own.
    g_signal_connect_data(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), new CallbackContext{impl_.get(), s->id},
                          free_context, GConnectFlags(0));
    g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state),
                          new CallbackContext{impl_.get(), s->id}, free_context, GConnectFlags(0));
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(on_pad_added), pipeline);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, on_bus, new CallbackContext{impl_.get(), s->id}, free_bus_context);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_sdp_message_free(sdp);
        return fail("The voice server could not start a session");
    }

    // The description takes over the parsed offer, which is why no failure from here on frees it
    // separately.
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-remote-description", remote, promise);
    std::string why = promise_error(await_promise(promise));
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(remote);
    // "no reply" is let through, because a promise settled without a structure also gives that
    // text and does not mean an error.
    if (!why.empty() && why != "no reply") return fail("Bad SDP offer: " + why);

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
    const GstStructure* reply = await_promise(promise);
    GstWebRTCSessionDescription* local = nullptr;
    // gst_structure_get hands out a copy, so the answer outlives the promise it came with.
    if (reply && gst_structure_has_field(reply, "answer"))
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local, nullptr);
    // Read before the promise is released, as the reply goes with it.
    why = local ? std::string() : promise_error(reply);
    gst_promise_unref(promise);
    if (!local) return fail("The voice server could not answer the offer: " + why);
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-local-description", local, promise);
    // Waits so that the local description is in place before the gathering it sets off is polled;
    // the result is not looked at.
    await_promise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(local);

    // Every candidate goes in the answer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGatherLimitMs);
    for (;;) {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read back from webrtcbin instead of using the answer created above, which was made before
    // the candidates were gathered.
    answer.sdp = description_text(webrtc, "local-description");
    if (answer.sdp.empty()) return fail("The voice server could not answer the offer");
    answer.ok = true;
    answer.viewer_session = s->id;
    impl_->changed.notify_all();
    return answer;
}

// False when the session is unknown or has no pipeline yet. A candidate that is refused does not
// change the result.
bool VoiceServer::signal(const std::string& viewer_session, const std::vector<VoiceCandidate>& candidates, bool completed) {
    GstElement* webrtc = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->sessions.find(viewer_session);
        if (it == impl_->sessions.end() || !it->second->webrtc) return false;
        VoiceSession& s = *it->second;
        s.candidates += candidates.size();
        // Once set, completed stays set, even if later calls pass false.
        s.completed = s.completed || completed;
        // A reference of our own keeps webrtcbin alive while candidates are added outside the
        // lock, even if the session is ended meanwhile.
        webrtc = GST_ELEMENT(gst_object_ref(s.webrtc));
    }
    for (const VoiceCandidate& c : candidates) {
        std::string line = c.line.rfind("a=", 0) == 0 ? c.line.substr(2) : c.line;
        // Skips the empty line, addresses off loopback, and media indexes outside 0..64; the check
        // for a negative index also keeps the cast to unsigned sound.
        if (line.empty() || !loopback_candidate(line) || c.mline < 0 || c.mline > 64) continue;
        g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(c.mline), line.c_str());
    }
    gst_object_unref(webrtc);
    impl_->changed.notify_all();
    return true;
}

bool VoiceServer::logout(const std::string& viewer_session) {
    {
        std::lock_guard lock(impl_->mutex);
        // This lookup decides the result. If another thread ends the session before the call
        // below, end finds nothing and does no harm.
        if (!impl_->sessions.count(viewer_session)) return false;
    }
    impl_->end(viewer_session);
    impl_->changed.notify_all();
    return true;
}

void VoiceServer::reset() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(impl_->mutex);
        // The ids are copied first because end takes this lock and erases from the table, which
        // would upset a loop over it.
        for (const auto& [id, s] : impl_->sessions) ids.push_back(id);
    }
    for (const auto& id : ids) impl_->end(id);
    impl_->changed.notify_all();
}

// Builds a copy of the table under the lock, so a caller can read it at leisure while sessions
// change.
Json VoiceServer::describe() const {
    std::lock_guard lock(impl_->mutex);
    Json all = Json::array();
    for (const auto& [id, s] : impl_->sessions) {
        Json mutes = Json::object(), gains = Json::object();
        for (const auto& [who, m] : s->mutes) mutes[who] = m;
        for (const auto& [who, g] : s->gains) gains[who] = g;
        all.push_back({{"viewerSession", id},
                       {"agentId", s->agent},
                       {"channel", s->channel},
                       {"joined", s->joined},
                       {"primary", s->primary},
                       {"connection", s->connection},
                       {"dataChannel", s->data != nullptr},
                       {"candidates", s->candidates},
                       {"completed", s->completed},
                       {"rtpIn", s->rtp_in},
                       {"power", s->power},
                       {"speaking", s->speaking},
                       {"position", s->position},
                       {"mutes", mutes},
                       {"gains", gains}});
    }
    return all;
}

// The predicate runs on a copy, with no lock held, so it may call the server itself. It is tried
// before the time is checked, so even a limit of 0 gives it one try.
bool VoiceServer::wait_until(const std::function<bool(const Json&)>& pred, std::uint64_t limit_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        if (pred(describe())) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::unique_lock lock(impl_->mutex);
        // A change between describe and this wait would signal nobody, so the wait is cut at 50 ms
        // and the table looked at again. Waking early for no reason just costs another look.
        impl_->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
}

}  // namespace zoph::grid
