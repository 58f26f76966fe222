#pragma once
// Names for agent ids: the region's GetDisplayNames capability, 40 ids a request, and the
// UUIDNameRequest message where the capability fails or is missing. Resolved names go into
// the circuit's name cache; new or changed ones reach the page as "names-updated".
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

struct AppState;
class Circuit;

inline constexpr std::size_t kNameChunk = 40;

// Looks the ids up (in chunks of 40, one request after the other), caches and announces what
// resolved, releases radar lines waiting for those names and asks the rest by UDP. Never fails.
boost::asio::awaitable<void> resolve_display_names(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                   std::vector<std::string> ids);

// UUIDNameRequest, reliably, 40 ids a message; returns once the last one is handed over.
boost::asio::awaitable<void> request_names_udp(std::shared_ptr<Circuit> circuit, std::vector<std::string> ids);

// The agent record {id, name, displayName, userName} of one GetDisplayNames entry; none when
// the entry has no usable id or yields an empty name.
std::optional<Json> display_name_record(const Json& entry);

// The request URL of one chunk: the base (with "/" added when missing), "?" or "&", and
// "ids=" with each id percent-encoded (unreserved bytes kept), joined by "&".
std::string display_names_url(std::string_view cap_url, const std::vector<std::string>& ids);

}  // namespace zoph
