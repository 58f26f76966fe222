#pragma once
// The objects room: what the object commands call. The object table and its geometry
// (object_table.hpp), the nearby-object list (nearby.hpp) and the bodies of the object messages
// (object_messages.hpp) come with it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/objects/nearby.hpp"
#include "bridge/objects/object_messages.hpp"
#include "bridge/objects/object_table.hpp"
#include "core/json.hpp"

namespace zoph {

struct AppState;
class Circuit;

inline constexpr std::uint64_t kPropertiesRefreshAgeMs = 29999;

// POSTs the 360-degree interest-list mode to the region's InterestList capability; true only
// for a 2xx answer (every failure is one diagnostic line).
boost::asio::awaitable<bool> request_interest_list_360(std::shared_ptr<Circuit> circuit);

// Asks for the interest list and sends a control pulse, then re-requests, in up to three
// rounds 1500 ms apart, every object the region announced but never described, every missing
// parent and the ids a failed teleport left behind. Answers the interest-list result.
boost::asio::awaitable<bool> rerequest_cached_objects(std::shared_ptr<Circuit> circuit, std::string agent_id,
                                                      std::string session_id);

// Background task: asks for the properties of the prims within `range` that lack them, nearest
// first (ObjectSelect/ObjectDeselect in passes of 200, then single family requests), until
// nothing is missing or a newer query moved the circuit's query counter past `generation`.
boost::asio::awaitable<void> request_object_properties(std::shared_ptr<Circuit> circuit, std::string agent_id,
                                                       std::string session_id, std::uint64_t generation, float range);

// Background task: names of object owners and creators through the name service.
boost::asio::awaitable<void> resolve_owner_names(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                 std::vector<std::string> ids);

// RequestObjectPropertiesFamily for one object (reliable).
boost::asio::awaitable<void> request_object_properties_family(std::shared_ptr<Circuit> circuit, std::string agent_id,
                                                              std::string session_id, std::string object_id);

// Whether the entry still needs its properties at `now_ms` (Unix ms).
bool needs_properties(const ObjectEntry& entry, std::uint64_t now_ms);

// Of the owner and creator ids a query collected, those without a usable cached name (each once).
std::vector<std::string> unnamed_owner_ids(const CircuitState& state, const std::vector<std::string>& ids);

// Land impact, costs and media links of one object from the GetObjectCost and ObjectMedia
// capabilities: {ok, id, landImpact?, objectCost?, physicsCost?, media?}. Never fails.
boost::asio::awaitable<Json> object_extra(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                          std::string object_id);
// The answer keys from decoded capability answers (exposed for tests).
void read_object_costs(Json& answer, const Json& decoded, const std::string& object_id);
Json read_object_media(const Json& decoded);

}  // namespace zoph
