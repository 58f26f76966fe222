#pragma once
// Readers of decoded replies and records for the scripts room.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zoph::scripts_json {

// The member of an object, or null (also for a value that is not an object).
inline const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The member's text when it is a string, else "".
inline std::string text_or_empty(const Json& value, std::string_view key) {
    const Json* v = member(value, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace zoph::scripts_json
