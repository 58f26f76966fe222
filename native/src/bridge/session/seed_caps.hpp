#pragma once
// The seed-capability grant: the capability names a region is asked for and the reading of
// its answer.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

inline constexpr std::array<std::string_view, 36> SEED_CAPABILITY_NAMES = {
    "EventQueueGet", "GetDisplayNames", "AgentPreferences", "ChatSessionRequest", "RemoteParcelRequest",
    "LandResources", "ParcelPropertiesUpdate", "ViewerBenefits", "AgentProfile", "InterestList", "AgentState",
    "AvatarPickerSearch", "HomeLocation", "ReadOfflineMsgs", "UserInfo", "GetMetadata", "GetMesh", "GetMesh2",
    "GetTexture", "FetchInventory2", "FetchInventoryDescendents2", "InventoryAPIv3", "LibraryAPIv3", "ViewerAsset",
    "SimulatorFeatures", "GetObjectCost", "ObjectMedia", "ExtEnvironment", "RegionExperiences", "GetExperienceInfo",
    "UpdateScriptAgent", "LSLSyntax", "UpdateNotecardAgentInventory", "SendUserReport",
    "ProvisionVoiceAccountRequest", "VoiceSignalingRequest"};

// The LLSD request body asking for the first `count` names.
std::string seed_request_body(std::size_t count);

// Keys of a grant reply followed by a uri or string element, in order, repeats kept.
std::vector<std::string> seed_reply_keys(std::string_view body);
// Name -> URL of a grant reply; values have their XML character references decoded.
Json seed_reply_caps(std::string_view body);
// Whether the keys hold a region capability (EventQueueGet, GetDisplayNames, RemoteParcelRequest).
bool has_region_capability(const std::vector<std::string>& keys);

// Decodes the five predefined XML entities and numeric character references.
std::string xml_unescape(std::string_view text);

// The seed-grant answer: {"ok", "body", "caps", "contentType", "capKeys", "status", ...}. Never fails.
boost::asio::awaitable<Json> request_seed_capabilities(std::string user_agent, std::string seed_url,
                                                       std::string sim_ip, std::string session_id);

// Only the capability map, when the grant was accepted and holds at least one URL.
boost::asio::awaitable<std::optional<std::map<std::string, std::string>>> fetch_seed_caps(
    std::string user_agent, std::string seed_url, std::string sim_ip, std::string session_id);
std::optional<std::map<std::string, std::string>> seed_caps_map(const Json& answer);

}  // namespace zoph
