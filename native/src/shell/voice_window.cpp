// The desktop window's voice commands (see voice_window.hpp). One worker thread runs them in
// order, so a peer's offer, answer and messages keep their order and the GTK thread never waits.
#include "shell/voice_window.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/circuit/circuit.hpp"
#include "bridge/session/state.hpp"
#include "commands/dispatch.hpp"
#include "core/events.hpp"
#include "core/state_registry.hpp"
#include "options.hpp"
#include "shell/voice_media.hpp"

namespace zoph {

namespace {

constexpr std::size_t kMaxPeers = 8;             // nearby, a few neighbours and a call
constexpr std::size_t kMaxMessageBytes = 65536;  // one data-channel text
constexpr std::size_t kMaxQueued = 256;          // commands waiting for the worker
// Every peer's reports share this one event name; the page tells peers apart by the "peer" field
// that report() adds.
constexpr const char* kEvent = "corvale-viewer://voice-media";

// `mutex` guards `jobs`, `peers` and `next_peer`. It is held for short map and queue steps, not
// while a job runs or a peer is closed, so other threads can post at any time.
struct Worker {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::map<std::int64_t, std::shared_ptr<VoicePeer>> peers;
    std::int64_t next_peer = 1;
    std::thread thread;

    Worker() {
        thread = std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex);
                    // The predicate covers both a spurious wake-up and a job posted before the
                    // wait began, so front() never meets an empty queue.
                    ready.wait(lock, [&] { return !jobs.empty(); });
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                // Runs with the mutex released: jobs lock it again through peer(), open_peer() and
                // the close command, and a std::mutex locked twice by one thread would hang the
                // worker.
                job();
            }
        });
        // The loop has no exit, so the thread cannot be joined. Detaching suits it because
        // worker() never deletes the object that `this` points to.
        thread.detach();
    }

    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            // Counts waiting jobs, not the one running: with 256 waiting the next is refused, and
            // voice_window_message then answers "Voice is busy".
            if (jobs.size() >= kMaxQueued) return false;
            jobs.push_back(std::move(job));
        }
        ready.notify_one();
        return true;
    }

    // Hands out a shared_ptr copy, so a peer that voice_window_close_all takes from the map on
    // another thread stays alive until the running command is done with it.
    std::shared_ptr<VoicePeer> peer(std::int64_t id) {
        std::lock_guard lock(mutex);
        auto it = peers.find(id);
        return it == peers.end() ? nullptr : it->second;
    }
};

Worker& worker() {
    // Lives as long as the process: a peer's callbacks may come until the very end.
    static Worker* w = new Worker();
    return *w;
}

// Takes `extra` by value to add the two common fields: {"state": "connected"} from peer 3 goes out
// with "peer": 3 and "kind": "state" beside it. It touches nothing in Worker, so peer callbacks
// need no lock here.
void report(std::int64_t peer, const char* kind, Json extra) {
    extra["peer"] = peer;
    extra["kind"] = kind;
    emit_event(kEvent, extra);
}

