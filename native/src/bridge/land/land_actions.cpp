// The work behind the parcel commands: the land-action guards, the ownership actions, the
// settings save, object returns and owners, access lists, the covenant, experiences, the
// parcel environment and the remote parcel lookup.
#include <cmath>

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/land/land.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"

namespace zoph {

// ---- circuit reads ----

std::optional<ParcelSnapshot> Circuit::parcel_snapshot() const {
    // The snapshot is copied out under the lock, so a command can compare and send from it across
    // its awaits while the dispatchers go on updating the state. None means either that the
    // circuit has no state or that no parcel record has been stored yet.
    std::lock_guard lock(state_mutex);
    if (!state) return std::nullopt;
    return state->land.parcel;
}

// Empty when the circuit has no state. update_parcel reads an empty answer as "region unknown" and
// leaves out its region comparison instead of failing.
std::string Circuit::region_id() const {
    std::lock_guard lock(state_mutex);
    return state ? state->region_id : std::string();
}

// Empties the slot kept for this parcel and this single list bit, or makes a new one; does nothing
// once the state is gone. request_access calls it before sending, so entries from an earlier
// answer do not mix with the new ones.
void Circuit::reset_access_list(std::int64_t local_id, std::uint32_t list_bit) {
    std::lock_guard lock(state_mutex);
    if (state) access_list_slot(state->land, {local_id, list_bit}, true);
}

// ---- pure pieces ----

std::vector<Json> access_entries_arg(const std::vector<Json>& entries, std::int64_t now_s) {
    std::vector<Json> out;
    for (const Json& e : entries) {
        if (!e.is_object() || !e.contains("id")) continue;
        const Json& idv = e["id"];
        std::string id;
        // Ids may come as text or as a number; a number is taken as its JSON text, so 5 becomes
        // "5". Any other type drops the entry.
        if (idv.is_string()) id = idv.get<std::string>();
        else if (idv.is_number()) id = idv.dump();
        else continue;
        // A nil id must not get through: access_update_packets uses a lone nil entry to say that
        // the list is empty.
        if (id.empty() || id == kNilId) continue;
        // Stays 0 unless the entry has a positive "time", or positive "hours" together with a
        // usable clock. A positive "time" wins over "hours".
        std::int64_t time = 0;
        const Json* t = e.contains("time") ? &e["time"] : nullptr;
        const Json* h = e.contains("hours") ? &e["hours"] : nullptr;
        // is_number_integer() is also true for unsigned values, and the JSON parser stores
        // non-negative integers as unsigned. The two kinds are therefore read apart: a parsed
        // 1700000000 takes the next branch, which also refuses values above the signed 64-bit
        // maximum before converting them.
        if (t && t->is_number_integer() && !t->is_number_unsigned() && t->get<std::int64_t>() > 0) {
            time = t->get<std::int64_t>();
        } else if (t && t->is_number_unsigned() && t->get<std::uint64_t>() > 0 &&
                   t->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            time = static_cast<std::int64_t>(t->get<std::uint64_t>());
        } else if (h && h->is_number() && h->get<double>() > 0 && now_s > 0) {
            // Clamp to the largest expiry the message's S32 Time field can carry.
            const double end = static_cast<double>(now_s) + std::trunc(h->get<double>() * 3600.0);
            // With now_s 1700000000 and 1.5 hours, the duration is 5400 seconds and the result
            // 1700005400. The comparison is made while the value is still a double, because
            // converting a huge double to an integer is undefined; 1e300 hours ends at 2147483647.
            time = end >= 2147483647.0 ? 2147483647 : static_cast<std::int64_t>(end);
        }
        out.push_back(Json{{"ID", id}, {"Time", time}, {"Flags", 0}});
    }
    return out;
}

// Builds the blocks of one whole-list replacement. The packets share the transaction id and the
// section count, and are numbered from 1 in sending order, 48 entries to a packet. The entries go
// in unchanged, so they must already have the ID/Time/Flags shape that access_entries_arg gives
// them.
std::vector<Json> access_update_packets(std::string_view agent_id, std::string_view session_id, std::uint32_t flags,
                                        std::int64_t local_id, std::string_view transaction_id,
                                        const std::vector<Json>& entries) {
    auto packet = [&](std::int64_t seq, std::int64_t sections, Json list) {
        return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}})},
                    {"Data", Json::array({{{"Flags", flags},
                                           {"LocalID", local_id},
                                           {"TransactionID", transaction_id},
                                           {"SequenceID", seq},
                                           {"Sections", sections}}})},
                    {"List", std::move(list)}};
    };
    std::vector<Json> packets;
    if (entries.empty()) {
        // An emptied list still needs a packet to carry the change: sequence 1 of 0 sections, with
        // one nil entry so that the List block is not left without an instance.
        packets.push_back(packet(1, 0, Json::array({{{"ID", kNilId}, {"Time", 0}, {"Flags", 0}}})));
        return packets;
    }
    // Division rounded up: 48 entries give 95 / 48 = 1 section, 49 give 96 / 48 = 2. The maximum
    // of 300 gives 347 / 48 = 7, the last one holding the remaining 12.
    const std::size_t sections = (entries.size() + 47) / 48;
    for (std::size_t k = 0; k < sections; ++k) {
        Json list = Json::array();
        for (std::size_t i = k * 48; i < entries.size() && i < (k + 1) * 48; ++i) list.push_back(entries[i]);
        packets.push_back(packet(static_cast<std::int64_t>(k + 1), static_cast<std::int64_t>(sections), std::move(list)));
    }
    return packets;
}

