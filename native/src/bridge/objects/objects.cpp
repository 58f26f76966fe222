/*
 * Coroutines that get a region to send its objects and then fill in what the object table still
 * lacks, plus the readers for cost and media replies. Circuit state is read and changed in short
 * with_state steps that copy out ids; network waits and sleeps happen between those steps, with no
 * table pointer held across them. Progress is kept in the table itself: a round asks for what is
 * missing or unmarked, waits, and then looks at the table again. A property run also carries a
 * generation number and stops once the circuit's counter differs from it. Region capabilities are
 * reached through one shared POST helper, while object requests go out as circuit messages.
 */
#include "bridge/objects/objects.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "bridge/avatar/avatar.hpp"
#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/names/names.hpp"
#include "bridge/session/session_hooks.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInterestListBody = R"(<?xml version="1.0"?><llsd><map><key>mode</key><string>360</string></map></llsd>)";
constexpr auto kInterestListTimeout = std::chrono::seconds(15);
constexpr auto kExtraTimeout = std::chrono::seconds(20);
constexpr int kRerequestRounds = 3;
constexpr std::uint64_t kRerequestPauseMs = 1500;
constexpr std::size_t kStaleIdsPerCall = 400;
constexpr std::size_t kPropertyPass = 200;
// Prims named in one select message: a full pass of 200 goes out as 64, 64, 64 and 8.
constexpr std::size_t kSelectBatch = 64;
constexpr std::uint64_t kPropertyPassPauseMs = 250;
constexpr std::size_t kFamilyPass = 8;
constexpr std::uint64_t kFamilyPauseMs = 60;
// Counts the repeats after the first round, so a run makes at most four rounds.
constexpr int kPropertyRetries = 3;
constexpr std::uint64_t kPropertyRetryPauseMs = 2000;
constexpr std::size_t kRefusedBodyChars = 200;
constexpr std::size_t kMaxMediaEntries = 64;

// Returns a copy taken under the state lock, so the caller can use the text after the lock is
// released.
std::string sim_ip_of(Circuit& circuit) {
    std::string ip;
    circuit.with_state([&](CircuitState& s) { ip = s.sim_ip; });
    return ip;
}

// One POST of an LLSD body to a region capability, pinned to the simulator.
asio::awaitable<Outcome<HttpResponse>> post_to_cap(std::shared_ptr<Circuit> circuit, std::string url, std::string body,
                                                   std::chrono::milliseconds timeout, std::string user_agent) {
    HttpRequest request;
    // Must come before the move of url below, which would leave nothing to resolve. The strings
    // are by-value parameters, so they live in the coroutine frame across this wait.
    request.pin = (co_await resolve_pinned_address(url, sim_ip_of(*circuit))).first;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    request.content_type = "application/llsd+xml";
    request.timeout = timeout;
    request.user_agent = std::move(user_agent);
    request.block_private_targets = true;
    co_return co_await execute_http_request(std::move(request));
}

// Prefers the time stored in the state and falls back to the wall clock when that is zero. Marks
// and age checks both use this source, so their difference is meaningful.
std::uint64_t properties_now(const CircuitState& state) { return state.dispatch_ms ? state.dispatch_ms : unix_time_ms(); }

// Compares for inequality, not order: any change of the counter ends the run that holds the old
// number.
bool superseded(const Circuit& circuit, std::uint64_t generation) {
    return circuit.nearby_queries.load() != generation;
}

// Rounds to a whole number or to one decimal: 12.34 gives 12.3 with tenths and 12 without. NaN and
// infinity become a null value.
Json cost_value(double v, bool tenths) {
    const double r = tenths ? std::round(v * 10.0) / 10.0 : std::round(v);
    return std::isfinite(r) ? Json(r) : Json();
}

