/*
 * Carries a resident's profile between the AgentProfile capability and the front end. A fetch
 * checks the id, looks up the capability, sends the GET, decodes the body as JSON or LLSD, builds
 * the payload and compares ids, and only then emits events through emit_if_live. The PUT of notes
 * shares the id check and the request helper with it. When the payload has notes, the circuit's
 * notes_from_cap set is marked before the profile event goes out. Refused ids and failed requests
 * come back as Outcome errors, while an unusable body gives a successful Outcome holding false.
 */
#include "bridge/names/profile_fetch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"
#include "codec/text.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAgentProfile = "AgentProfile";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A member's text when it is a JSON string, else none (also when empty).
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    // An empty string comes back as a value, not as none. agent_profile_payload relies on this to
    // tell notes that are empty from notes that are absent.
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first key with non-empty text.
std::optional<std::string> first_text(const Json& object, const std::vector<std::string_view>& keys) {
    // The order of the keys is their priority. An earlier key that is missing, not a string or
    // empty falls through to the next one.
    for (std::string_view key : keys)
        if (auto v = text_member(object, key); v && !v->empty()) return v;
    return std::nullopt;
}

// Trims first, so the slash test sees the last real character. " a/b " and "a/b/" both give
// "a/b/", and a blank text stays empty instead of becoming a lone slash.
std::string with_trailing_slash(std::string_view url) {
    std::string base(trim_ws(url));
    if (!base.empty() && base.back() != '/') base += '/';
    return base;
}

// The strings are taken by value so that they live in the coroutine frame across the awaits. `app`
// is only a reference: the caller must keep it alive until the request ends, which both callers do
// with their shared_ptr.
asio::awaitable<Outcome<HttpResponse>> agent_profile_request(const AppState& app, std::string url, std::string method,
                                                             std::string body) {
    HttpRequest request;
    // Must come before the url is moved into the request on the next line, or an empty text would
    // be resolved.
    request.pin = (co_await resolve_pinned_address(url, "")).first;
    request.url = std::move(url);
    request.method = std::move(method);
    request.body = std::move(body);
    request.content_type = "application/llsd+xml";
    request.timeout = std::chrono::seconds(30);
    request.user_agent = app.user_agent;
    request.block_private_targets = true;
    co_return co_await execute_http_request(std::move(request));
}

// Needs an object, since key() has no meaning for the elements of an array. Only key names are
// gathered, so the profile's values stay out of this log text.
std::string sorted_keys(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (const auto& k : keys) {
        if (!out.empty()) out += ',';
        out += k;
    }
    return out;
}

// The check saves the write, not the building of `text`, which the caller has already done.
// Costlier texts are therefore put behind a diaglog_enabled() test of their own.
void log_line(const std::string& text) {
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, text);
}

}  // namespace

// Checks and lower-cases in one pass over a copy. Positions 8, 13, 18 and 23 must be dashes and
// the other 32 must be hexadecimal digits, so slashes, dots and blanks are refused along with
// braces around the id.
std::optional<std::string> canonical_agent_id(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    // Stays true only while each digit seen is '0'; one other digit anywhere makes the id usable.
    bool nil = true;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? out[i] != '-' : !is_hex(out[i])) return std::nullopt;
        if (!dash && out[i] != '0') nil = false;
        if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    if (nil) return std::nullopt;
    return out;
}

// A missing key answers false here, before json_flag_or_true is asked, so a reply that says
// nothing keeps its display name.
bool is_display_name_default(const Json& reply) {
    if (!reply.is_object()) return false;
    auto it = reply.find("is_display_name_default");
    return it != reply.end() && json_flag_or_true(&*it);
}