// Names the place either by region id or by region handle, never by both; the grid coordinates
// count only when there is no id. The id is put into the XML as it is, so it must be a checked
// UUID, as remote_parcel makes sure.
std::string remote_parcel_body(double x, double y, double z, std::optional<std::string> region_id,
                               std::int64_t grid_x, std::int64_t grid_y) {
    std::string body = "<?xml version=\"1.0\"?><llsd><map><key>location</key><array><real>" + plain_real_text(x) +
                       "</real><real>" + plain_real_text(y) + "</real><real>" + plain_real_text(z) + "</real></array>";
    if (region_id) {
        body += "<key>region_id</key><uuid>" + *region_id + "</uuid>";
    } else {
        // The handle holds the region's corner in metres, x in the upper 32 bits and y in the
        // lower. A region index times 256 is a shift by 8, hence 32 + 8 = 40 for x. Index 1000 in
        // both gives 256000, or 0x0003E800, in each half. Negative indices count as 0.
        const std::uint64_t handle = (static_cast<std::uint64_t>(std::max<std::int64_t>(grid_x, 0)) << 40) |
                                     (static_cast<std::uint64_t>(std::max<std::int64_t>(grid_y, 0)) << 8);
        std::string bytes(8, '\0');
        // Most significant byte first, whatever the byte order of the machine: indices 1000 and
        // 1000 give 00 03 E8 00 00 03 E8 00.
        for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(handle >> (8 * (7 - i)));
        body += "<key>region_handle</key><binary encoding=\"base64\">" + base64_encode(bytes) + "</binary>";
    }
    return body + "</map></llsd>";
}

// The order is fixed: the agent id's 16 raw bytes, then the session id's 16, then four zero bytes,
// 36 in all. fetch_covenant_text sends the result as base64.
std::string covenant_params(std::string_view agent_id, std::string_view session_id) {
    std::string params;
    for (std::string_view id : {agent_id, session_id}) {
        const UuidBytes b = parse_uuid_bytes(id);
        params.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    params.append(4, '\0');
    return params;
}

// Answers an empty text when no id in the chunk is usable, which experience_names takes as
// "nothing to ask". Otherwise the ids become repeated public_id parameters.
std::string experience_query_url(std::string_view cap_url, const std::vector<std::string>& chunk) {
    std::string query;
    for (const std::string& id : chunk) {
        if (id.empty()) continue;
        if (!query.empty()) query += "&";
        query += "public_id=";
        // The byte has to be unsigned: std::isalnum is undefined for negative values other than
        // EOF, and the shift below would give a negative index into the hex digits. A space (0x20)
        // becomes %20.
        for (unsigned char c : id) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                query += static_cast<char>(c);
            } else {
                static const char* hex = "0123456789ABCDEF";
                query += '%';
                query += hex[c >> 4];
                query += hex[c & 15];
            }
        }
    }
    if (query.empty()) return {};
    std::string url(trim_ws(cap_url));
    if (!url.empty() && url.back() != '/') url += "/";
    // The page size matches the 20 ids that experience_names puts into a chunk at most. Raising
    // one without the other could cut answers short.
    return url + "id/?page_size=20&" + query;
}

