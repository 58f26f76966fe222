/*
 * Turns decoded reply messages into JSON row arrays and keeps the store of open directory
 * searches. The row-list functions each hand one block of the message to a reader and drain it
 * into an array. A search has to be opened with open_dir_query before its replies arrive, because
 * store_dir_reply only adds to an entry it finds in `state.people.dir_queries`. Both sweep idle
 * entries first, so no timer is needed. The rest shapes titles, pay amounts and log text from
 * values passed in.
 */
#include "bridge/reply_lists.hpp"

#include <algorithm>

#include "bridge/circuit/circuit.hpp"
#include "bridge/reply_rows.hpp"
#include "bridge/util.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace {

// Moving out of `row` is sound because the loop variable refers to the iterator's own slot, which
// the next step overwrites.
Json collect(RowReader reader) {
    Json rows = Json::array();
    for (auto&& row : reader) rows.push_back(std::move(row));
    return rows;
}

// Anything but an integer, such as null, a string or a float, becomes "-1".
std::string json_int_text(const Json& value) {
    return value.is_number_integer() ? std::to_string(json_as_i64(value)) : std::string("-1");
}

}  // namespace

Json pick_rows(const Json& message) { return collect(pick_row(block_instances(message, "Data"))); }
Json classified_rows(const Json& message) { return collect(classified_row(block_instances(message, "Data"))); }
Json group_membership_rows(const Json& message) {
    return collect(group_membership_row(block_instances(message, "GroupData")));
}
Json group_notice_rows(const Json& message) { return collect(group_notice_row(block_instances(message, "Data"))); }
Json dir_person_rows(const Json& message) { return collect(dir_person_row(block_instances(message, "QueryReplies"))); }
Json dir_place_rows(const Json& message) { return collect(dir_place_row(block_instances(message, "QueryReplies"))); }
Json dir_group_rows(const Json& message) { return collect(dir_group_row(block_instances(message, "QueryReplies"))); }

Json avatar_group_rows(const Json& message) {
    const Json* listed = field_value(message, "NewGroupData", "ListInProfile");
    // Only an explicit false hides the groups: a missing or non-boolean field counts as true.
    const bool list_in_profile = !(listed && listed->is_boolean()) || listed->get<bool>();
    return collect(avatar_group_row(block_instances(message, "GroupData"), list_in_profile));
}

Json access_entry_rows(const Json& message, std::vector<std::string>& ids) {
    return collect(access_entry_row(block_instances(message, "List"), ids));
}

Json parcel_owner_rows(const Json& message, std::vector<std::string>& ids) {
    return collect(parcel_owner_row(block_instances(message, "Data"), ids));
}

namespace {

void sweep_dir_queries(CircuitState& state, std::uint64_t now) {
    std::erase_if(state.people.dir_queries, [now](const auto& entry) {
        const std::uint64_t last = entry.second.last_reply_ms;
        // A last reply later than `now` counts as no idle time, since the unsigned difference
        // would wrap: 4000 - 5000 would look like an enormous age and erase a live query.
        return (last > now ? 0 : now - last) >= DIR_QUERY_IDLE_MS;
    });
}

}  // namespace

void open_dir_query(CircuitState& state, const std::string& query_id, std::uint64_t now_ms) {
    sweep_dir_queries(state, now_ms);
    auto& queries = state.people.dir_queries;
    // Reopening a held id replaces its entry, so it pushes nothing out even at the limit.
    if (!queries.count(query_id) && queries.size() >= DIR_QUERY_LIMIT) {
        queries.erase(std::min_element(queries.begin(), queries.end(), [](const auto& a, const auto& b) {
            return a.second.last_reply_ms < b.second.last_reply_ms;
        }));
    }
    DirQuery& query = queries[query_id];
    // Rows and status of an earlier search under the same id are dropped. The time must then be
    // set, as the default 0 would make the next sweep erase the query.
    query = DirQuery{};
    query.last_reply_ms = now_ms;
}

