// The objects area's commands. Rows go into this area's list; commands/table.cpp joins it.
#include "commands/objects.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "bridge/circuit/circuit.hpp"
#include "bridge/objects/objects.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "diaglog.hpp"
#include "platform/memory.hpp"

namespace zoph::commands {

namespace {

namespace asio = boost::asio;

// Lists the objects around the avatar and sends what the page asks of a single one, such as touch,
// return, delete or pay. A listing asks again for missing properties, reads the object table,
// starts background tasks for names and properties, and answers at once with what is known. In the
// table form the later pages wait in the circuit's objects state under the listing's query number,
// and sl_nearby_objects_page takes them out. The single-object handlers check id and session and
// then send; their ok means sent, not done.
constexpr double kDefaultRange = 32, kMinRange = 8, kMaxRange = 384;
// The table form's first page is about a screenful; the page asks for the later ones once it has it.
constexpr NearbyPaging kNearbyPaging{};
// The largest signed 32-bit value, 2147483647, so an amount that passes the check in sl_object_pay
// also fits the cast there.
constexpr std::int64_t kMaxPayment = std::numeric_limits<std::int32_t>::max();

// An object id the codec would write as the nil UUID (not exactly 32 hex digits, or all zero).
bool writes_as_nil(const std::string& id) {
    const UuidBytes bytes = parse_uuid_bytes(id);
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

Json ok() { return Json{{"ok", true}}; }

asio::awaitable<CommandResult> sl_nearby_objects(Args args) {
    // Limited as a double and narrowed afterwards: a range of 5 becomes 8, 1000 becomes 384, and a
    // missing one 32.
    const float range = static_cast<float>(std::clamp(args.opt_number("range").value_or(kDefaultRange), kMinRange, kMaxRange));
    const bool attachments = args.opt_flag("includeAttachments").value_or(false);
    const bool physical = args.opt_flag("includePhysical").value_or(true);
    const bool as_table = args.opt_flag("table").value_or(false);
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // The background tasks below capture their own copy of this pointer, so the circuit outlives
    // this coroutine for as long as they need it.
    auto circuit = s.session->circuit;
    const bool interest = co_await rerequest_cached_objects(circuit, s.session->agent_id, s.session->session_id);
    // Ask again for everything still without properties, however recently it was asked.
    circuit->with_state([](CircuitState& st) {
        for (auto& [local, e] : st.objects.table.objects)
            if (!e.have_props) {
                // The mark and the time are cleared together, so neither can make the object look
                // recently asked. Entries that already have properties are left alone.
                e.props_requested = false;
                e.props_requested_at_ms = 0;
            }
    });
    // fetch_add returns the old value, so adding 1 gives this listing its own number: with the
    // counter at 4 it is 5. The number goes to the property requests and to the kept pages, which
    // ties both to this listing and not to a later one.
    const std::uint64_t generation = circuit->nearby_queries.fetch_add(1) + 1;
    // The table form writes only its first page before answering; the copy of the table is kept
    // for the later pages, each written when the page asks for it.
    NearbyQueryResult q;
    std::shared_ptr<const std::vector<NearbyListed>> listed;
    if (as_table) {
        NearbySnapshot snapshot;
        // Only the snapshot is taken inside with_state; the rows are turned into text later from
        // the copy, outside it.
        circuit->with_state([&](CircuitState& st) { snapshot = nearby_object_snapshot(st, range, attachments, physical); });
        q = std::move(snapshot.counts);
        // The root count and the people to name are not in the snapshot's counts and are worked
        // out from its rows, so both lines must run before the rows are moved into the shared
        // copy.
        q.listed_roots = nearby_listed_roots(snapshot.listed);
        q.ids_to_name = nearby_people(snapshot.listed);
        listed = std::make_shared<const std::vector<NearbyListed>>(std::move(snapshot.listed));
    } else {
        q = nearby_object_query(*circuit, range, attachments, physical);
    }

    std::vector<std::string> unnamed;
    // Narrows the ids down to owners still without a name, so that no lookup is started when there
    // are none.
    circuit->with_state([&](CircuitState& st) { unnamed = unnamed_owner_ids(st, q.ids_to_name); });
    if (!unnamed.empty()) {
        auto app = args.app();
        // Not awaited: the answer goes out with the names known now.
        circuit->spawn_task([app, circuit, unnamed]() { return resolve_owner_names(app, circuit, unnamed); });
    }
    if (diaglog_enabled()) {
        char nearest[32];
        // The size limit matters: a very large float printed with one decimal needs more than the
        // 31 characters that fit, and is then cut instead of running past the buffer.
        std::snprintf(nearest, sizeof nearest, "%.1f", static_cast<double>(q.nearest));
        diaglog_write(kCoreLogTag, "nearby objects: " + std::to_string(q.listed_roots) + " list root(s) within " + range_text(range) +
                                       "m, " + std::to_string(q.pending) + " awaiting properties, " + std::to_string(q.tracked) +
                                       " tracked, " + std::to_string(q.cached) + " cached ids, " + std::to_string(q.roots) +
                                       " roots, " + std::to_string(q.unresolved_parents) + " unresolved parents, " +
                                       std::to_string(q.attachments_in_range) + " attachment(s) in range (" +
                                       std::to_string(q.attachments_tracked) + " tracked), nearest=" + nearest +
                                       "m, interest360=" + (interest ? "true" : "false"));
    }
    // With nothing pending there is nothing to ask for. Otherwise the requests run in the
    // background with this listing's number and range, while the answer reports how many were
    // pending.
    if (q.pending > 0) {
        const std::string agent = s.session->agent_id, session = s.session->session_id;
        circuit->spawn_task([circuit, agent, session, generation, range]() {
            return request_object_properties(circuit, agent, session, generation, range);
        });
    }
    // These counts are common to both forms. The nearest distance goes through finite_or_null
    // because JSON cannot express infinity.
    Json answer{{"ok", true},
                {"scanning", true},
                {"pending", q.pending},
                {"tracked", q.tracked},
                {"cached", q.cached},
                {"roots", q.roots},
                {"unresolvedParents", q.unresolved_parents},
                {"attachmentsTracked", q.attachments_tracked},
                {"attachmentsInRange", q.attachments_in_range},
                {"nearest", finite_or_null(static_cast<double>(q.nearest))},
                {"interest360", interest}};
    // The plain form ends here with its rows in the answer; from here on only the table form is
    // built.
    if (!as_table) {
        answer["entries"] = std::move(q.rows);
        co_return answer;
    }
    // The paged form: the first page goes with the answer; the others wait in the objects state
    // until the page asks for them (sl_nearby_objects_page).
    auto pages = nearby_page_ranges(*listed, kNearbyPaging);
    // Taken now because pages may be moved away below.
    const std::size_t page_count = pages.size();
    // Written without indentation, so the closing brace is the last character, which the next step
    // relies on. The replace handler substitutes broken UTF-8 in place of throwing.
    std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Reopens the finished object so the table can be appended as text without building it as JSON
    // first: {"ok":true} becomes {"ok":true and then {"ok":true,"table":{...}}. The "}}" at the
    // end closes the table and the answer.
    text.pop_back();
    text += ",\"table\":{\"keys\":";
    text += nearby_table_keys_text();
    text += ",\"query\":" + std::to_string(generation) + ",\"pages\":" + std::to_string(page_count) + ",\"rows\":";
    // Must come before the copy and the ranges are moved into the state. It also needs at least
    // one range, even for an empty listing.
    text += nearby_page_text(*listed, pages.front().first, pages.front().second);
    text += "}}";
    // A listing that fits on one page leaves nothing behind in the state, and its copy goes with
    // this coroutine.
    if (page_count > 1)
        circuit->with_state([&](CircuitState& st) { keep_nearby_pages(st.objects, generation, std::move(listed), std::move(pages)); });
    // The size is read before the text is moved into the result.
    return_freed_memory_after(text.size());
    co_return CommandResult::text(std::move(text));
}

// One later page of a paged listing, handed out once: {`rows`} in the listing's table form.
asio::awaitable<CommandResult> sl_nearby_objects_page(Args args) {
    const std::uint64_t query = args.unsigned_int("query");
    const std::uint64_t page = args.unsigned_int("page");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    std::optional<NearbyPageToWrite> held;
    // Only the handover happens inside with_state; the rows are written afterwards from the copy
    // that held keeps alive.
    s.session->circuit->with_state([&](CircuitState& st) { held = take_nearby_page(st.objects, query, page); });
    // Reached when the query number or page matches nothing held, including a page that was
    // already taken.
    if (!held) co_return CommandResult::fail("That object list is no longer held. Press Load again.");
    std::string text = "{\"ok\":true,\"rows\":";
    text += nearby_page_text(*held->listed, held->begin, held->end);
    text += '}';
    // The last page out lets the copy of the table go, and its memory is given back as after
    // any large answer.
    const std::size_t copy = held->listed.use_count() == 1 ? held->listed->size() * sizeof(NearbyListed) : 0;
    // The order counts: after the text is written and the copy's size noted, but before the memory
    // is given back, since the copy is freed only when its last holder lets go.
    held.reset();
    return_freed_memory_after(text.size() + copy);
    co_return CommandResult::text(std::move(text));
}

asio::awaitable<CommandResult> sl_object_scan(Args args) {
    const bool enable = args.flag("enable");
    auto live = args.app()->current_session();
    if (!live) co_return CommandResult::fail("No active session");
    // Switching off empties the circuit's object state and needs only a current session, while
    // switching on goes through require_session because the request carries the agent and session
    // ids.
    if (!enable) live->with_state([](CircuitState& st) { Circuit::clear_objects(st.objects); });
    if (enable) {
        auto s = require_session(*args.app());
        if (!s) co_return CommandResult::fail(s.error);
        co_await rerequest_cached_objects(s.session->circuit, s.session->agent_id, s.session->session_id);
    }
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, enable ? "object scan on" : "object scan off");
    // Echoes the request; no scanning flag is stored here.
    co_return Json{{"ok", true}, {"scanning", enable}};
}

asio::awaitable<CommandResult> sl_object_select(Args args) {
    const std::uint32_t local = args.u32("localId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    if (local == 0) co_return CommandResult::fail("No object");
    // The body takes a list of ids, so a single one is passed as an array of one.
    const std::uint32_t ids[] = {local};
    // Selecting makes the simulator send the object's properties. The deselect follows directly,
    // so the object does not stay selected.
    co_await s.session->circuit->send_message("ObjectSelect", object_select_body(s.session->agent_id, s.session->session_id, ids), true);
    co_await s.session->circuit->send_message("ObjectDeselect", object_select_body(s.session->agent_id, s.session->session_id, ids), true);
    co_return ok();
}

// Return and delete refuse local id 0 before they look for a session.
asio::awaitable<CommandResult> send_object_removal(Args& args, const char* message,
                                                   Json (*body)(const std::string&, const std::string&, std::uint32_t)) {
    const std::uint32_t local = args.u32("localId");
    if (local == 0) co_return CommandResult::fail("No object");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // The body is built only here, after both checks, from the ids of the live session. The caller
    // must pass a message name and a body function that belong together.
    co_await s.session->circuit->send_message(message, body(s.session->agent_id, s.session->session_id, local), true);
    co_return ok();
}

// This and the delete below differ only in the message and its body; the checks, their order and
// the answer are shared.
asio::awaitable<CommandResult> sl_object_return(Args args) { co_return co_await send_object_removal(args, "DeRezObject", derez_return_body); }
asio::awaitable<CommandResult> sl_object_delete(Args args) { co_return co_await send_object_removal(args, "ObjectDelete", object_delete_body); }

asio::awaitable<CommandResult> sl_object_touch(Args args) {
    const std::uint32_t local = args.u32("localId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // A touch is a press and a release: the grab has to go first, and the degrab ends it.
    co_await s.session->circuit->send_message("ObjectGrab", object_grab_body(s.session->agent_id, s.session->session_id, local), true);
    co_await s.session->circuit->send_message("ObjectDeGrab", object_degrab_body(s.session->agent_id, s.session->session_id, local), true);
    co_return ok();
}

asio::awaitable<CommandResult> sl_object_details(Args args) {
    std::string object_id = args.text("objectId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    // Tested before the id is moved into the request. The details are not in this command's
    // answer.
    if (writes_as_nil(object_id)) co_return CommandResult::fail("No object");
    co_await request_object_properties_family(s.session->circuit, s.session->agent_id, s.session->session_id, std::move(object_id));
    co_return ok();
}

asio::awaitable<CommandResult> sl_request_pay_price(Args args) {
    const std::string object_id = args.text("objectId");
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    if (writes_as_nil(object_id)) co_return CommandResult::fail("No object");
    // Only asks; the prices are not part of the answer.
    co_await s.session->circuit->send_message("RequestPayPrice", pay_price_body(object_id), true);
    co_return ok();
}

asio::awaitable<CommandResult> sl_object_pay(Args args) {
    const std::string object_id = args.text("objectId");
    const std::int64_t amount = args.integer("amount");
    const std::string name = args.opt_text("objectName").value_or(std::string());
    auto s = require_session(*args.app());
    if (!s) co_return CommandResult::fail(s.error);
    if (writes_as_nil(object_id)) co_return CommandResult::fail("No object");
    // A negative amount is refused, not paid as its magnitude.
    if (amount < 1 || amount > kMaxPayment)
        co_return CommandResult::fail("L$ amount must be between 1 and " + std::to_string(kMaxPayment));
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, "paying object " + object_id + " L$" + std::to_string(amount));
    // The cast to 32 bits loses nothing because the amount was limited to 1 to 2147483647 above,
    // so it has to stay behind that check.
    co_await s.session->circuit->send_message(
        "MoneyTransferRequest",
        object_payment_body(s.session->agent_id, s.session->session_id, object_id, static_cast<std::int32_t>(amount), name), true);
    co_return Json{{"ok", true}, {"amount", amount}};
}

asio::awaitable<CommandResult> sl_object_extra(Args args) {
    std::string object_id = args.text("objectId");
    auto live = args.app()->current_session();
    if (!live) co_return CommandResult::fail("No active session");
    // Only an empty id is refused here; other text goes on to object_extra, whose result becomes
    // the command's answer unchanged.
    if (object_id.empty()) co_return CommandResult::fail("No object");
    co_return co_await object_extra(args.app(), live, std::move(object_id));
}

const CommandEntry kCommands[] = {
    async_command("sl_nearby_objects", sl_nearby_objects),
    async_command("sl_nearby_objects_page", sl_nearby_objects_page),
    async_command("sl_object_scan", sl_object_scan),
    async_command("sl_object_select", sl_object_select),
    async_command("sl_object_return", sl_object_return),
    async_command("sl_object_delete", sl_object_delete),
    async_command("sl_object_touch", sl_object_touch),
    async_command("sl_object_details", sl_object_details),
    async_command("sl_request_pay_price", sl_request_pay_price),
    async_command("sl_object_pay", sl_object_pay),
    async_command("sl_object_extra", sl_object_extra),
};

}  // namespace

// kCommands lives at namespace scope, so the span stays valid for the whole run of the program.
std::span<const CommandEntry> objects_commands() { return kCommands; }

}  // namespace zoph::commands