namespace land {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNoParcelData = "No parcel data - refresh the Land tab first.";
constexpr std::string_view kStale = "The land data on screen is stale - refresh the Land tab first.";
constexpr std::string_view kNoSelection = "No parcel selected";

Outcome<Json> fail(std::string_view text) { return Outcome<Json>::fail(std::string(text)); }
// Success here means that the command ran to an answer. The JSON inside can still say "ok": false,
// as for a deferred parcel request, an unsupported access list or a remote parcel that was not
// found.
Outcome<Json> ok(Json value = Json{{"ok", true}}) { return Outcome<Json>::ok(std::move(value)); }

Json agent_data(const SessionIdentity& s) {
    return Json::array({{{"AgentID", s.agent_id}, {"SessionID", s.session_id}}});
}

// A missing snapshot or a local id below 1 counts as no match, so neither can pass a guard.
bool matches(const std::optional<ParcelSnapshot>& snap, std::int64_t local_id) {
    return snap && local_id > 0 && snap->local_id == local_id;
}

// The guards accept the same thing, a snapshot whose local id equals the caller's, and differ in
// the text of a refusal. With local id 0 and no snapshot, ParcelData answers "No parcel data",
// StaleParcel answers "stale" and SelectedParcel answers "No parcel selected".
enum class Guard { ParcelData, StaleParcel, SelectedParcel };

// The land-action guards: an error text, or none when the command may go on.
std::optional<std::string_view> check_guard(Guard guard, std::int64_t local_id, const std::optional<ParcelSnapshot>& snap) {
    if (guard == Guard::SelectedParcel && local_id <= 0) return kNoSelection;
    if (guard == Guard::ParcelData && !snap) return kNoParcelData;
    if (!matches(snap, local_id)) return kStale;
    // Getting here proves that the snapshot exists, which is why buy and buy_pass dereference
    // theirs without another test.
    return std::nullopt;
}

bool is_set_id(std::string_view id) { return !id.empty() && id != kNilId; }
bool same_ascii(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

// Common settings of the room's capability calls. The LLSD content type is set for GET as well,
// where the body is empty. Private targets are blocked here, so a new capability call should be
// built through this function too.
HttpRequest cap_request(const AppState& app, std::string method, std::string url, std::string body) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.body = std::move(body);
    req.content_type = "application/llsd+xml";
    req.timeout = std::chrono::seconds(30);
    req.user_agent = app.user_agent;
    req.block_private_targets = true;
    return req;
}

// Takes the request by value, because the coroutine frame must own it while it is suspended. The
// host is resolved first and the address stored as the pin before the request is handed on; the
// other order would send it without a pin.
asio::awaitable<Outcome<HttpResponse>> run_cap_request(HttpRequest req) {
    req.pin = (co_await resolve_pinned_address(req.url, std::string())).first;
    co_return co_await execute_http_request(std::move(req));
}

// A body that can't be decoded becomes JSON null. member_of finds nothing in null, so callers
// handle an unreadable answer just like one that lacks the field.
Json decoded_body(const HttpResponse& r) {
    auto decoded = decode_response_body(r.body, r.content_type);
    return decoded.ok ? std::move(decoded.value) : Json();
}

// The pointer refers into `v`: it holds only as long as that value lives and is not changed in
// structure.
Json* member_of(Json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

std::string range_text() { return "L$ amount must be between 0 and 2147483647"; }

}  // namespace

Result request_parcel(App app) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    const auto pos = s.session->circuit->known_agent_position();
    if (!pos) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "ParcelPropertiesRequest deferred - no authoritative position yet");
        // Not an error: the circuit does not know yet where the agent stands, so there is no box
        // to ask about. The page can tell this from a failure by "deferred".
        co_return ok(Json{{"ok", false}, {"deferred", true}});
    }
    // The page asks because it lacks the parcel (a record that came before the page was ready
    // is not on screen): the answer is delivered even when it equals the last one emitted.
    s.session->circuit->with_state([](CircuitState& st) { st.land.parcel_payload_hash = 0; });
    // Rounds the position down to the 4 m land grid: x = 130.7 gives floor(32.675) * 4 = 128, so
    // the box asked about runs from 128 to 132.
    const double west = std::floor(pos->x * 0.25) * 4.0, south = std::floor(pos->y * 0.25) * 4.0;
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "ParcelPropertiesRequest at (" + whole_number_text(pos->x) + "," + whole_number_text(pos->y) + ")");
    // The negative SequenceID matters when the answer comes back: accept_parcel_update takes
    // positive numbers as pushes that must be newer than the last one, and others as replies
    // judged by their box.
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
             {"ParcelData", Json::array({{{"SequenceID", -50000},
                                          {"West", finite_or_null(west)},
                                          {"South", finite_or_null(south)},
                                          {"East", finite_or_null(west + 4.0)},
                                          {"North", finite_or_null(south + 4.0)},
                                          {"SnapSelection", false}}})}};
    co_await s.session->circuit->send_message("ParcelPropertiesRequest", std::move(blocks), true);
    co_return ok();
}

