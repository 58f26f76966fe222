#pragma once
// People: directory search for residents, places and groups; answers to friendship and
// calling-card offers; the block list; name requests over UDP. What the people commands call.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

class Circuit;
struct AppState;
struct SessionIdentity;

// ---- directory search ----

enum class DirKind { People, Groups, Places };

// What one search sends and how its answer is shaped.
struct DirSearch {
    DirKind kind = DirKind::People;
    std::string query;
    std::optional<std::int64_t> flags;     // people: QueryFlags (1 when absent); places: caller flags
    std::optional<std::int64_t> category;  // places only (-1 when absent)
    std::int64_t start = 0;
};

// The people search text: full stops become spaces, Unicode white space runs become one space,
// both ends trimmed.
std::string clean_people_query(std::string_view text);
// The maturity bits of QueryFlags for a maximum-maturity level (0 general, 2 adult, else moderate).
std::uint32_t maturity_query_bits(std::uint8_t level);
// The answer's note for the group and place searches; none at adult level.
std::optional<std::string> maturity_note(std::uint8_t level, std::string_view kind_word);
// The message name and blocks of one search's query.
std::pair<std::string, Json> dir_query_message(const DirSearch& search, std::string_view agent_id,
                                               std::string_view session_id, std::string_view query_id,
                                               std::uint8_t level);

struct DirCollected {
    std::vector<Json> rows;
    std::uint64_t status = 0;
};
// Waits for the replies of a query: every 120 ms (on the circuit's clock) it looks the query up;
// done at more than 100 rows, 700 ms after the last reply, or 8 s after it began. Takes the query
// out. `wall_ms` gives the time in the base of the replies' dispatch times (Unix ms).
boost::asio::awaitable<DirCollected> wait_for_dir_query(std::shared_ptr<Circuit> circuit, std::string query_id,
                                                        std::function<std::uint64_t()> wall_ms = {});
// The one answer of the three searches: the first 100 rows, hasMore, nextStart, status and its
// text, and the note when given.
Json build_search_result(std::string query_id, std::vector<Json> rows, std::uint64_t status, std::int64_t start,
                         std::optional<std::string> note);
// Sends the query on the session's circuit, waits and answers the search result.
boost::asio::awaitable<Json> run_dir_search(SessionIdentity session, DirSearch search);

// ---- friendship and calling cards ----

enum class OfferAnswer { AcceptFriendship, DeclineFriendship, AcceptCallingCard, DeclineCallingCard };
// Sends the answer for the offer's transaction id; "No offer" for an id the grid would read as none.
boost::asio::awaitable<std::optional<std::string>> answer_offer(SessionIdentity session, OfferAnswer answer,
                                                                std::string transaction_id);
// TerminateFriendship; "No resident" for an id the grid would read as none.
boost::asio::awaitable<std::optional<std::string>> end_friendship(SessionIdentity session, std::string other_id);

// ---- block list ----

// True when the text would travel as the nil UUID (not exactly 32 hex digits, or all zero).
bool travels_as_nil_id(std::string_view id);
// The employee rule: the last word (after the last "." or " ") of the trimmed name is "zavora"
// in any ASCII case.
bool is_employee_name(std::string_view name);
// Records a block (flags 0) or an unblock made in this session in the circuit's lists.
void set_agent_blocked(Circuit& circuit, std::string_view agent_id, bool blocked);
// UpdateMuteListEntry after the checks ("No resident", "You cannot block yourself", the employee
// rule), then the local lists; none on success, else the refusal.
boost::asio::awaitable<std::optional<std::string>> block_agent(AppState& app, SessionIdentity session,
                                                               std::string agent_id, std::string name);
boost::asio::awaitable<std::optional<std::string>> unblock_agent(SessionIdentity session, std::string agent_id,
                                                                 std::string name);
// Clears the one-retry mark of UseCachedMuteList and sends MuteListRequest.
boost::asio::awaitable<void> request_mute_list(SessionIdentity session);

// ---- names ----

inline constexpr std::size_t kNameIdsPerPacket = 40;
// UUIDNameRequest for the first 40 ids (also for none), unreliably.
boost::asio::awaitable<void> request_names(std::shared_ptr<Circuit> circuit, std::vector<std::string> ids);
// UUIDGroupNameRequest in chunks of 40, unreliably; nothing for no ids.
boost::asio::awaitable<void> request_group_names(std::shared_ptr<Circuit> circuit, std::vector<std::string> ids);

}  // namespace zoph