// Expects `reply` to be an object, which fetch_agent_profile checks first. avatarId, source,
// hideAge and displayName are set in each payload; the other keys appear only when the reply
// supplies them.
Json agent_profile_payload(const Json& reply, std::string_view requested_id) {
    Json p = Json::object();
    p["avatarId"] = first_text(reply, {"id", "agent_id"}).value_or(std::string(requested_id));
    p["source"] = "cap";
    auto hide = reply.find("hide_age");
    p["hideAge"] = hide != reply.end() && hide->is_boolean() && hide->get<bool>();
    // A default display name is sent as empty text even when the reply spells it out.
    p["displayName"] = is_display_name_default(reply) ? std::string()
                                                      : first_text(reply, {"display_name"}).value_or(std::string());
    // Left out unless it is a JSON boolean, so that an unknown state is not reported as offline.
    if (auto online = reply.find("online"); online != reply.end() && online->is_boolean()) p["online"] = *online;
    // Payload key on the left, reply keys in order of preference on the right. With sl_about_text
    // "" and about "Hi", the payload's about is "Hi"; with neither filled in, the key is absent.
    const std::pair<std::string_view, std::vector<std::string_view>> optional_keys[] = {
        {"imageId", {"sl_image_id", "image_id"}},
        {"flImageId", {"fl_image_id"}},
        {"partnerId", {"partner_id"}},
        {"about", {"sl_about_text", "about_text", "about"}},
        {"flAbout", {"fl_about_text", "fl_about"}},
        {"bornOn", {"member_since", "born_on"}},
        {"profileUrl", {"profile_url"}},
        {"userName", {"username", "user_name", "legacy_name"}},
        {"customerType", {"customer_type", "account_level", "account_type"}},
        {"caption", {"charter_member", "caption", "account_caption"}},
    };
    for (const auto& [key, sources] : optional_keys)
        if (auto v = first_text(reply, sources)) p[std::string(key)] = std::move(*v);
    // Uses text_member rather than first_text so that empty notes are kept. The presence of this
    // key decides whether the caller marks the notes as delivered by the capability.
    if (auto notes = text_member(reply, "notes")) p["notes"] = std::move(*notes);
    return p;
}

// Anything but an array gives an empty array. Missing insignia or powers become empty text, and a
// group counts as listed unless list_in_profile is the boolean false.
Json profile_groups_to_json(const Json& groups) {
    Json out = Json::array();
    if (!groups.is_array()) return out;
    for (const Json& g : groups) {
        if (!g.is_object()) continue;
        auto id = first_text(g, {"group_id", "id"});
        auto name = first_text(g, {"group_name", "name"});
        if (!id || !name) continue;
        auto list = g.find("list_in_profile");
        out.push_back({{"id", std::move(*id)},
                       {"name", std::move(*name)},
                       {"insigniaId", first_text(g, {"group_insignia", "insignia_id", "group_insignia_id"}).value_or("")},
                       {"powers", first_text(g, {"group_powers", "powers"}).value_or("")},
                       {"listInProfile", list != g.end() && list->is_boolean() ? list->get<bool>() : true}});
    }
    return out;
}

// Whoever looks an id up in this set must trim and lower-case it the same way, or the entry is not
// found.
void mark_notes_from_cap(Circuit& circuit, std::string_view avatar_id) {
    const std::string key = ascii_lower(trim_ws(avatar_id));
    circuit.with_state([&](CircuitState& state) { state.names.notes_from_cap.insert(key); });
}