// Refusals come in order: no or other parcel, changed terms, not for sale, already owned, reserved
// for someone else. A price or area that the caller leaves out is not compared.
Result buy(App app, std::int64_t local_id, std::optional<std::int64_t> price, std::optional<std::int64_t> area) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    const auto snap = s.session->circuit->parcel_snapshot();
    if (auto e = check_guard(Guard::ParcelData, local_id, snap)) co_return fail(*e);
    // The resident confirmed a price and an area: a parcel that changed since is not bought unseen.
    if ((price && *price != snap->sale_price) || (area && *area != snap->area)) co_return fail(kStale);
    // A named buyer changes what price 0 means: for sale at 0 is accepted when the parcel is
    // reserved for a buyer, and refused as "not for sale" when it is open to anyone.
    const bool buyer_set = is_set_id(snap->auth_buyer_id);
    if (!snap->for_sale || (snap->sale_price <= 0 && !buyer_set)) co_return fail("This parcel is not for sale.");
    if (same_ascii(snap->owner_id, s.session->agent_id)) co_return fail("You already own this parcel.");
    if (buyer_set && !same_ascii(snap->auth_buyer_id, s.session->agent_id))
        co_return fail("This parcel is reserved for a different buyer.");
    // Price and area are sent from the snapshot, not from the arguments, so the purchase states
    // the terms that the checks above looked at. The same figures go back to the page.
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
             {"Data", Json::array({{{"GroupID", kNilId},
                                    {"IsGroupOwned", false},
                                    {"RemoveContribution", false},
                                    {"LocalID", snap->local_id},
                                    {"Final", true}}})},
             {"ParcelData", Json::array({{{"Price", snap->sale_price}, {"Area", snap->area}}})}};
    co_await s.session->circuit->send_message("ParcelBuy", std::move(blocks), true);
    co_return ok(Json{{"ok", true}, {"price", snap->sale_price}, {"area", snap->area}});
}

Result buy_pass(App app, std::int64_t local_id, std::optional<std::int64_t> price, std::optional<double> hours) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    const auto snap = s.session->circuit->parcel_snapshot();
    if (auto e = check_guard(Guard::ParcelData, local_id, snap)) co_return fail(*e);
    // The hours are compared exactly, without a tolerance, so the page must hand back the number
    // it was given and not a rounded display value.
    if ((price && *price != snap->pass_price) || (hours && *hours != snap->pass_hours)) co_return fail(kStale);
    if (!snap->sells_passes) co_return fail("This parcel does not sell passes.");
    if (same_ascii(snap->owner_id, s.session->agent_id)) co_return fail("This is your own parcel.");
    Json blocks = Json{{"AgentData", agent_data(*s.session)}, {"ParcelData", Json::array({{{"LocalID", local_id}}})}};
    co_await s.session->circuit->send_message("ParcelBuyPass", std::move(blocks), true);
    co_return ok(Json{{"ok", true}, {"price", snap->pass_price}, {"hours", finite_or_null(snap->pass_hours)}});
}

Result release(App app, std::int64_t local_id) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    // A missing snapshot and another parcel's snapshot are refused alike, so an ownership action
    // can't go out for a parcel whose record is not the current one.
    if (auto e = check_guard(Guard::StaleParcel, local_id, s.session->circuit->parcel_snapshot())) co_return fail(*e);
    Json blocks = Json{{"AgentData", agent_data(*s.session)}, {"Data", Json::array({{{"LocalID", local_id}}})}};
    co_await s.session->circuit->send_message("ParcelRelease", std::move(blocks), true);
    co_return ok();
}

Result deed_to_group(App app, std::int64_t local_id, std::string group_id) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    // The group is checked before the parcel, so an unset or nil group id is reported as such even
    // when the land data is stale too.
    if (!is_set_id(group_id)) co_return fail("No group selected");
    if (auto e = check_guard(Guard::StaleParcel, local_id, s.session->circuit->parcel_snapshot())) co_return fail(*e);
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
             {"Data", Json::array({{{"GroupID", group_id}, {"LocalID", local_id}}})}};
    co_await s.session->circuit->send_message("ParcelDeedToGroup", std::move(blocks), true);
    co_return ok();
}

