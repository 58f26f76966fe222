#pragma once
// Readers of the decoded simulator messages the grid's parts receive: a missing or mistyped
// value reads as empty or zero.
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace zoph::grid {

inline constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

// The first instance of a block, or null.
const Json* first_instance(const Json& msg, const char* block);
std::string text_field(const Json* inst, const char* field);
std::uint64_t number_field(const Json* inst, const char* field);
std::int64_t signed_field(const Json* inst, const char* field);
// The text of a Variable field as the decoder gives it (base64), without its terminating NUL.
std::string variable_field(const Json* inst, const char* field);
// The text of a chat line or instant message as a simulator keeps it: the first 1,023 bytes of
// the Variable field, cut back to a character boundary; the rest is dropped without a word.
std::string kept_message_text(const Json* inst, const char* field);

// The id both sides of a one-to-one conversation use: the two ids combined by exclusive or.
std::string xor_ids(const std::string& a, const std::string& b);

}  // namespace zoph::grid
