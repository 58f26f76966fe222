#pragma once
// Outside streams the page plays (a parcel's music): the core fetches each one through the
// guarded executor (checked and pinned address, every redirect checked) and hands the bytes to
// the page's media element on a loopback address, so the page's media stack never resolves or
// connects to an outside address itself. Each stream is reached only by its random token, only
// by the page (its exact origin, in the Origin header its media element sends in CORS mode), and
// only until the session ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

namespace zoph {

// Streams registered at once; registering one more forgets the oldest.
inline constexpr std::size_t kMaxRelayStreams = 8;
// Bytes held for a page that reads more slowly than the stream comes: past this the relay ends
// that stream rather than grow.
inline constexpr std::size_t kRelayBufferBytes = 4u * 1024 * 1024;
// Connections held at once. A connection that has not yet asked for a stream is let go, the
// oldest first, to make room for a new one; past that, a new connection is closed at once.
inline constexpr std::size_t kMaxRelayConnections = 16;

// Binds the loopback listener (127.0.0.1, a free port) on the runtime; idempotent. Answers false
// when it could not be bound.
bool start_stream_relay();
// "http://127.0.0.1:PORT" while the listener runs, else the empty text.
std::string stream_relay_origin();
// The origins of the page the shell serves ("zoph://app"; the browser host's own addresses): a
// request whose Origin is not one of them, or that has none, is refused.
void set_stream_relay_page_origins(std::vector<std::string> origins);
// Ends every registered stream (their tokens answer nothing from now on); at the end of a session.
void forget_relay_streams();

// Registers `url` (an http or https address; the guard judges it again at every fetch) and
// answers the loopback address the page's media element plays it from.
Outcome<std::string> relay_stream_url(std::string url, std::string user_agent);

}  // namespace zoph