// Validates the form against the circuit's current region and parcel, works out flags, prices and
// landing point once, then saves over one road: the capability when the page asks for it and the
// region offers it, else UDP. "via" tells the page which one was taken.
Result update_parcel(App app, Json parcel) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    auto& circuit = s.session->circuit;
    const Json* lid = parcel.is_object() && parcel.contains("localId") ? &parcel["localId"] : nullptr;
    const std::int64_t local_id = parcel_int(lid);
    // The type is tested as well as the value: localId 5 passes, while 5.0 and "5" are refused as
    // no selection. This also proves that `parcel` is an object, which the later lookups by key
    // rely on.
    if (!lid || !lid->is_number_integer() || local_id < 1) co_return fail(kNoSelection);
    std::string region;
    if (const Json* r = parcel.contains("regionId") ? &parcel["regionId"] : nullptr) {
        if (r->is_string()) region = r->get<std::string>();
        else if (r->is_number()) region = r->dump();
    }
    // Local ids are numbered per region, so parcel 5 of the region just left would match parcel 5
    // of this one. Comparing the region ids catches that; when either side is unknown, the local
    // id check below decides alone.
    const std::string circuit_region = circuit->region_id();
    if (!region.empty() && !circuit_region.empty() && !same_ascii(region, circuit_region))
        co_return fail("The land data on screen is from another region - refresh the Land tab first.");
    // A form of another parcel must not overwrite this one: without a snapshot there is nothing
    // to compare with, so the save waits for the parcel record like the other land actions.
    const auto snap = circuit->parcel_snapshot();
    if (!snap) co_return fail(kNoParcelData);
    if (snap->local_id != local_id) co_return fail(kStale);
    const std::uint32_t flags = parcel_flags_from_json(parcel_flags_base(parcel), parcel);
    // parcel_int gives 0 for a missing price or one that is not an integer, so such a form passes
    // the range check as price 0. The upper bound is the largest signed 32-bit value.
    const std::int64_t sale = parcel_int(parcel_key(parcel, "salePrice"));
    if (sale < 0 || sale > 2147483647) co_return fail("Sale price: " + range_text());
    const std::int64_t pass = parcel_int(parcel_key(parcel, "passPrice"));
    if (pass < 0 || pass > 2147483647) co_return fail("Pass price: " + range_text());
    const Vec3 landing = landing_point_arg(parcel).value_or(Vec3{0.0, 0.0, 0.0});
    const Vec3 look = landing_heading_arg(parcel);
    // Needs a literal boolean true in the form and the capability on this circuit. A missing or
    // differently typed useCapSave selects UDP.
    const bool use_cap = parcel.contains("useCapSave") && parcel["useCapSave"].is_boolean() &&
                         parcel["useCapSave"].get<bool>() && circuit->cap_url("ParcelPropertiesUpdate");
    if (!use_cap) {
        Json blocks = parcel_update_blocks(parcel, s.session->agent_id, s.session->session_id, flags, landing, look, sale, pass);
        co_await circuit->send_message("ParcelPropertiesUpdate", std::move(blocks), true);
        co_return ok(Json{{"ok", true}, {"via", "udp"}});
    }
    std::string document = parcel_update_llsd(parcel, flags, landing, look, sale, pass);
    // The address is read afresh after the test above, so a capability that has gone in between
    // ends in an error and not in an empty optional being used.
    auto url = circuit->cap_url("ParcelPropertiesUpdate");
    if (!url) co_return fail("ParcelPropertiesUpdate capability unavailable");
    auto response = co_await run_cap_request(cap_request(*app, "POST", *url, std::move(document)));
    if (!response) co_return fail(response.error);
    const int status = response->status;
    if (status >= 200 && status <= 299) {
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "parcel: saved via ParcelPropertiesUpdate cap (HTTP " + std::to_string(status) + ")");
        co_return ok(Json{{"ok", true}, {"via", "cap"}});
    }
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "parcel: cap save REFUSED: HTTP " + std::to_string(status) +
                                       " body=" + response->body.substr(0, 200));
    // A refused capability save is not repeated over UDP; the page gets the status, while the
    // first 200 bytes of the body go to the diagnostic log alone.
    co_return fail("The server refused the parcel update (HTTP " + std::to_string(status) + ").");
}

