#pragma once
// LLSD: the structured data of capabilities and the event queue. Response bodies (LLSD XML or
// JSON) become JSON values straight away; request bodies are written as LLSD XML.
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "core/json.hpp"

namespace zoph {

inline constexpr int LLSD_MAX_DEPTH = 64;

// A response body read as JSON: the value, or an error text ("Invalid LLSD JSON: ...",
// "LLSD XML nested too deeply", "Invalid LLSD XML").
struct LlsdResult {
    bool ok = true;
    Json value;
    std::string error;

    static LlsdResult fail(std::string text) {
        LlsdResult r;
        r.ok = false;
        r.error = std::move(text);
        return r;
    }
};

// Empty body: {}; a content type mentioning json, or a body starting with "{" or "[": JSON;
// anything else: LLSD XML (document type declarations refused).
LlsdResult decode_response_body(std::string_view body, std::string_view content_type);

// One LLSD element as JSON; depth 0 for the top value, null at LLSD_MAX_DEPTH. Never fails.
Json llsd_element_to_json(const pugi::xml_node& element, int depth);

// The value of an LLSD element other than a map or an array, from its name, its text (the
// element's first child when that is text, as the XML reader gives it) and, for binary, its
// encoding attribute (none when it has none).
Json llsd_scalar_to_json(std::string_view name, std::string_view text, std::optional<std::string_view> encoding);

// Text for the element content of an LLSD XML body: "&", "<" and ">" escaped; characters that
// XML 1.0 forbids (C0 controls but tab, LF, CR; U+FFFE, U+FFFF) and invalid UTF-8 become U+FFFD.
std::string llsd_escape(std::string_view text);

// A JSON value as an LLSD XML document: null undef, booleans, integers, reals, strings, arrays,
// objects as maps, binary values as base64. Numbers that are not finite are written as 0.
std::string json_to_llsd_xml(const Json& value);

}  // namespace zoph