std::optional<std::string> store_dir_reply(CircuitState& state, const Json& message, Json rows) {
    std::string query_id = string_field(first_instance(message, "QueryData"), "QueryID");
    std::uint64_t status = 0;
    if (const Json* s = field_value(message, "StatusData", "Status"); s && s->is_number_integer()) {
        // A negative status stays 0: converted to unsigned, -1 would set every bit.
        if (s->is_number_unsigned() || s->get<std::int64_t>() >= 0) status = s->get<std::uint64_t>();
    }
    const std::uint64_t now = state.dispatch_ms;
    // Sweeping before the lookup means a reply that comes after 30 s of silence finds no entry and
    // is dropped.
    sweep_dir_queries(state, now);
    auto found = state.people.dir_queries.find(query_id);
    if (found == state.people.dir_queries.end()) return std::nullopt;
    DirQuery& query = found->second;
    query.answered = true;
    if (rows.is_array()) {
        for (Json& row : rows) {
            // With 990 rows held, a reply of 20 adds 10; the surplus is dropped, yet the status,
            // time and returned id are handled as usual.
            if (query.rows.size() >= DIR_QUERY_ROW_LIMIT) break;
            query.rows.push_back(std::move(row));
        }
    }
    query.status |= status;
    query.last_reply_ms = now;
    return query_id;
}

Json group_title_rows(const Json& instances) {
    Json rows = Json::array();
    if (!instances.is_array()) return rows;
    for (const Json& inst : instances) {
        const Json* selected = inst.is_object() && inst.contains("Selected") ? &inst["Selected"] : nullptr;
        rows.push_back({{"title", field_text(inst, "Title")},
                        {"roleId", string_field(inst, "RoleID")},
                        {"selected", selected && selected->is_boolean() && selected->get<bool>()}});
    }
    return rows;
}

void sort_group_titles(Json& rows) {
    if (!rows.is_array() || rows.size() < 2) return;
    auto key = [](const Json& row) {
        return unicode_lower(row.is_object() ? string_field(row, "title") : std::string());
    };
    std::vector<std::pair<std::string, Json>> keyed;
    keyed.reserve(rows.size());
    // `std::move(row)` is only a cast here; the row is moved inside emplace_back, after key(row)
    // has read it, whatever the argument order.
    for (Json& row : rows) keyed.emplace_back(key(row), std::move(row));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rows = Json::array();
    for (auto& [k, row] : keyed) rows.push_back(std::move(row));
}

std::vector<std::int64_t> pay_buttons(const Json& instances) {
    std::vector<std::int64_t> out;
    if (!instances.is_array()) return out;
    for (const Json& inst : instances) {
        const Json* v = inst.is_object() && inst.contains("PayButton") ? &inst["PayButton"] : nullptr;
        const std::int64_t amount = json_as_i64(v);
        if (amount > 0) out.push_back(amount);
    }
    return out;
}

Json json_i64_array(const std::vector<std::int64_t>& values) {
    Json out = Json::array();
    for (std::int64_t v : values) out.push_back(v);
    return out;
}

std::vector<std::string> map_block_sample_text(const Json& rows) {
    std::vector<std::string> out;
    if (!rows.is_array()) return out;
    // Static because `member` returns a reference to it. A row that is not an object therefore
    // prints as "(-1,-1)='' acc=-1".
    static const Json kNone;
    for (std::size_t i = 0; i < rows.size() && i < 5; ++i) {
        const Json& row = rows[i];
        auto member = [&](const char* key) -> const Json& {
            return row.is_object() && row.contains(key) ? row[key] : kNone;
        };
        const Json& name = member("name");
        out.push_back("(" + json_int_text(member("gridX")) + "," + json_int_text(member("gridY")) + ")='" +
                      (name.is_string() ? name.get<std::string>() : std::string()) + "' acc=" +
                      json_int_text(member("access")));
    }
    return out;
}

}  // namespace zoph