Result set_autoreturn(App app, std::int64_t local_id, std::int64_t minutes) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    if (auto e = check_guard(Guard::SelectedParcel, local_id, s.session->circuit->parcel_snapshot())) co_return fail(*e);
    // Negative minutes are sent as 0.
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
             {"ParcelData", Json::array({{{"LocalID", local_id}, {"OtherCleanTime", minutes > 0 ? minutes : 0}}})}};
    co_await s.session->circuit->send_message("ParcelSetOtherCleanTime", std::move(blocks), true);
    co_return ok();
}

Result return_objects(App app, std::int64_t local_id, std::uint32_t return_type, std::vector<std::string> owner_ids) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    if (auto e = check_guard(Guard::SelectedParcel, local_id, s.session->circuit->parcel_snapshot())) co_return fail(*e);
    Json owners = Json::array();
    for (const std::string& id : owner_ids)
        if (!id.empty() && id != kNilId) owners.push_back(Json{{"OwnerID", id}});
    // The block goes out with at least one instance: when no usable owner id was given, a single
    // nil owner stands in. The object ids are likewise one nil entry, so the choice rests on the
    // return type and the owners.
    if (owners.empty()) owners.push_back(Json{{"OwnerID", kNilId}});
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
             {"ParcelData", Json::array({{{"LocalID", local_id}, {"ReturnType", return_type}}})},
             {"TaskIDs", Json::array({{{"TaskID", kNilId}}})},
             {"OwnerIDs", std::move(owners)}};
    co_await s.session->circuit->send_message("ParcelReturnObjects", std::move(blocks), true);
    co_return ok();
}

Result request_object_owners(App app, std::int64_t local_id) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    if (auto e = check_guard(Guard::SelectedParcel, local_id, s.session->circuit->parcel_snapshot())) co_return fail(*e);
    // The answer "ok" means no more than that the request was sent. The owners come later as
    // ParcelObjectOwnersReply, which parcel_object_owners_effects turns into an event for the
    // page.
    Json blocks = Json{{"AgentData", agent_data(*s.session)}, {"ParcelData", Json::array({{{"LocalID", local_id}}})}};
    co_await s.session->circuit->send_message("ParcelObjectOwnersRequest", std::move(blocks), true);
    co_return ok();
}

Result request_access(App app, std::int64_t local_id, std::uint32_t flags) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    if (local_id < 1) co_return fail(kNoSelection);
    auto& circuit = s.session->circuit;
    // 0x18 is bits 8 and 16 together, the two lists that need experience support in the region.
    // Without it, flags 0x1B shrink to 3 and the request goes on, while 0x18 shrinks to 0 and is
    // answered as unsupported.
    if (!circuit->cap_url("RegionExperiences")) flags &= ~0x18u;
    if (flags == 0) co_return ok(Json{{"ok", false}, {"unsupported", true}});
    // Each list bit has its own slot, so the combined flags are taken apart here. The slots are
    // emptied before the request is sent; doing it afterwards could wipe entries that had already
    // arrived.
    for (std::uint32_t bit : {1u, 2u, 8u, 16u})
        if (flags & bit) circuit->reset_access_list(local_id, bit);
    Json blocks = Json{{"AgentData", agent_data(*s.session)},
             {"Data", Json::array({{{"SequenceID", 0}, {"Flags", flags}, {"LocalID", local_id}}})}};
    co_await circuit->send_message("ParcelAccessListRequest", std::move(blocks), true);
    co_return ok();
}

Result update_access(App app, std::int64_t local_id, std::uint32_t flags, std::vector<Json> entries) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    if (auto e = check_guard(Guard::SelectedParcel, local_id, s.session->circuit->parcel_snapshot())) co_return fail(*e);
    // A single set bit is required, because the update replaces one list. Clearing the lowest bit
    // must leave nothing: 2 & 1 = 0 passes, 3 & 2 = 2 is refused.
    if (flags == 0 || (flags & (flags - 1)) != 0) co_return fail("One list at a time");
    const std::int64_t now_s = static_cast<std::int64_t>(unix_time_ms() / 1000);
    const std::vector<Json> list = access_entries_arg(entries, now_s);
    // A list is replaced whole: cutting it or emptying it for unusable input would lose entries
    // on the simulator.
    if (list.size() > kAccessUpdateMaxEntries) co_return fail("A parcel list holds at most 300 entries.");
    // An empty input is a wish to clear the list and goes on; input that had entries but lost them
    // all to filtering is an error. Where some entries are usable, the others are skipped, and the
    // count in the answer shows how many were sent.
    if (!entries.empty() && list.empty()) co_return fail("None of the entries names a resident.");
    const std::string transaction = new_unique_id();
    // The loop keeps the returned vector alive across its awaits. Packets are sent one after
    // another in section order under one transaction id.
    for (Json& blocks : access_update_packets(s.session->agent_id, s.session->session_id, flags, local_id, transaction, list))
        co_await s.session->circuit->send_message("ParcelAccessListUpdate", std::move(blocks), true);
    co_return ok(Json{{"ok", true}, {"entries", list.size()}});
}

