#pragma once
// Events from the core to the page: "corvale-viewer://<name>" with a JSON payload.
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

inline constexpr std::string_view kEventPrefix = "corvale-viewer://";

// The `kind` of a "session-lost" event: how the session ended. The page logs in again by itself
// only after a lost connection; a session the grid ended on purpose stays ended until the
// resident logs in again.
inline constexpr std::string_view kSessionConnectionLost = "lost";
inline constexpr std::string_view kSessionKicked = "kicked";
inline constexpr std::string_view kSessionLoggedOut = "logged-out";

// Letters and digits of any script and the characters - / : _ only.
bool valid_event_name(std::string_view name);

// Delivers the event to every page host and every native listener of that name.
// Fails (false) for an invalid name or a payload that cannot be serialised.
bool emit_event(std::string_view full_name, const Json& payload);

// A page host (desktop window, browser host) receives every event as name + serialised payload.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;
// Once a removal returns, the callback is not running and will not run again (a callback may remove
// itself; a callback must not remove another one that may be calling it).
int add_event_sink(EventSink sink);
void remove_event_sink(int id);

// Native listeners of one event name.
using NativeListener = std::function<void(const Json& payload)>;
int listen_native(std::string name, NativeListener listener);
void unlisten_native(int id);

// The base64 of the text's UTF-8 bytes and one terminating zero byte, as a JSON string.
Json nul_terminated_base64(std::string_view text);

}  // namespace zoph
