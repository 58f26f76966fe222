#pragma once
// Saving a script item's source: the UpdateScriptAgent ticket for the item and the compile
// target, then the raw text to the uploader, answered with the compile result and the
// compiler's messages as diagnostics.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;

// One compiler message: {line, column, text} for "(line, column) : text", else {text}.
Json parse_compile_error(std::string_view message);
// The exact LLSD body of the ticket request.
std::string script_ticket_body(std::string_view item_id, std::string_view target);
// The answer built from the uploader's decoded reply: {compiled, diagnostics, newAsset, ok}.
Json script_save_answer(const Json& reply);

// `target`: none means "mono".
boost::asio::awaitable<Outcome<Json>> save_script(std::shared_ptr<AppState> app, std::string item_id, std::string text,
                                                  std::optional<std::string> target);

}  // namespace zoph