Result experience_names(App app, std::vector<std::string> ids) {
    auto circuit = app->current_session();
    if (!circuit) co_return fail("No active session");
    auto cap = circuit->cap_url("GetExperienceInfo");
    if (!cap) co_return fail("Experience capability unavailable");
    Json names = Json::object();
    // Twenty ids at a time: 45 ids make chunks of 20, 20 and 5, the last one cut by the min below.
    for (std::size_t start = 0; start < ids.size(); start += 20) {
        std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                       ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + 20)));
        std::string url = experience_query_url(*cap, chunk);
        if (url.empty()) continue;
        auto response = co_await run_cap_request(cap_request(*app, "GET", std::move(url), std::string()));
        // A failed chunk does not end the command: its ids are simply absent from `names`, and the
        // answer stays "ok": true. Callers must expect ids without a name.
        if (!response || response->status < 200 || response->status > 299) continue;
        Json body = decoded_body(*response);
        Json* keys = member_of(body, "experience_keys");
        if (!keys || !keys->is_array()) continue;
        for (Json& e : *keys) {
            if (!e.is_object() || e.empty() || !e.contains("name")) continue;
            const std::string id = e.contains("public_id") && e["public_id"].is_string() ? e["public_id"].get<std::string>() : "";
            const std::string name = e["name"].is_string() ? e["name"].get<std::string>() : "";
            if (!id.empty() && !name.empty()) names[id] = name;
        }
    }
    co_return ok(Json{{"ok", true}, {"names", std::move(names)}});
}

Result parcel_environment(App app, std::int64_t local_id) {
    auto circuit = app->current_session();
    if (!circuit) co_return fail("No active session");
    auto cap = circuit->cap_url("ExtEnvironment");
    if (!cap) co_return fail("Environment capability unavailable");
    std::string url = *cap;
    if (local_id > 0) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        // Trailing slashes were removed first, so the query follows the path directly, as in
        // "env?parcelid=7" and not "env/?parcelid=7". For a local id of 0 or less, the capability
        // address is used unchanged.
        url += "?parcelid=" + std::to_string(local_id);
    }
    auto response = co_await run_cap_request(cap_request(*app, "GET", std::move(url), std::string()));
    if (!response) co_return fail(response.error);
    if (response->status < 200 || response->status > 299)
        co_return fail("Environment fetch failed (HTTP " + std::to_string(response->status) + ").");
    Json body = decoded_body(*response);
    // Stays null when the body has no "environment". The lookups below then find nothing and the
    // answer consists of defaults: isDefault true, an empty dayName, -1 for length and offset, no
    // altitudes and envVersion -2.
    Json env = Json();
    if (Json* e = member_of(body, "environment")) env = *e;
    Json* is_default = member_of(env, "is_default");
    std::string day_name;
    // The name is searched in three places: "day_names" as a text, else its first non-empty text
    // as an array, else the "name" of "day_cycle". A "day_names" text is taken even when empty,
    // without trying the day cycle.
    Json* names = member_of(env, "day_names");
    if (names && names->is_string()) {
        day_name = names->get<std::string>();
    } else {
        bool found = false;
        if (names && names->is_array())
            for (const Json& n : *names)
                if (!found && n.is_string() && !n.get_ref<const std::string&>().empty()) {
                    day_name = n.get<std::string>();
                    found = true;
                }
        if (!found) {
            Json* cycle = member_of(env, "day_cycle");
            Json* cname = cycle ? member_of(*cycle, "name") : nullptr;
            if (cname && cname->is_string()) day_name = cname->get<std::string>();
        }
    }
    Json* tracks = member_of(env, "track_altitudes");
    co_return ok(Json{{"ok", true},
                      {"isDefault", is_default && is_default->is_boolean() ? is_default->get<bool>() : true},
                      {"dayName", day_name},
                      {"dayLength", parcel_int(member_of(env, "day_length"), -1)},
                      {"dayOffset", parcel_int(member_of(env, "day_offset"), -1)},
                      {"trackAltitudes", tracks ? *tracks : Json::array()},
                      {"envVersion", parcel_int(member_of(env, "env_version"), -2)}});
}