asio::awaitable<Outcome<bool>> fetch_agent_profile(std::shared_ptr<AppState> app, std::string avatar_id) {
    // This circuit is kept for the whole fetch. The current session may change during the request,
    // and emit_if_live needs the circuit the request began with.
    auto circuit = app->current_session();
    if (!circuit) co_return Outcome<bool>::fail("No active session");
    // Ids come from chat links and other residents' text: only a real UUID goes into the path.
    auto id = canonical_agent_id(avatar_id);
    if (!id) co_return Outcome<bool>::fail("No avatar");
    auto cap = circuit->cap_url(std::string(kAgentProfile));
    if (!cap) {
        log_line("AgentProfile: cap NOT present -> extended profile unavailable for " + *id);
        co_return Outcome<bool>::fail("AgentProfile capability unavailable");
    }
    // The canonical id is appended, not the caller's text, so the path ends in exactly 36 checked
    // characters.
    auto response = co_await agent_profile_request(*app, with_trailing_slash(*cap) + *id, "GET", {});
    if (!response) {
        log_line("AgentProfile " + *id + ": request error: " + response.error);
        co_return Outcome<bool>::fail(response.error);
    }
    log_line("AgentProfile " + *id + ": HTTP " + std::to_string(response->status) + " (" +
             std::to_string(response->body.size()) + " bytes, ct=" + response->content_type + ")");
    // An error page is no profile: emitting it would mark an empty record as the capability's.
    if (response->status < 200 || response->status > 299)
        co_return Outcome<bool>::fail("AgentProfile HTTP " + std::to_string(response->status));

    // The false argument turns a parse error into a discarded value instead of an exception. LLSD
    // is tried only then; a body that is valid JSON but not an object is not decoded again and
    // ends at the object check below.
    Json reply = Json::parse(response->body, nullptr, false);
    if (reply.is_discarded()) {
        LlsdResult decoded = decode_response_body(response->body, response->content_type);
        // A failed decode leaves a null value, which the object check below turns into the false
        // result.
        reply = decoded.ok ? std::move(decoded.value) : Json();
    }
    if (!reply.is_object()) {
        log_line("AgentProfile " + *id + ": body did not parse to an object");
        co_return Outcome<bool>::ok(false);
    }
    Json payload = agent_profile_payload(reply, *id);
    const std::string reply_id = payload["avatarId"].get<std::string>();
    // A reply without an id passes, because the payload then took over the requested one. The case
    // is ignored since the reply's spelling is not normalised, while *id is lower-case.
    if (!ascii_iequals(reply_id, trim_ws(*id))) {
        log_line("AgentProfile " + *id + ": reply carries mismatched id " + reply_id + " - discarded");
        co_return Outcome<bool>::ok(false);
    }
    if (diaglog_enabled()) {
        const std::size_t about = payload.contains("about") ? payload["about"].get_ref<const std::string&>().size() : 0;
        log_line("AgentProfile " + reply_id + ": keys=[" + sorted_keys(reply) + "] aboutLen=" + std::to_string(about));
    }
    // Marked before the event below is emitted, so the set already holds the id when the front end
    // sees the notes. Empty notes count as well, because the key is present.
    if (payload.contains("notes"))
        mark_notes_from_cap(*circuit, reply_id);
    else
        log_line("AgentProfile " + reply_id + ": no notes key - leaving notes to the legacy reply");
    // Only the live session's circuit may show these: a late answer of an ended session must
    // not bring its notes into the next one.
    emit_if_live(circuit.get(), "avatar-profile", payload);
    // Goes out after the profile event. A list without one usable group emits nothing, so it does
    // not replace with an empty list what the front end may hold.
    if (auto groups = reply.find("groups"); groups != reply.end() && groups->is_array()) {
        Json list = profile_groups_to_json(*groups);
        log_line("AgentProfile " + reply_id + ": " + std::to_string(list.size()) + " group(s) from cap");
        if (!list.empty()) emit_if_live(circuit.get(), "avatar-groups", Json{{"avatarId", reply_id}, {"groups", std::move(list)}});
    }
    co_return Outcome<bool>::ok(true);
}

// Only the notes go through llsd_escape; the markup around them is fixed text. Without the
// escaping, a '<' or '&' typed into the notes would break the document.
std::string profile_notes_document(std::string_view notes) {
    return "<?xml version=\"1.0\"?><llsd><map><key>notes</key><string>" + llsd_escape(notes) +
           "</string></map></llsd>";
}

// Works on the circuit it is handed, not on the current session, so the notes go to the capability
// of the session the caller chose. The shared_ptr keeps that circuit alive across the await.
asio::awaitable<Outcome<bool>> put_profile_notes(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                 std::string target_id, std::string notes) {
    auto cap = circuit->cap_url(std::string(kAgentProfile));
    if (!cap) co_return Outcome<bool>::fail("AgentProfile capability unavailable");
    auto id = canonical_agent_id(target_id);
    if (!id) co_return Outcome<bool>::fail("No target for notes");
    auto response = co_await agent_profile_request(*app, with_trailing_slash(*cap) + *id, "PUT",
                                                   profile_notes_document(notes));
    if (!response) co_return Outcome<bool>::fail(response.error);
    const std::string status = std::to_string(response->status);
    // The status alone decides; the body of a successful answer is not read.
    if (response->status >= 200 && response->status <= 299) {
        log_line("notes: saved for " + *id + " via AgentProfile cap (HTTP " + status + ")");
        co_return Outcome<bool>::ok(true);
    }
    if (diaglog_enabled()) {
        // The first 200 characters of the body, never cutting a character in two.
        std::size_t cut = 0;
        // Each round takes one lead byte and then the continuation bytes (10xxxxxx in binary) that
        // follow it. 200 two-byte characters therefore give a cut of 400 bytes, and a shorter body
        // is taken whole.
        for (std::size_t chars = 0; cut < response->body.size() && chars < 200; ++chars) {
            ++cut;
            while (cut < response->body.size() && (static_cast<unsigned char>(response->body[cut]) & 0xC0) == 0x80) ++cut;
        }
        log_line("notes: save for " + *id + " REFUSED: HTTP " + status + " body=" + response->body.substr(0, cut));
    }
    // The returned error carries only the status; the excerpt of the body goes to the log alone.
    co_return Outcome<bool>::fail("The server refused the notes update (HTTP " + status + ").");
}

}  // namespace zoph
