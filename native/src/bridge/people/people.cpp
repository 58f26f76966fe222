/*
 * Sends directory searches, answers to offers, block-list changes and name requests over a
 * session's circuit. A search is the one operation that waits for its result: run_dir_search
 * registers a query in the circuit state, sends it, polls that record until the rows settle and
 * shapes them into a page. Offer and block operations return an error text when they refuse, and
 * nullopt once the message was handed to the circuit, which is no confirmation from the grid.
 * Blocking and unblocking also change the local list after the send.
 */
#include "bridge/people/people.hpp"

#include <algorithm>

#include "bridge/circuit/circuit.hpp"
#include "core/clock.hpp"
#include "bridge/names/names.hpp"
#include "bridge/reply_lists.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kDirPollMs = 120;
// With no new reply for this long, an answered query counts as complete; replies may arrive in
// several parts.
constexpr std::uint64_t kDirQuietMs = 700;
constexpr std::uint64_t kDirLimitMs = 8000;
// Rows handed out per page. One row beyond this is enough to know that another page exists.
constexpr std::size_t kDirPageRows = 100;
// The three bits maturity_query_bits can set. They are stripped from a caller's flags so that the
// maturity setting alone decides them.
constexpr std::uint32_t kMaturityBits = 0x1000000 | 0x2000000 | 0x4000000;

// Wall time can step backwards. Without the clamp the unsigned difference would wrap to a huge
// value and end a wait at once.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return then > now ? 0 : now - then; }

Json agent_data(const SessionIdentity& s) {
    return Json::array({{{"AgentID", s.agent_id}, {"SessionID", s.session_id}}});
}

// The id as it travels and as the local lists key it: canonical lower-case UUID text.
std::string canonical_id(std::string_view id) { return uuid_bytes_text(parse_uuid_bytes(id)); }

}  // namespace

// ---- directory search ----

std::string clean_people_query(std::string_view text) {
    // Dots and Unicode spaces both separate words, and a run of them yields one space: ".ab..cd "
    // becomes "ab cd". Text of separators alone gives an empty string.
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '.') {
            flush();
            ++i;
        } else if (std::size_t n = codec_text::unicode_space_length(text, i)) {
            flush();
            i += n;
        } else {
            // Bytes are copied singly, which leaves multi-byte characters intact, since the loop
            // adds nothing between them.
            word += text[i++];
        }
    }
    // The last word has no separator after it and would be lost without this.
    flush();
    return out;
}

// Level 0 gives 0x1000000, level 1 gives 0x3000000 and level 2 gives 0x7000000. A level above 2 is
// treated like 1.
std::uint32_t maturity_query_bits(std::uint8_t level) {
    std::uint32_t bits = 0x1000000;
    if (level != 0) bits |= 0x2000000;
    if (level == 2) bits |= 0x4000000;
    return bits;
}

// Tells the user what the level kept out of the results; at level 2 nothing is held back and there
// is no note.
std::optional<std::string> maturity_note(std::uint8_t level, std::string_view kind_word) {
    const std::string kind(kind_word);
    if (level == 0) return "Moderate and Adult-rated " + kind + " are hidden (Preferences › General).";
    if (level == 2) return std::nullopt;
    return "Adult-rated " + kind + " are hidden (Preferences › General).";
}

