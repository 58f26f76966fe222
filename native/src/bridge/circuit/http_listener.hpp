#pragma once
// The circuit's local HTTP endpoint: the simulator posts messages under /message/<name> or
// /trusted-message/<name>; each becomes the event "http-message".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

class Circuit;

inline constexpr std::size_t MAX_HTTP_HANDLERS = 8;
inline constexpr std::size_t HTTP_REQUEST_CAP = 1048576;

boost::asio::awaitable<void> circuit_http_listener_task(std::shared_ptr<Circuit> circuit, std::uint16_t port);

// Whether the buffer holds a whole request (header end plus Content-Length bytes of body).
bool http_request_complete(std::string_view buffer);
// The event payload of one request, or none when it yields no event.
std::optional<Json> http_message_payload(std::string_view request, const std::string& session_id);

}  // namespace zoph
