/*
 * Resolves agent ids to names through the GetDisplayNames capability, with UUIDNameRequest
 * messages as the second road. Ids go out in chunks; the replies become records, and ids from
 * failed chunks or listed as bad are gathered for the fallback. Only after the last chunk are the
 * names cached, the radar notices they release emitted, and one "names-updated" event sent for the
 * names that changed. The fallback messages go out after that.
 */
#include "bridge/names/display_names.hpp"

#include <set>
#include <utility>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/names/names.hpp"
#include "bridge/session/session_prefs.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"
#include "core/events.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

// The pointer refers into the object itself, so it holds only while that object lives and is not
// modified.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A text member trimmed; the empty text for anything else.
std::string trimmed_text(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return {};
    return std::string(trim_ws(v->get_ref<const std::string&>()));
}

// The first key's trimmed text, or the alternative's when that is empty.
std::string trimmed_text_or(const Json& object, std::string_view key, std::string_view alternative) {
    // Text made only of whitespace counts as empty here, so it too gives way to the alternative
    // key.
    std::string value = trimmed_text(object, key);
    return value.empty() ? trimmed_text(object, alternative) : value;
}

// The id and name kept for the cache, apart from the full record that goes into the event.
struct Resolved {
    std::string id;
    std::string name;
};

}  // namespace

// Builds the record the page receives, or none when the entry lacks a usable id or every name in
// it is blank. "agent_id" is consulted only when "id" is absent; an "id" that is empty or not text
// rejects the entry.
std::optional<Json> display_name_record(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const Json* id = member(entry, "id");
    if (!id) id = member(entry, "agent_id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;

    const std::string first = trimmed_text_or(entry, "legacy_first_name", "legacyFirstName");
    const std::string last = trimmed_text_or(entry, "legacy_last_name", "legacyLastName");
    const std::string user = trimmed_text_or(entry, "username", "user_name");
    std::string legacy = user;
    // The username wins when present. Otherwise "Test" and "User" give "Test User", while "test"
    // and "Resident" give just "test", since that last name is a placeholder.
    if (legacy.empty()) legacy = !last.empty() && !ascii_iequals(last, "resident") ? first + " " + last : first;

    const std::string display = trimmed_text(entry, "display_name");
    const Json* flag = member(entry, "is_display_name_default");
    // The pointer is tested first, so an entry without the flag counts as having a chosen display
    // name, provided the text is not blank.
    const bool is_default = flag && json_flag_or_true(flag);
    const bool use_display = !is_default && !display.empty();
    std::string name = use_display ? display : legacy;
    if (name.empty()) return std::nullopt;
    // "displayName" stays empty when the default is in use, while "name" is never empty.
    // "userName" carries the legacy form worked out above, which may have come from the first and
    // last names.
    return Json{{"id", id->get<std::string>()},
                {"name", std::move(name)},
                {"displayName", use_display ? display : std::string()},
                {"userName", legacy}};
}

// Repeats the ids parameter once per id: a capability path ending in "/cap" with ids A and B ends
// in "/cap/?ids=A&ids=B".
std::string display_names_url(std::string_view cap_url, const std::vector<std::string>& ids) {
    std::string url(trim_ws(cap_url));
    if (!url.empty() && url.back() != '/') url += '/';
    url += url.find('?') == std::string::npos ? '?' : '&';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) url += '&';
        url += "ids=";
        url += percent_encoded(ids[i]);
    }
    return url;
}

// Sends one message per chunk, each awaited before the next; an empty list sends nothing. It
// finishes once the messages are sent, so no names come back through this call.
asio::awaitable<void> request_names_udp(std::shared_ptr<Circuit> circuit, std::vector<std::string> ids) {
    for (std::size_t start = 0; start < ids.size(); start += kNameChunk) {
        Json block = Json::array();
        for (std::size_t i = start; i < ids.size() && i < start + kNameChunk; ++i) block.push_back({{"ID", ids[i]}});
        Json blocks{{"UUIDNameBlock", std::move(block)}};
        co_await circuit->send_message("UUIDNameRequest", std::move(blocks), true);
    }
}