std::pair<std::string, Json> dir_query_message(const DirSearch& search, std::string_view agent_id,
                                               std::string_view session_id, std::string_view query_id,
                                               std::uint8_t level) {
    Json agent = Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}});
    if (search.kind == DirKind::Places) {
        // Example: flags 0x4000400 at level 0 lose the high bit and become 0x400, then go out as
        // 0x1000400. Without caller flags 0x400 is the base.
        const std::uint32_t asked = search.flags ? static_cast<std::uint32_t>(*search.flags) & ~kMaturityBits : 0x400;
        return {"DirPlacesQuery",
                Json{{"AgentData", std::move(agent)},
                     {"QueryData", Json::array({{{"QueryID", query_id},
                                                 {"QueryText", variable_text_field(search.query)},
                                                 {"QueryFlags", asked | maturity_query_bits(level)},
                                                 {"Category", search.category.value_or(-1)},
                                                 {"SimName", variable_text_field("")},
                                                 {"QueryStart", search.start}}})}}};
    }
    const bool people = search.kind == DirKind::People;
    const std::string text = people ? clean_people_query(search.query) : search.query;
    // A people search takes the caller's flags as they are, 1 by default, and gets no maturity
    // bits. A group search ignores the caller's flags.
    const Json flags = people ? Json(search.flags.value_or(1)) : Json(0x10 | maturity_query_bits(level));
    return {"DirFindQuery",
            Json{{"AgentData", std::move(agent)},
                 {"QueryData", Json::array({{{"QueryID", query_id},
                                             {"QueryText", variable_text_field(text)},
                                             {"QueryFlags", flags},
                                             {"QueryStart", search.start}}})}}};
}

// Polls the query's record under the state lock, sleeping between looks, and then takes the record
// out of the map. Reaching the time limit is no error: the rows gathered so far are returned.
asio::awaitable<DirCollected> wait_for_dir_query(std::shared_ptr<Circuit> circuit, std::string query_id,
                                                 std::function<std::uint64_t()> wall_ms) {
    // A caller can supply its own time source, against which the quiet time and the limit are
    // measured; the sleeps run on the circuit's clock.
    if (!wall_ms) wall_ms = unix_clock_ms;
    const std::uint64_t started = wall_ms();
    ClockTicker ticker(circuit->clock_handle());
    for (;;) {
        co_await ticker.sleep(kDirPollMs);
        const std::uint64_t now = wall_ms();
        bool done = false;
        circuit->with_state([&](CircuitState& state) {
            auto it = state.people.dir_queries.find(query_id);
            // A record that is not there counts as unanswered, so the wait then ends through the
            // time limit.
            if (it == state.people.dir_queries.end()) return;
            const DirQuery& q = it->second;
            // More than a page of rows ends the wait early. Otherwise the last reply must be 700
            // ms old: one at 1000 ms lets a poll at 1700 ms or later finish.
            done = q.answered && (q.rows.size() > kDirPageRows || since(now, q.last_reply_ms) >= kDirQuietMs);
        });
        if (done || since(now, started) >= kDirLimitMs) break;
    }
    DirCollected out;
    circuit->with_state([&](CircuitState& state) {
        // Extracting removes the record together with reading it, so neither a finished nor a
        // timed-out query stays in the map.
        auto node = state.people.dir_queries.extract(query_id);
        if (node.empty()) return;
        out.rows = std::move(node.mapped().rows);
        out.status = node.mapped().status;
    });
    co_return out;
}

Json build_search_result(std::string query_id, std::vector<Json> rows, std::uint64_t status, std::int64_t start,
                         std::optional<std::string> note) {
    // 101 rows give hasMore and are cut to 100; exactly 100 count as the last page.
    const bool more = rows.size() > kDirPageRows;
    if (more) rows.resize(kDirPageRows);
    // The first matching bit decides, so status 3 reports the banned word. Other bits leave the
    // text empty, and the raw status goes out beside it.
    std::string status_text;
    if (status & 0x1) status_text = "The search query contained a banned word.";
    else if (status & 0x2) status_text = "The search text is too short.";
    else if (status & 0x8) status_text = "Search is disabled on this grid.";
    // nextStart moves by a full page whether or not more rows exist, from 0 to 100, and is
    // meaningful only with hasMore. The sum is done unsigned to avoid signed overflow for an
    // extreme start.
    Json out{{"ok", true},
             {"queryId", std::move(query_id)},
             {"results", Json(std::move(rows))},
             {"hasMore", more},
             {"nextStart", static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + kDirPageRows)},
             {"status", status},
             {"statusText", std::move(status_text)}};
    if (note) out["note"] = std::move(*note);
    return out;
}

