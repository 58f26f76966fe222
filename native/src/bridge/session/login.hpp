#pragma once
// The login to the grid: the "login_to_simulator" request built from the front end's payload,
// the classification of the grid's answer and the login flow shared by login and relogin.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph {

struct AppState;

inline constexpr std::array<std::string_view, 22> LOGIN_OPTIONS = {
    "inventory-root",  "inventory-skeleton", "inventory-lib-root", "inventory-lib-owner", "inventory-skel-lib",
    "initial-outfit",  "gestures",           "display_names",      "event_categories",    "event_notifications",
    "classified_categories", "adult_compliant", "buddy-list",      "newuser-config",      "ui-config",
    "advanced-mode",   "login-flags",        "map-server-url",     "global-textures",     "max-agent-groups",
    "voice-config",    "tutorial_setting"};

// Reply members copied into a login result's `login` member. The secure session id stays in
// the core (the currency session holds it); the page has no use for it.
inline constexpr std::array<std::string_view, 27> LOGIN_REPLY_KEYS = {
    "login", "reason", "status", "message", "message_id", "agent_id", "first_name", "last_name", "session_id",
    "circuit_code", "sim_ip", "sim_port", "seed_capability", "buddy-list", "region_x", "region_y", "sim_name",
    "look_at", "home_info", "home", "start_location", "agent_access", "inventory-root", "inventory-skeleton",
    "inventory-lib-root", "inventory-lib-owner", "inventory-skel-lib"};

struct NameParts {
    std::string first;
    std::string last;
};
NameParts split_username(std::string_view username);

// The operating-system members of the request.
struct PlatformFields {
    std::string platform;
    std::string version;
    std::string description;
};
PlatformFields login_platform_fields();
// The version text as sent: dotted numbers, "0.0.0" when empty or "unknown".
std::string normalize_os_version(std::string_view text);

// The request map: URL and every member value (password still in the clear).
Json build_login_request(const Json& version_info, const Json& payload);

// "$1$" followed by the MD5 digest of the password in lower-case hex.
std::string password_digest(std::string_view password);

// The XML-RPC body; the digest replaces the password. The caller wipes the body after use.
std::string write_login_xml(const Json& request);

// Login URLs: https; plain http only for a loopback or private address while private hosts are
// allowed. Answers the refusal text, or none.
std::optional<std::string> login_url_refusal(std::string_view url);

// A member as text: strings copied, booleans "true"/"false", numbers their JSON text.
std::string json_member_text(const Json& object, std::string_view name);

bool login_accepted(const Json& reply);
// {"ok": true} or {"ok": false, "type", "reason", "message", "mfaHash"}.
Json classify_login_reply(const Json& reply);

// The reply's members named in LOGIN_REPLY_KEYS, with the seed capability normalised.
Json login_reply_members(const Json& reply);

// Either a login result or an error text.
struct LoginOutcome {
    bool ok = false;
    Json result;
    std::string error;
};

// The one login flow. `expected_generation` is given by relogin: a logout that happened while
// the request was in flight drops the reply.
boost::asio::awaitable<LoginOutcome> run_login(std::shared_ptr<AppState> app, Json payload,
                                               std::optional<std::uint64_t> expected_generation);

// Relogin with the vault's payload.
boost::asio::awaitable<LoginOutcome> run_relogin(std::shared_ptr<AppState> app);

}  // namespace zoph