asio::awaitable<void> resolve_display_names(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                            std::vector<std::string> ids) {
    if (ids.empty() || !circuit) co_return;
    // Read once and used for all chunks. Without the capability the whole list goes by message and
    // nothing below runs.
    auto cap = circuit->cap_url("GetDisplayNames");
    if (!cap) {
        co_await request_names_udp(circuit, std::move(ids));
        co_return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto session = circuit->session_ids(); session && !session->second.empty())
        headers.emplace_back("X-SecondLife-Session-ID", session->second);

    std::vector<Resolved> resolved;
    std::vector<Json> records;
    std::vector<std::string> fallback;
    for (std::size_t start = 0; start < ids.size(); start += kNameChunk) {
        // The end is capped at the list's size because the last chunk may be short, and an
        // iterator beyond the end would be undefined.
        const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kNameChunk)));
        HttpRequest request;
        request.url = display_names_url(*cap, chunk);
        // Resolved from the finished URL, which is moved away with the request below; hence the
        // order of these two lines.
        request.pin = (co_await resolve_pinned_address(request.url, "")).first;
        request.method = "GET";
        request.content_type = "application/llsd+xml";
        // Copied rather than moved, as the next chunk needs the same headers.
        request.headers = headers;
        request.timeout = std::chrono::seconds(30);
        request.user_agent = app ? app->user_agent : std::string();
        request.block_private_targets = true;
        auto response = co_await execute_http_request(std::move(request));
        if (!response) {
            if (diaglog_enabled())
                diaglog_write(kCoreLogTag, "GetDisplayNames: chunk HTTP error, falling back to UDP: " + response.error);
            // A failed request costs only its own chunk: those ids join the fallback and the loop
            // goes on with the next.
            fallback.insert(fallback.end(), chunk.begin(), chunk.end());
            continue;
        }
        LlsdResult decoded = decode_response_body(response->body, response->content_type);
        if (!decoded.ok || !decoded.value.is_object()) continue;
        if (const Json* agents = member(decoded.value, "agents"); agents && agents->is_array()) {
            for (const Json& entry : *agents) {
                if (!entry.is_object() || entry.empty()) continue;
                if (auto record = display_name_record(entry)) {
                    // The id and name are copied out before the next line moves the record away.
                    resolved.push_back({(*record)["id"].get<std::string>(), (*record)["name"].get<std::string>()});
                    records.push_back(std::move(*record));
                }
            }
        }
        // Ids the service reports as bad get a second try by message.
        if (const Json* bad = member(decoded.value, "bad_ids"); bad && bad->is_array()) {
            for (const Json& id : *bad)
                if (id.is_string() && !id.get_ref<const std::string&>().empty()) fallback.push_back(id.get<std::string>());
        }
    }

    std::set<std::string> changed;
    Effects radar;
    // Names from all chunks are cached in one visit to the state. cache_name's result decides
    // which ids count as changed, and so which records the event below carries.
    const bool has_state = circuit->with_state([&](CircuitState& state) {
        for (const Resolved& r : resolved)
            if (cache_name(state, r.id, r.name)) changed.insert(r.id);
    });
    if (has_state) {
        // Taken after the caching, so notices that were waiting for a name can be ready now. They
        // are only collected inside the callback; stamping and emitting happen after it returns.
        circuit->with_state([&](CircuitState& state) {
            radar = take_ready_radar_notices(state, RADAR_ALERTS.enabled.load(std::memory_order_relaxed));
        });
        for (Effect& effect : radar) {
            if (!effect.is<Effect::Emit>()) continue;
            Effect::Emit& emit = effect.as<Effect::Emit>();
            stamp_event_payload(emit.name, emit.payload);
            emit_if_live(circuit.get(), emit.name, emit.payload);
        }
    }
    if (!changed.empty()) {
        Json names = Json::array();
        // The records are walked instead of the set, because they hold the display and user names
        // and keep the order of the replies.
        for (const Json& record : records)
            if (changed.count(record["id"].get<std::string>())) names.push_back(record);
        emit_event(std::string(kEventPrefix) + "names-updated", Json{{"names", std::move(names)}});
    }
    // Counted before the list is moved into the call below, after which its size could no longer
    // be relied on.
    const std::size_t fell_back = fallback.size();
    if (!fallback.empty()) co_await request_names_udp(circuit, std::move(fallback));
    if (diaglog_enabled()) {
        std::string sample;
        // The log line shows at most three records as a sample, however many were resolved.
        for (std::size_t i = 0; i < records.size() && i < 3; ++i) {
            if (i) sample += ", ";
            sample += "d='" + records[i]["displayName"].get<std::string>() + "' u='" +
                      records[i]["userName"].get<std::string>() + "'";
        }
        diaglog_write(kCoreLogTag, "GetDisplayNames: requested=" + std::to_string(ids.size()) +
                                       " resolved=" + std::to_string(resolved.size()) +
                                       " fellBackToUdp=" + std::to_string(fell_back) + " sample=[" + sample + "]");
    }
}

}  // namespace zoph