CommandResult open_peer(Args& a) {
    VoicePeerOptions options;
    if (auto servers = a.opt_text_list("iceServers")) options.stun_servers = *servers;
    // A voice server may be on this machine or its network only while private hosts are allowed:
    // its private candidates are then tried. With the region on this machine (a grid run here)
    // the voice server answers on loopback alone, and the peer gathers nowhere else; otherwise
    // it gathers on loopback as well as on every address.
    const auto app = managed<AppState>();
    const auto live = app ? app->current_session() : nullptr;
    // Without app state or a session this is false, so the peer is set up as for a region
    // elsewhere.
    const bool region_here = live && live->sim_address().address().is_loopback();
    // The first two flags are never both true. Private hosts allowed and region here:
    // loopback_only; allowed and region elsewhere: with_loopback; not allowed: all three flags are
    // false.
    options.loopback_only = allow_private_hosts() && region_here;
    options.with_loopback = allow_private_hosts() && !region_here;
    options.private_candidates = allow_private_hosts();
    options.input_device = a.opt_text("inputDevice").value_or("");
    options.output_device = a.opt_text("outputDevice").value_or("");
    Worker& w = worker();
    std::int64_t id = 0;
    {
        std::lock_guard lock(w.mutex);
        // The limit check and the insertion below lock separately. That holds because open_peer
        // runs on the worker thread alone, so no second open can slip in between. A refused open
        // uses up no id.
        if (w.peers.size() >= kMaxPeers) return CommandResult::fail("Too many voice connections");
        // Ids count up from 1 and are not reused after a close, so a late report of an old peer
        // cannot be taken for a newer one's.
        id = w.next_peer++;
    }
    VoicePeerEvents events;
    // The callbacks capture the id alone. Capturing the shared_ptr would make the peer own itself
    // through its own events and never be freed.
    events.on_open = [id] { report(id, "open", Json::object()); };
    events.on_message = [id](const std::string& text) {
        // A longer incoming text is dropped without a report: 65536 bytes pass, 65537 do not. The
        // send command answers an error for the same excess.
        if (text.size() <= kMaxMessageBytes) report(id, "message", Json{{"text", text}});
    };
    events.on_state = [id](const std::string& state) { report(id, "state", Json{{"state", state}}); };
    events.on_candidate = [id](const std::string& mid, std::int64_t mline, const std::string& line) {
        report(id, "candidate", Json{{"sdpMid", mid}, {"sdpMLineIndex", mline}, {"candidate", line}});
    };
    events.on_track = [id] { report(id, "track", Json::object()); };
    auto peer = std::make_shared<VoicePeer>(std::move(options), std::move(events));
    std::lock_guard lock(w.mutex);
    w.peers[id] = std::move(peer);
    return Json{{"peer", id}};
}

// Looks the peer up under the lock, then runs `body` without it, so a slow offer or answer does
// not block post() on another thread.
CommandResult with_peer(Args& a, const std::function<CommandResult(VoicePeer&)>& body) {
    auto peer = worker().peer(a.integer("peer"));
    if (!peer) return CommandResult::fail("No such voice connection");
    return body(*peer);
}

CommandResult run(const std::string& cmd, Args& a) {
    if (cmd == "voice_media_probe") {
        const std::string missing = voice_media_missing();
        const std::string microphone = voice_microphone_status();
        return Json{{"available", missing.empty()}, {"missing", missing}, {"canCapture", microphone.empty()},
                    {"microphone", microphone}};
    }
    if (cmd == "voice_media_devices") {
        const VoiceDevices devices = voice_devices();
        auto list = [](const std::vector<VoiceDevice>& found) {
            Json out = Json::array();
            for (const auto& d : found) out.push_back({{"deviceId", d.id}, {"label", d.label}, {"isDefault", d.is_default}});
            return out;
        };
        return Json{{"inputs", list(devices.inputs)}, {"outputs", list(devices.outputs)}};
    }
    if (cmd == "voice_media_open") return open_peer(a);
    if (cmd == "voice_media_offer")
        return with_peer(a, [&](VoicePeer& p) -> CommandResult {
            const auto gather = a.opt_unsigned_int("gatherMs").value_or(3000);
            // The wait holds up the single worker and every voice command behind it, hence the
            // cap: 20000 becomes 10000, and an absent value means 3000.
            auto offer = p.create_offer(std::min<std::uint64_t>(gather, 10000));
            if (!offer) return CommandResult::fail(offer.error);
            return Json{{"sdp", *offer}};
        });
    if (cmd == "voice_media_answer")
        return with_peer(a, [&](VoicePeer& p) -> CommandResult {
            const std::string error = p.set_answer(a.text("sdp"));
            if (!error.empty()) return CommandResult::fail(error);
            return Json(nullptr);
        });
    if (cmd == "voice_media_candidate")
        return with_peer(a, [&](VoicePeer& p) -> CommandResult {
            p.add_candidate(a.integer("sdpMLineIndex"), a.text("candidate"));
            return Json(nullptr);
        });
    if (cmd == "voice_media_send")
        return with_peer(a, [&](VoicePeer& p) -> CommandResult {
            const std::string text = a.text("text");
            if (text.size() > kMaxMessageBytes) return CommandResult::fail("Voice message too long");
            return Json{{"sent", p.send(text)}};
        });
    if (cmd == "voice_media_audio")
        return with_peer(a, [&](VoicePeer& p) -> CommandResult {
            // Only the settings that are present are applied. For a device, "" counts as present
            // and asks for the default, while a missing key leaves the device alone and out of the
            // answer.
            if (auto muted = a.opt_flag("muted")) p.set_muted(*muted);
            if (auto gain = a.opt_number("gain")) p.set_gain(*gain);
            if (auto volume = a.opt_number("volume")) p.set_volume(*volume);
            // A device that is gone falls back to the default; the answer says which is in use.
            Json used = Json::object();
            if (auto input = a.opt_text("input")) used["input"] = p.set_input_device(*input);
            if (auto output = a.opt_text("output")) used["output"] = p.set_output_device(*output);
            return used;
        });
    if (cmd == "voice_media_stats")
        return with_peer(a, [&](VoicePeer& p) -> CommandResult {
            // The figures the browser's own peer reports: what went out, in which codec.
            const VoicePeer::AudioOut out = p.audio_out();
            Json answer{{"open", p.data_channel_open()}, {"audioFramesIn", p.audio_frames_in()}, {"micLevel", nullptr},
                        {"out", nullptr}};
            // "out" stays null until the peer reports an outgoing stream, so zero packets and no
            // stream yet can be told apart. The codec is fixed text, not read from the peer.
            if (out.known)
                answer["out"] = Json{{"packets", out.packets},
                                     {"bytes", out.bytes},
                                     {"codec", {{"mimeType", "audio/opus"}, {"clockRate", 48000}, {"channels", 2}}}};
            return answer;
        });
    if (cmd == "voice_media_close") {
        // Declared outside the locked block so that both close() and the release of this reference
        // happen after the mutex is free. An unknown id also answers null, so closing twice is no
        // error.
        std::shared_ptr<VoicePeer> peer;
        {
            std::lock_guard lock(worker().mutex);
            auto it = worker().peers.find(a.integer("peer"));
            if (it != worker().peers.end()) {
                peer = it->second;
                worker().peers.erase(it);
            }
        }
        if (peer) peer->close();
        return Json(nullptr);
    }
    return CommandResult::fail(cmd + " is unknown");
}