asio::awaitable<Json> run_dir_search(SessionIdentity session, DirSearch search) {
    // Read once, so that the query and the note describe the same level even if the setting
    // changes during the wait.
    const std::uint8_t level = MAX_MATURITY.load(std::memory_order_relaxed);
    const std::string query_id = new_unique_id();
    auto [name, blocks] = dir_query_message(search, session.agent_id, session.session_id, query_id, level);
    // The record must exist before the message goes out, or a quick reply would find no query to
    // add its rows to.
    session.circuit->with_state([&](CircuitState& state) { open_dir_query(state, query_id, unix_clock_ms()); });
    co_await session.circuit->send_message(std::move(name), std::move(blocks), true);
    DirCollected got = co_await wait_for_dir_query(session.circuit, query_id);
    std::optional<std::string> note;
    // People searches carry no maturity bits, so nothing was hidden that a note could mention.
    if (search.kind != DirKind::People)
        note = maturity_note(level, search.kind == DirKind::Groups ? "groups" : "places");
    co_return build_search_result(query_id, std::move(got.rows), got.status, search.start, std::move(note));
}

// ---- friendship and calling cards ----

namespace {
std::string answer_message(OfferAnswer answer) {
    switch (answer) {
        case OfferAnswer::AcceptFriendship: return "AcceptFriendship";
        case OfferAnswer::DeclineFriendship: return "DeclineFriendship";
        case OfferAnswer::AcceptCallingCard: return "AcceptCallingCard";
        case OfferAnswer::DeclineCallingCard: break;
    }
    return "DeclineCallingCard";
}
}  // namespace

// Compares the parsed bytes and not the text, so whatever parses to sixteen zero bytes is caught
// before it is sent.
bool travels_as_nil_id(std::string_view id) { return parse_uuid_bytes(id) == UuidBytes{}; }