Result request_covenant(App app) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    Json blocks = Json{{"AgentData", agent_data(*s.session)}};
    co_await s.session->circuit->send_message("EstateCovenantRequest", std::move(blocks), true);
    co_return ok();
}

Result fetch_covenant_text(App app) {
    auto s = require_session(*app);
    if (!s) co_return fail(s.error);
    const std::string transfer_id = new_unique_id();
    const std::string params = covenant_params(s.session->agent_id, s.session->session_id);
    // Recorded before the request is sent, so that the first data packet already finds the
    // transfer id it belongs to. A second call replaces the pending transfer, dropping what the
    // earlier one had gathered.
    s.session->circuit->with_state([&](CircuitState& st) { st.land.pending_covenant = PendingTransfer{transfer_id, {}, {}, 0, false}; });
    Json blocks = Json{{"TransferInfo", Json::array({{{"TransferID", transfer_id},
                                            {"ChannelType", 2},
                                            {"SourceType", 4},
                                            {"Priority", 101.0},
                                            {"Params", base64_encode(params)}}})}};
    co_await s.session->circuit->send_message("TransferRequest", std::move(blocks), true);
    co_return ok();
}

Result remote_parcel(App app, std::int64_t grid_x, std::int64_t grid_y, double x, double y, double z,
                     std::optional<std::string> region_id) {
    auto circuit = app->current_session();
    if (!circuit) co_return fail("No active session");
    auto cap = circuit->cap_url("RemoteParcelRequest");
    if (!cap) co_return fail("RemoteParcelRequest capability unavailable");
    std::optional<std::string> region;
    // A blank region id counts as none, and the lookup then goes by the grid coordinates. Text
    // that is present but not a UUID is refused here, before it can get into the request body.
    if (region_id && !trim_ws(*region_id).empty()) {
        std::string trimmed(trim_ws(*region_id));
        if (!is_uuid_text(trimmed)) co_return fail("Invalid region id");
        region = std::move(trimmed);
    }
    auto response = co_await run_cap_request(
        cap_request(*app, "POST", *cap, remote_parcel_body(x, y, z, std::move(region), grid_x, grid_y)));
    if (!response) co_return fail(response.error);
    Json body = decoded_body(*response);
    Json* pid = member_of(body, "parcel_id");
    // The HTTP status is not looked at: an answer without a usable parcel_id, whatever its status,
    // is reported as "ok": false. An error text is kept for requests that got no response.
    if (!pid || !pid->is_string() || pid->get_ref<const std::string&>().empty()) co_return ok(Json{{"ok", false}});
    const std::string parcel_id = pid->get<std::string>();
    // Asks the simulator for the parcel's details as a second step. If the session ids are gone by
    // now, this is left out and the parcel id is still returned.
    if (auto ids = circuit->session_ids()) {
        Json blocks = Json{{"AgentData", Json::array({{{"AgentID", ids->first}, {"SessionID", ids->second}}})},
                 {"Data", Json::array({{{"ParcelID", parcel_id}}})}};
        co_await circuit->send_message("ParcelInfoRequest", std::move(blocks), true);
    }
    co_return ok(Json{{"ok", true}, {"parcelId", parcel_id}});
}

Result open_music_stream(App app, std::string url) {
    // The check, the relay address and the "url" in the answer use this same trimmed text, so what
    // was judged is what gets played.
    const std::string trimmed(trim_ws(url));
    auto parts = parse_url(trimmed);
    if (trimmed.empty() || !parts || parts->host.empty()) co_return Outcome<Json>::fail("not a stream address");
    // Comes before the relay address is made, so a refused target leaves the page with an error
    // and no source to play.
    auto target = co_await check_redirect_target(trimmed);
    if (!target) co_return Outcome<Json>::fail(target.error);
    auto source = session_stream_url(*app, trimmed, app->user_agent);
    if (!source) co_return Outcome<Json>::fail(source.error);
    co_return Outcome<Json>::ok(Json{{"ok", true}, {"url", trimmed}, {"source", *source}});
}

}  // namespace land

}  // namespace zoph