// Must list the same names as the branches of run(): a command missing here is never queued, and
// voice_window_message returns false for it.
bool known(const std::string& cmd) {
    static const char* const kNames[] = {"voice_media_probe", "voice_media_devices", "voice_media_open",
                                         "voice_media_offer", "voice_media_answer", "voice_media_candidate",
                                         "voice_media_send",  "voice_media_audio",   "voice_media_stats",
                                         "voice_media_close"};
    for (const char* n : kNames)
        if (cmd == n) return true;
    return false;
}

}  // namespace

bool voice_window_message(std::string_view text, Reply reply) {
    // Parsing without exceptions turns malformed text into a value that is not an object, so it
    // too returns false, with `reply` not called.
    Json msg = Json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number() || !msg.contains("cmd") || !msg["cmd"].is_string())
        return false;
    const std::string cmd = msg["cmd"].get<std::string>();
    if (!known(cmd)) return false;
    Json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : Json::object();
    auto answer = [id = msg["id"], reply](const CommandResult& r) {
        Json out{{"id", id}};
        if (r.ok) out["ok"] = r.value;
        else out["error"] = r.error;
        // Invalid UTF-8, in a device label for instance, is replaced. The default handling would
        // throw here, outside the job's try block, and end the process from the worker thread.
        reply(out.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    const bool queued = worker().post([cmd, args, answer] {
        Args a(cmd, args);
        CommandResult result;
        // A throwing command becomes a failed answer, so the page still hears back and the worker
        // goes on to the next job.
        try {
            result = run(cmd, a);
        } catch (const ArgError& e) {
            result = CommandResult::fail(e.what());
        } catch (const std::exception& e) {
            result = CommandResult::fail(e.what());
        }
        answer(result);
    });
    // This answer runs on the calling thread. The result is still true, because the message was a
    // voice command and has had its reply.
    if (!queued) answer(CommandResult::fail("Voice is busy"));
    return true;
}

void voice_window_close_all() {
    std::map<std::int64_t, std::shared_ptr<VoicePeer>> peers;
    {
        std::lock_guard lock(worker().mutex);
        // The swap empties the map in one step, so later commands find no such peer and a second
        // call has nothing to close. The peers are then closed on the caller's thread with the
        // mutex free.
        peers.swap(worker().peers);
    }
    for (auto& [id, p] : peers) p->close();
}

}  // namespace zoph