asio::awaitable<std::optional<std::string>> answer_offer(SessionIdentity session, OfferAnswer answer,
                                                         std::string transaction_id) {
    if (travels_as_nil_id(transaction_id)) co_return std::string("No offer");
    Json blocks{{"AgentData", agent_data(session)},
                {"TransactionBlock", Json::array({{{"TransactionID", std::move(transaction_id)}}})}};
    // The two accepting messages carry a FolderData block, here with no folders; the declining
    // ones go without it.
    if (answer == OfferAnswer::AcceptFriendship || answer == OfferAnswer::AcceptCallingCard)
        blocks["FolderData"] = Json::array();
    co_await session.circuit->send_message(answer_message(answer), std::move(blocks), true);
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> end_friendship(SessionIdentity session, std::string other_id) {
    if (travels_as_nil_id(other_id)) co_return std::string("No resident");
    Json blocks{{"AgentData", agent_data(session)}, {"ExBlock", Json::array({{{"OtherID", std::move(other_id)}}})}};
    co_await session.circuit->send_message("TerminateFriendship", std::move(blocks), true);
    co_return std::nullopt;
}

// ---- block list ----

namespace {
// UpdateMuteListEntry (a resident, flags 0) or RemoveMuteListEntry.
Json mute_entry_blocks(const SessionIdentity& session, const std::string& agent_id, const std::string& name, bool update) {
    Json entry{{"MuteID", agent_id}, {"MuteName", variable_text_field(name)}};
    // A removal names just the id and the name; type and flags belong to an update alone.
    if (update) {
        entry["MuteType"] = 1;
        entry["MuteFlags"] = 0;
    }
    return Json{{"AgentData", agent_data(session)}, {"MuteData", Json::array({std::move(entry)})}};
}
}  // namespace

bool is_employee_name(std::string_view name) {
    name = trim_ws(name);
    // The last word counts, whether set off by a dot or a space, and is compared without regard to
    // case. A name of one word is never a match.
    const std::size_t sep = name.find_last_of(". ");
    if (sep == std::string_view::npos) return false;
    return ascii_iequals(name.substr(sep + 1), "zavora");
}

// Changes the list and records the choice under one lock. An unblock is stored as false instead of
// being dropped, so that reapply_mute_overrides can remove the id again when a new list still
// holds it. The canonical key matches the lower-case ids of the parsed list.
void set_agent_blocked(Circuit& circuit, std::string_view agent_id, bool blocked) {
    const std::string key = canonical_id(agent_id);
    circuit.with_state([&](CircuitState& state) {
        if (blocked) state.people.mute_list[key] = 0;
        else state.people.mute_list.erase(key);
        state.people.mute_overrides[key] = blocked;
    });
}

asio::awaitable<std::optional<std::string>> block_agent(AppState& app, SessionIdentity session,
                                                        std::string agent_id, std::string name) {
    if (travels_as_nil_id(agent_id)) co_return std::string("No resident");
    // Compared as bytes, so another spelling of the own id is recognised too.
    if (parse_uuid_bytes(agent_id) == parse_uuid_bytes(session.agent_id))
        co_return std::string("You cannot block yourself");
    bool employee_rule = false;
    {
        // The lock lives in its own block and is released before the co_await below; a std::mutex
        // must not be held across a suspension.
        std::lock_guard lock(app.currency_mutex);
        employee_rule = app.currency_session && app.currency_session->active;
    }
    if (employee_rule) {
        std::string checked = name;
        session.circuit->with_state([&](CircuitState& state) {
            // A name cached on the circuit takes precedence over the one the caller passed in; the
            // caller's is the fallback.
            if (const std::string* cached = cached_name(state, agent_id)) checked = *cached;
        });
        if (is_employee_name(checked)) co_return std::string("Zavora Lab employees cannot be blocked");
    }
    co_await session.circuit->send_message("UpdateMuteListEntry", mute_entry_blocks(session, agent_id, name, true), true);
    // Follows the send, so an exception from it leaves the local list as it was.
    set_agent_blocked(*session.circuit, agent_id, true);
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "blocked " + agent_id);
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> unblock_agent(SessionIdentity session, std::string agent_id,
                                                          std::string name) {
    if (travels_as_nil_id(agent_id)) co_return std::string("No resident");
    co_await session.circuit->send_message("RemoveMuteListEntry", mute_entry_blocks(session, agent_id, name, false), true);
    set_agent_blocked(*session.circuit, agent_id, false);
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "unblocked " + agent_id);
    co_return std::nullopt;
}

asio::awaitable<void> request_mute_list(SessionIdentity session) {
    // Cleared before the send, so code that runs while the send is suspended already sees it
    // false.
    session.circuit->with_state([](CircuitState& state) { state.people.mute_list_requested = false; });
    Json blocks{{"AgentData", agent_data(session)}, {"MuteData", Json::array({{{"MuteCRC", 0}}})}};
    co_await session.circuit->send_message("MuteListRequest", std::move(blocks), true);
}

// ---- names ----

namespace {
Json name_blocks(const std::vector<std::string>& ids, std::size_t from, std::size_t count) {
    Json list = Json::array();
    // The second bound shortens the last group: 250 ids taken from 200 in groups of 100 yield 50.
    for (std::size_t i = from; i < from + count && i < ids.size(); ++i) list.push_back({{"ID", ids[i]}});
    return Json{{"UUIDNameBlock", std::move(list)}};
}
}  // namespace

// Sends a single packet, so ids past kNameIdsPerPacket are not asked for; the caller splits longer
// lists.
asio::awaitable<void> request_names(std::shared_ptr<Circuit> circuit, std::vector<std::string> ids) {
    co_await circuit->send_message("UUIDNameRequest", name_blocks(ids, 0, kNameIdsPerPacket), false);
}

asio::awaitable<void> request_group_names(std::shared_ptr<Circuit> circuit, std::vector<std::string> ids) {
    // One packet per group, each awaited before the next. An empty list sends nothing.
    for (std::size_t from = 0; from < ids.size(); from += kNameIdsPerPacket)
        co_await circuit->send_message("UUIDGroupNameRequest", name_blocks(ids, from, kNameIdsPerPacket), false);
}

}  // namespace zoph