// The first `limit` prims that need properties among those within range (centred on the agent)
// and the linksets they belong to, whose roots the nearby list shows even when they stand
// farther off; with `with_id` only those whose full id is known, in the same order. Only those
// prims are placed and ordered (nearest first, ties in table order), so a pass over a region
// whose prims mostly have their properties costs a walk of the table.
std::vector<const ObjectEntry*> nearest_needing_properties(const CircuitState& s, float range, std::size_t limit,
                                                           std::uint64_t now, bool with_id) {
    // The entry pointer refers into the object table, so a hit is only good while the state lock
    // is held.
    struct Hit {
        const ObjectEntry* entry;
        float d2;
        std::size_t order;
    };
    const ObjectTable& table = s.objects.table;
    const ObjectPos centre = object_query_centre(s);
    const float r2 = range * range;
    // With with_id set, a prim whose sixteen id bytes are all zero is passed over, because a
    // request by UUID could not name it.
    auto wanted = [&](const ObjectEntry& e) {
        if (e.pcode != kPcodePrim || !needs_properties(e, now)) return false;
        return !with_id || !std::all_of(e.id.begin(), e.id.end(), [](std::uint8_t b) { return b == 0; });
    };
    std::vector<Hit> hits;
    std::unordered_set<std::uint32_t> offered;  // linkset members out of range, taken once
    std::size_t order = 0;
    for (const auto& [local, e] : table.objects) {
        if (e.pcode != kPcodePrim) continue;
        auto p = entry_world_position(table, e, &s.avatar.avatar_positions);
        if (!p) continue;
        const float d2 = squared_distance(centre, *p);
        // Compares squared distances to avoid a square root; a prim exactly at the range is kept.
        if (r2 < d2) continue;
        if (wanted(e)) hits.push_back({&e, d2, order++});
        // The climb starts even when this prim itself needs nothing, since its root may still lack
        // properties. The step limit ends a loop in the parent links, and an avatar parent ends
        // the climb for worn objects.
        const ObjectEntry* up = &e;
        for (int i = 0; i < kObjectChainLimit && up->parent_id != 0; ++i) {
            auto parent = table.objects.find(up->parent_id);
            if (parent == table.objects.end() || parent->second.pcode == kPcodeAvatar) break;
            up = &parent->second;
            // up has already moved to the parent here, so continue goes on to the grandparent
            // instead of giving up the climb.
            if (!wanted(*up) || offered.contains(up->local_id)) continue;
            auto q = entry_world_position(table, *up, &s.avatar.avatar_positions);
            if (!q) continue;
            const float ud2 = squared_distance(centre, *q);
            if (r2 >= ud2) continue;  // in range: taken by its own turn
            offered.insert(up->local_id);
            // Its distance is above r2, so it sorts behind the in-range hits and takes a place
            // under the limit only after them.
            hits.push_back({up, ud2, order++});
        }
    }
    // partial_sort is not stable, so the running order number settles equal distances and keeps
    // the result repeatable.
    const auto nearer = [](const Hit& a, const Hit& b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.order < b.order); };
    // Caps the count at the hits found; a larger middle iterator would run past the end of the
    // vector.
    const std::size_t n = std::min(limit, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(), nearer);
    std::vector<const ObjectEntry*> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(hits[i].entry);
    return out;
}

}  // namespace

// The session start, region entry and the dispatcher's EnableInterestList effect call this.
asio::awaitable<void> interest_list_task(std::shared_ptr<AppState>, std::shared_ptr<Circuit> circuit) {
    // The result is dropped: a failure shows only in the diagnostic log.
    co_await request_interest_list_360(std::move(circuit));
}

// Gives true only for a 2xx answer. A capability that was not granted, a failed transfer and any
// other status all give false, so the caller can go on without the setting.
asio::awaitable<bool> request_interest_list_360(std::shared_ptr<Circuit> circuit) {
    auto url = circuit->cap_url("InterestList");
    if (!url) {
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "InterestList cap NOT GRANTED - object updates stay culled to a camera frustum, so the "
                                       "nearby list will be incomplete (worst at altitude)");
        co_return false;
    }
    // The log lines below carry this in place of the full capability URL.
    const std::string origin = url_origin_for_log(*url);
    auto response = co_await post_to_cap(circuit, *url, std::string(kInterestListBody), kInterestListTimeout, "");
    if (!response) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "InterestList POST failed: " + response.error + " url=" + origin);
        co_return false;
    }
    if (response->status >= 200 && response->status <= 299) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "interest list set to 360 (HTTP " + std::to_string(response->status) + ")");
        co_return true;
    }
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "InterestList POST refused: HTTP " + std::to_string(response->status) +
                                       " body=" + first_chars(response->body, kRefusedBodyChars) + " url=" + origin);
    co_return false;
}

