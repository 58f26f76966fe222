/*
 * Saves a script item's source and reports how it compiled. save_script checks the session, item
 * id, size and target before anything is sent, then hands the ticket body and the text to
 * run_uploader. The decoded reply goes to script_save_answer, which runs each error string through
 * parse_compile_error. A failed outcome means the save could not be carried out; compile errors
 * come back inside a successful outcome.
 */
#include "bridge/scripts/script_save.hpp"

// GCC 12 reports operator delete of coroutine frames whose callee is inlined (a false positive
// of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/circuit/circuit.hpp"
#include "bridge/inventory/inventory.hpp"
#include "bridge/scripts/lsl_format.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace asio = boost::asio;

Json parse_compile_error(std::string_view message) {
    const std::string_view t = trim_ws(message);
    auto plain = [&] { return Json{{"text", std::string(t)}}; };
    if (t.empty() || t.front() != '(') return plain();
    const std::string_view s = t.substr(1);
    const std::size_t close = s.find(')');
    if (close == std::string_view::npos) return plain();
    const std::string_view inner = s.substr(0, close);
    std::string_view tail = s.substr(close + 1);
    const std::size_t comma = inner.find(',');
    if (comma == std::string_view::npos) return plain();
    // parse_i64_text takes an optional sign and digits only, so a further comma fails here.
    auto line = parse_i64_text(trim_ws(inner.substr(0, comma)));
    auto column = parse_i64_text(trim_ws(inner.substr(comma + 1)));
    if (!line || !column) return plain();
    tail = trim_ws(tail);
    if (!tail.empty() && tail.front() == ':') tail = trim_ws(tail.substr(1));
    return Json{{"line", *line}, {"column", *column}, {"text", std::string(tail)}};
}

// Both values go into the XML unescaped, so they must hold no markup. save_script passes an id
// that went through parse_required_id and a target that is either "mono" or "lsl2".
std::string script_ticket_body(std::string_view item_id, std::string_view target) {
    return std::string(R"(<?xml version="1.0"?><llsd><map><key>item_id</key><uuid>)") + std::string(item_id) +
           "</uuid><key>target</key><string>" + std::string(target) + "</string></map></llsd>";
}

Json script_save_answer(const Json& reply) {
    const Json* state = json_member(reply, "state");
    const Json* compiled = json_member(reply, "compiled");
    const Json* errors = json_member(reply, "errors");
    const Json* asset = json_member(reply, "new_asset");
    Json diagnostics = Json::array();
    if (errors && errors->is_array())
        for (const auto& e : *errors)
            if (e.is_string()) diagnostics.push_back(parse_compile_error(e.get_ref<const std::string&>()));
    // ok and compiled are separate: a completed upload whose script has errors gives ok true and
    // compiled false. Missing or wrongly typed members read as false or empty.
    return Json{{"ok", state && state->is_string() && *state == "complete"},
                {"compiled", compiled && compiled->is_boolean() && compiled->get<bool>()},
                {"diagnostics", std::move(diagnostics)},
                {"newAsset", asset && asset->is_string() ? asset->get<std::string>() : std::string()}};
}

asio::awaitable<Outcome<Json>> save_script(std::shared_ptr<AppState> app, std::string item_id, std::string text,
                                           std::optional<std::string> target) {
    auto circuit = app->current_session();
    if (!circuit) co_return Outcome<Json>::fail("No active session");
    auto item = parse_required_id(item_id, "item");
    if (!item) co_return Outcome<Json>::fail("Not a script");
    if (text.size() > kScriptMaxBytes) co_return Outcome<Json>::fail(std::string(kScriptTooLarge));
    const std::string chosen = target.value_or("mono");
    if (chosen != "mono" && chosen != "lsl2") co_return Outcome<Json>::fail("Unknown script target");
    static constexpr UploaderTexts kTexts{"Script upload capability unavailable", "The script update request failed",
                                          "The sim refused the script update", "Script upload failed (HTTP {})"};
    auto reply = co_await run_uploader(app, circuit, "UpdateScriptAgent", script_ticket_body(*item, chosen),
                                       std::move(text), kTexts);
    if (!reply) co_return Outcome<Json>::fail(reply.error);
    co_return Outcome<Json>::ok(script_save_answer(*reply));
}

}  // namespace zoph
