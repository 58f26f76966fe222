#pragma once
// Lists carried by simulator replies: one JSON row per block instance for the reply events, the
// directory-search store that the search commands collect from, group titles, pay buttons and
// the map-block sample of the diagnostic log. Everything here runs inside an arm under the
// circuit lock and never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zoph {

struct CircuitState;

// At most this many rows are kept per directory query; an idle query is swept after this long.
inline constexpr std::size_t DIR_QUERY_ROW_LIMIT = 1000;
inline constexpr std::uint64_t DIR_QUERY_IDLE_MS = 30000;
// Replies of at most this many queries are held at once; a new one pushes out the quietest.
inline constexpr std::size_t DIR_QUERY_LIMIT = 32;

// ---- row lists: the rows of one block of the whole message, in message order. An instance that
// gives no row adds nothing; a missing block gives the empty array.
Json pick_rows(const Json& message);              // AvatarPicksReply, Data
Json classified_rows(const Json& message);        // AvatarClassifiedReply, Data
Json avatar_group_rows(const Json& message);      // AvatarGroupsReply, GroupData
Json group_membership_rows(const Json& message);  // AgentGroupDataUpdate, GroupData
Json group_notice_rows(const Json& message);      // GroupNoticesListReply, Data
Json dir_person_rows(const Json& message);        // DirPeopleReply, QueryReplies
Json dir_place_rows(const Json& message);         // DirPlacesReply, QueryReplies
Json dir_group_rows(const Json& message);         // DirGroupsReply, QueryReplies
// These two also append the id of every row to `ids`, for a name request.
Json access_entry_rows(const Json& message, std::vector<std::string>& ids);  // ParcelAccessListReply, List
Json parcel_owner_rows(const Json& message, std::vector<std::string>& ids);  // ParcelObjectOwnersReply, Data

// Opens the query `query_id` just before it is sent, at `now_ms` (Unix milliseconds): sweeps every
// query idle for 30 s or more, and pushes out the quietest when 32 are open.
void open_dir_query(CircuitState& state, const std::string& query_id, std::uint64_t now_ms);
// Files the rows of a DirPeopleReply, DirPlacesReply or DirGroupsReply under the QueryID of its
// first QueryData: sweeps every query idle for 30 s or more (at the state's dispatch time),
// appends rows up to 1,000 and ORs in the first StatusData Status when that is a non-negative
// integer. Answers the query id text, or nothing (and files nothing) when no open query has that id.
std::optional<std::string> store_dir_reply(CircuitState& state, const Json& message, Json rows);

// GroupTitlesReply: one {title, roleId, selected} per GroupData instance, in order.
Json group_title_rows(const Json& instances);
// Orders title rows by lower-cased title, keeping the message order of equal titles.
void sort_group_titles(Json& rows);

// PayPriceReply: the PayButton amounts above 0, in order.
std::vector<std::int64_t> pay_buttons(const Json& instances);
Json json_i64_array(const std::vector<std::int64_t>& values);

// "({gridX},{gridY})='{name}' acc={access}" for each of the first five map-block rows.
std::vector<std::string> map_block_sample_text(const Json& rows);

}  // namespace zoph