asio::awaitable<bool> rerequest_cached_objects(std::shared_ptr<Circuit> circuit, std::string agent_id, std::string session_id) {
    // Kept for the return value only. The rounds below run whether or not the region accepted the
    // setting.
    const bool interest = co_await request_interest_list_360(circuit);
    co_await send_control_pulse(circuit, 0);
    ClockTicker ticker(circuit->clock_handle());
    for (int round = 1; round <= kRerequestRounds; ++round) {
        std::vector<std::uint32_t> ids;
        circuit->with_state([&](CircuitState& s) {
            ObjectsState& o = s.objects;
            if (round == 1) {
                // Ids left from earlier are used only while the table is still empty and they
                // belong to this region's grid position. Local ids mean something only within
                // their region, so otherwise the list is thrown away.
                if (!o.table.objects.empty() || o.stale_grid != s.region_grid) {
                    o.stale_ids.clear();
                } else {
                    const std::size_t n = std::min(kStaleIdsPerCall, o.stale_ids.size());
                    // Takes from the front and erases what it took, so a later call under the same
                    // conditions continues where this one stopped: 1000 ids go out as 400, 400 and
                    // 200.
                    ids.assign(o.stale_ids.begin(), o.stale_ids.begin() + static_cast<std::ptrdiff_t>(n));
                    o.stale_ids.erase(o.stale_ids.begin(), o.stale_ids.begin() + static_cast<std::ptrdiff_t>(n));
                }
            }
            // Ids the region announced as cached but for which no entry has arrived.
            for (std::uint32_t id : o.table.cached_ids)
                if (!o.table.objects.count(id)) ids.push_back(id);
            // A child can arrive before its parent; the absent parent is asked for, because the
            // child cannot be placed without it.
            for (const auto& [local, e] : o.table.objects)
                if (e.parent_id != 0 && !o.table.objects.count(e.parent_id)) ids.push_back(e.parent_id);
        });
        // The same id can come from several sources, and several children can name one parent.
        // unique drops only neighbours, so the sort must come first: 7, 3, 7 becomes 3, 7.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // Nothing is missing any more, so the remaining rounds and their pauses are skipped.
        if (ids.empty()) break;
        if (diaglog_enabled())
            diaglog_write(kCoreLogTag, "re-requesting " + std::to_string(ids.size()) + " object(s) from region cache (Load retry round " +
                                           std::to_string(round) + ")");
        for (Json& body : request_multiple_objects_bodies(agent_id, session_id, ids))
            co_await circuit->send_message("RequestMultipleObjects", std::move(body), true);
        // Gives the answers time to reach the table. The next round builds its list afresh, so
        // objects that arrived meanwhile drop out.
        co_await ticker.sleep(kRerequestPauseMs);
    }
    co_return interest;
}

// True for an entry without properties that was never asked about or whose last request is older
// than the refresh age; at exactly that age it is not yet due.
bool needs_properties(const ObjectEntry& e, std::uint64_t now_ms) {
    if (e.have_props) return false;
    if (!e.props_requested) return true;
    // Guards the unsigned subtraction: if the clock stepped back, the age counts as 0 instead of
    // wrapping to a huge value.
    const std::uint64_t age = now_ms > e.props_requested_at_ms ? now_ms - e.props_requested_at_ms : 0;
    return age > kPropertiesRefreshAgeMs;
}

