#pragma once
// The one path by which command bodies POST an LLSD XML document to a region capability and read
// the answer back as JSON.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace zoph {

struct AppState;
class Circuit;
class LlsdArrayStream;

// POSTs `body` to `url` with the session header; the decoded 2xx answer, or none (the reason goes
// only to the diagnostic log, with the target reduced to scheme, host and port).
boost::asio::awaitable<std::optional<Json>> post_llsd(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                      std::string url, std::string body);

// The same, to the circuit's capability of that name; none at once when there is no such
// capability.
boost::asio::awaitable<std::optional<Json>> post_llsd_to_cap(std::shared_ptr<AppState> app,
                                                             std::shared_ptr<Circuit> circuit, std::string cap_name,
                                                             std::string body);

// The same POST, its 2xx answer read as it arrives by `reader`, which hands the elements of its
// arrays over one by one: the rest of the answer, or none. The reader is shared with the exchange,
// which may outlive an abandoned wait.
boost::asio::awaitable<std::optional<Json>> post_llsd_streamed(std::shared_ptr<AppState> app,
                                                               std::shared_ptr<Circuit> circuit, std::string url,
                                                               std::string body,
                                                               std::shared_ptr<LlsdArrayStream> reader);
boost::asio::awaitable<std::optional<Json>> post_llsd_to_cap_streamed(std::shared_ptr<AppState> app,
                                                                      std::shared_ptr<Circuit> circuit,
                                                                      std::string cap_name, std::string body,
                                                                      std::shared_ptr<LlsdArrayStream> reader);

// Accepts a group or conference chat invitation through the live session's ChatSessionRequest
// capability; the answer is discarded.
boost::asio::awaitable<void> chat_session_accept_invitation(std::shared_ptr<AppState> app, std::string session_id);

}  // namespace zoph
