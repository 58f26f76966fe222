#pragma once
// The desktop window's own voice commands, over the voice media layer (voice_media.hpp): the page's
// voice engine reaches its peer connections through them, since the window's web view has no WebRTC.
// The browser host does not know them (Chromium has WebRTC of its own), so there they are unknown
// commands. Each answers on a worker thread, never on the GTK thread; what a peer reports comes as
// the event "voice-media" {peer, kind: "open" | "message" | "state" | "candidate", ...}.
#include <string_view>

#include "shell/page_channel.hpp"

namespace zoph {

// True when the page message {"id", "cmd", "args"} names one of the window's voice commands;
// `reply` then receives its answer's wire text (once, on another thread).
bool voice_window_message(std::string_view text, Reply reply);
// Ends every peer (the window closes).
void voice_window_close_all();

}  // namespace zoph