asio::awaitable<void> request_object_properties(std::shared_ptr<Circuit> circuit, std::string agent_id, std::string session_id,
                                                std::uint64_t generation, float range) {
    ClockTicker ticker(circuit->clock_handle());
    std::size_t total = 0;
    // Picks (and marks) up to `limit` prims within range that need properties, nearest first.
    auto pick = [&](std::size_t limit, bool by_id) {
        std::vector<std::uint32_t> locals;
        std::vector<std::string> ids;
        // Choosing and marking happen under one lock, and only ids are copied out, since the entry
        // pointers lose their guarantee when it is released.
        circuit->with_state([&](CircuitState& s) {
            const std::uint64_t now = properties_now(s);
            std::vector<std::array<std::uint8_t, 16>> picked_ids;
            for (const ObjectEntry* e : nearest_needing_properties(s, range, limit, now, by_id)) {
                locals.push_back(e->local_id);
                picked_ids.push_back(e->id);
            }
            auto mark = [now](ObjectEntry& e) {
                // The mark makes needs_properties false for now, so the next pick moves on to
                // other prims and the loop that calls it can end.
                e.props_requested = true;
                e.props_requested_at_ms = now;
            };
            if (by_id) {
                for (auto& [local, e] : s.objects.table.objects)
                    if (std::find(picked_ids.begin(), picked_ids.end(), e.id) != picked_ids.end()) mark(e);
            } else {
                for (std::uint32_t local : locals)
                    if (auto it = s.objects.table.objects.find(local); it != s.objects.table.objects.end()) mark(it->second);
            }
            for (const auto& id : picked_ids) ids.push_back(uuid_bytes_text(id));
        });
        return std::make_pair(std::move(locals), std::move(ids));
    };

    // A region that lets a request go unanswered (a busy one drops some) is asked again, a few
    // times, for what is still unnamed.
    for (int round = 0; round <= kPropertyRetries; ++round) {
        if (round > 0) {
            co_await ticker.sleep(kPropertyRetryPauseMs);
            if (superseded(*circuit, generation)) co_return;
            // Clears the marks of unanswered entries across the whole table, so they are due at
            // once instead of after the refresh age. Entries that have properties are untouched.
            circuit->with_state([](CircuitState& s) {
                for (auto& [local, e] : s.objects.table.objects)
                    if (!e.have_props) e.props_requested = false;
            });
        }
        std::size_t asked = 0;
        for (;;) {
            // Checked before the pick, so a run that has been replaced does not mark entries the
            // newer run would then skip.
            if (superseded(*circuit, generation)) co_return;
            auto [locals, ids] = pick(kPropertyPass, false);
            // With 450 prims due, the picks return 200, 200 and 50, and the empty fourth one ends
            // the loop.
            if (locals.empty()) break;
            asked += locals.size();
            for (std::size_t at = 0; at < locals.size(); at += kSelectBatch) {
                // The last batch is cut to what remains: at offset 192 of 200 it covers 8 ids. The
                // span points into locals, which stays alive through both sends.
                const std::span<const std::uint32_t> batch(locals.data() + at, std::min(kSelectBatch, locals.size() - at));
                co_await circuit->send_message("ObjectSelect", object_select_body(agent_id, session_id, batch), true);
                // The region answers a select with the objects' properties, so the selection
                // itself is not needed further and is ended at once.
                co_await circuit->send_message("ObjectDeselect", object_select_body(agent_id, session_id, batch), true);
            }
            co_await ticker.sleep(kPropertyPassPauseMs);
        }
        for (;;) {
            if (superseded(*circuit, generation)) co_return;
            auto [locals, ids] = pick(kFamilyPass, true);
            if (ids.empty()) break;
            asked += ids.size();
            for (const std::string& id : ids) {
                if (superseded(*circuit, generation)) co_return;
                co_await request_object_properties_family(circuit, agent_id, session_id, id);
                co_await ticker.sleep(kFamilyPauseMs);
            }
        }
        total += asked;
        // A round that found nothing to ask means the rest has been answered or has left the
        // range, so no further retry is made.
        if (asked == 0) break;
    }
    if (total > 0 && diaglog_enabled())
        diaglog_write(kCoreLogTag, "object properties: asked about " + std::to_string(total) + " object(s) within " + range_text(range) + "m");
}

asio::awaitable<void> resolve_owner_names(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                          std::vector<std::string> ids) {
    co_await resolve_display_names(std::move(app), std::move(circuit), std::move(ids));
}

// Keeps the input order and the first spelling of each id; ids that differ only in letter case
// count as one. A cached name that is blank is treated as missing, so it is asked for again.
std::vector<std::string> unnamed_owner_ids(const CircuitState& state, const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& id : ids) {
        if (!seen.insert(ascii_lower(id)).second) continue;
        const std::string* name = cached_name(state, id);
        if (!name || is_blank(*name)) out.push_back(id);
    }
    return out;
}

asio::awaitable<void> request_object_properties_family(std::shared_ptr<Circuit> circuit, std::string agent_id,
                                                       std::string session_id, std::string object_id) {
    co_await circuit->send_message("RequestObjectPropertiesFamily", properties_family_body(agent_id, session_id, object_id), true);
}

