#pragma once
// A resident's extended profile and the viewer's private notes through the region's
// AgentProfile capability: the GET that becomes "avatar-profile" (source "cap") and
// "avatar-groups", and the PUT of the notes. The legacy requests are in profile_requests.hpp.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/http/guard.hpp"
#include "core/json.hpp"

namespace zoph {

struct AppState;
class Circuit;

// The canonical lower-case text of a well-formed (8-4-4-4-12 hexadecimal) UUID that is not
// nil; none for anything else, so an id from outside can never reshape a capability path.
std::optional<std::string> canonical_agent_id(std::string_view text);

// Fetches the profile of `avatar_id` and emits its events (only while the circuit is live).
// Answers true when a reply object for that resident was processed, false when the body gave
// no object or named another resident; an error text for no session, a malformed id ("No
// avatar"), no capability, a failed request or a status outside 200..299.
boost::asio::awaitable<Outcome<bool>> fetch_agent_profile(std::shared_ptr<AppState> app, std::string avatar_id);

// The "avatar-profile" payload of a reply object (source "cap"), the requested id standing in
// for a reply without one.
Json agent_profile_payload(const Json& reply, std::string_view requested_id);
// The group objects of a reply's "groups" array (elements without id or name are skipped).
Json profile_groups_to_json(const Json& groups);
// "is_display_name_default" holds true, a non-zero integer, "1" or "true" (any case).
bool is_display_name_default(const Json& reply);

// Adds the trimmed, lower-cased id to the circuit's notes-from-capability set.
void mark_notes_from_cap(Circuit& circuit, std::string_view avatar_id);

// Stores the notes through the AgentProfile capability (an LLSD PUT to the capability URL and
// the canonical target id). Success, or the error text.
boost::asio::awaitable<Outcome<bool>> put_profile_notes(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                       std::string target_id, std::string notes);

// The body of the notes PUT: one line of LLSD with the notes escaped.
std::string profile_notes_document(std::string_view notes);

}  // namespace zoph
