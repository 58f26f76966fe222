#pragma once
// The page contract shared by both hosts: wire messages from the page are parsed here, the
// shell's own page operations ("plugin:...") are answered here, and every other name goes to
// the command dispatcher.
#include <functional>
#include <string>
#include <string_view>

namespace zoph {

// Receives the answer's wire text; may be called on any thread.
using Reply = std::function<void(std::string wire_text)>;

// Handles one message {"id": N, "cmd": "name", "args": {...}}. `reply` receives exactly one
// answer {"id": N, "ok": value} or {"id": N, "error": "text"}, possibly later and on another
// thread. A message without a numeric id cannot be answered: it is dropped, `reply` is never
// called and the result is false.
bool handle_page_message(std::string_view text, Reply reply);

// Handles the message on the page strand, the one runtime strand on which both hosts take page
// messages in order (synchronous commands run there one at a time), so that a host's own thread
// (the window's main loop, a socket's reader) never waits for a command. `refused` runs on the
// strand for a message handle_page_message drops.
void post_page_message(std::string text, Reply reply, std::function<void()> refused = {});

// {"event": name, "payload": payload} from an already serialised payload.
std::string event_wire_text(const std::string& name, const std::string& payload_json);

}  // namespace zoph