// Adds cost fields to the answer and leaves it unchanged when the reply is not a map or holds no
// map for this object. The exact key is tried first; the scan that ignores case covers a reply
// that spells the UUID differently.
void read_object_costs(Json& answer, const Json& decoded, const std::string& object_id) {
    if (!decoded.is_object()) return;
    auto it = decoded.find(object_id);
    if (it == decoded.end()) {
        // Keys are held in ascending byte order: the first that matches ignoring case.
        for (auto k = decoded.begin(); k != decoded.end(); ++k)
            if (ascii_iequals(k.key(), object_id)) {
                it = k;
                break;
            }
    }
    if (it == decoded.end() || !it->is_object()) return;
    // Pairs each reply field with its answer key and rounding. A physics cost of 3.47 is stored as
    // 3.5, the same value as land impact as 3. Fields that are absent or not numbers leave their
    // key out.
    for (auto [field, key, tenths] : {std::tuple{"linked_set_resource_cost", "landImpact", false},
                                      std::tuple{"resource_cost", "objectCost", false},
                                      std::tuple{"linked_set_physics_cost", "physicsCost", true}}) {
        auto v = it->find(field);
        if (v != it->end() && v->is_number()) answer[key] = cost_value(v->get<double>(), tenths);
    }
}

// Builds texts of the form face number, bar, URL. Input without a media list gives an empty array,
// not null, so the result can be stored as it is.
Json read_object_media(const Json& decoded) {
    Json media = Json::array();
    if (!decoded.is_object()) return media;
    auto list = decoded.find("object_media_data");
    if (list == decoded.end() || !list->is_array()) return media;
    // The cap applies to the entries collected, not to the faces looked at. face is the position
    // in the list, so an entry after one skipped face is still numbered 1.
    for (std::size_t face = 0; face < list->size() && media.size() < kMaxMediaEntries; ++face) {
        const Json& entry = (*list)[face];
        if (!entry.is_object()) continue;
        std::string url;
        // The current address wins; the home address is used when the current one is absent, not
        // text or blank.
        for (const char* key : {"current_url", "home_url"}) {
            auto v = entry.find(key);
            if (v == entry.end() || !v->is_string()) continue;
            const std::string_view trimmed = trim_ws(v->get_ref<const std::string&>());
            if (trimmed.empty()) continue;
            url = std::string(trimmed);
            break;
        }
        if (url.empty()) continue;
        const bool listed = std::any_of(media.begin(), media.end(), [&](const Json& m) { return m.get_ref<const std::string&>().ends_with(url); });
        if (!listed) media.push_back(std::to_string(face) + "|" + url);
    }
    return media;
}

// Asks for costs, then media, one after the other, each with its own timeout. ok stays true
// whatever happens: a capability that is not granted or a failed request just leaves its fields
// out.
asio::awaitable<Json> object_extra(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit, std::string object_id) {
    Json answer{{"ok", true}, {"id", object_id}};
    const std::string agent = app ? app->user_agent : std::string();
    // Escaped because it is pasted into the XML bodies below; the lookup in the cost reply uses
    // the plain id.
    const std::string id = llsd_escape(object_id);
    if (auto url = circuit->cap_url("GetObjectCost")) {
        auto response = co_await post_to_cap(circuit, *url,
                                             R"(<?xml version="1.0"?><llsd><map><key>object_ids</key><array><uuid>)" + id +
                                                 "</uuid></array></map></llsd>",
                                             kExtraTimeout, agent);
        if (response) {
            LlsdResult decoded = decode_response_body(response->body, response->content_type);
            if (decoded.ok) read_object_costs(answer, decoded.value, object_id);
        }
    }
    if (auto url = circuit->cap_url("ObjectMedia")) {
        auto response = co_await post_to_cap(circuit, *url,
                                             R"(<?xml version="1.0"?><llsd><map><key>verb</key><string>GET</string><key>object_id</key><uuid>)" +
                                                 id + "</uuid></map></llsd>",
                                             kExtraTimeout, agent);
        if (response) {
            LlsdResult decoded = decode_response_body(response->body, response->content_type);
            // A reply that cannot be decoded still gives an empty media array, while no reply at
            // all leaves the key out, so the two cases can be told apart.
            answer["media"] = read_object_media(decoded.ok ? decoded.value : Json());
        }
    }
    co_return answer;
}

}  // namespace zoph
