#pragma once
// Tolerant readers of decoded simulator messages (MessageJson) and the value conversions every
// message handler shares. None of them fails: a missing block, field or value of an unexpected
// kind reads as the empty value of the kind asked for, and the caller decides what that means.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/text.hpp"
#include "codec/view.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

inline constexpr std::string_view kNilId = "00000000-0000-0000-0000-000000000000";

// ---- text helpers ----

// Trims Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_ws(std::string_view text);
// The full Unicode lower-case form of UTF-8 text (invalid bytes kept).
std::string unicode_lower(std::string_view text);
bool is_blank(std::string_view text);
// Decodes standard base64 with padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// ---- message readers ----

// A member of a JSON object, or null (also when `obj` is no object).
const Json* json_member(const Json& obj, std::string_view key);

// The first instance of a block (whatever JSON value it is), or null.
const Json* first_block(const Json& message, std::string_view block);
// The first instance of a block, or an empty object standing for an instance with no fields.
const Json& first_instance(const Json& message, std::string_view block);
// All instances of a block; an empty array when the block is missing or not an array.
const Json& block_instances(const Json& message, std::string_view block);
// A field of the block's first instance, or null.
const Json* field_value(const Json& message, std::string_view block, std::string_view field);
// The text of a Variable field: base64 decoded, cut at the first NUL, invalid UTF-8 replaced.
std::optional<std::string> variable_text(const Json* value);
inline std::optional<std::string> variable_text(const Json& value) { return variable_text(&value); }
std::optional<std::string> block_text_field(const Json& message, std::string_view block, std::string_view field);
// A copy of a text-valued field of an instance; the empty text otherwise.
std::string string_field(const Json& instance, std::string_view field);
// variable_text of a field of an instance; the empty text when anything is missing.
std::string field_text(const Json& instance, std::string_view field);

// ---- the same readers over a message as received (codec/view.hpp) ----
// Each gives what its namesake above gives on the JSON form of the same instance.

// string_field: the text of a text-valued field (UUIDs, U64/S64 decimals, IPADDR, base64 data).
std::string string_field(const InstanceView& instance, std::string_view field);
// field_text: a Fixed or Variable field's bytes cut at the first NUL, invalid UTF-8 replaced.
std::string field_text(const InstanceView& instance, std::string_view field);
// json_as_i64 of the field's value (0 when absent; BOOL, vectors and data read as 0).
std::int64_t int_field(const InstanceView& instance, std::string_view field);
// The bytes of a Fixed or Variable field, none when absent (the JSON form's base64, decoded).
std::optional<std::string_view> data_field(const InstanceView& instance, std::string_view field);

// ---- value conversions ----

std::int64_t json_as_i64(const Json* value);
inline std::int64_t json_as_i64(const Json& value) { return json_as_i64(&value); }
double json_number(const Json* value);
inline double json_number(const Json& value) { return json_number(&value); }
std::array<double, 3> json_as_vector3(const Json* value);
bool json_flag_or_true(const Json* value);
// Reads an unsigned 64-bit decimal number: an optional "+" and digits only, no trimming.
std::optional<std::uint64_t> parse_u64_text(std::string_view text);
// Reads a signed 64-bit decimal number: an optional sign and digits only.
std::optional<std::int64_t> parse_i64_text(std::string_view text);
// Reads a decimal floating-point number (also inf and nan) covering the whole text.
std::optional<double> parse_f64_text(std::string_view text);

// ---- ids ----

// Same id: white space and then braces trimmed at both ends, ASCII case ignored.
bool same_id(std::string_view a, std::string_view b);
// True when the text holds only "0" and "-" (the empty text included).
bool is_nil_id_text(std::string_view text);
// The one check of every message meant for the resident: true when it names an agent other than
// ours (`agent` its agent-id field, null when absent) or, when it carries one, a session other than
// ours (`session` its session-id field). The caller then drops the message, and a diagnostic line
// says so. An absent, empty or nil id names no one else, and neither does any id while ours is not
// yet known.
bool for_another_agent(const Json* agent, std::string_view own_agent_id, std::string_view message,
                       const Json* session = nullptr, std::string_view own_session_id = {});
// The same check on an agent id as text.
bool for_another_agent_id(std::string_view agent, std::string_view own_agent_id, std::string_view message);
// The stricter check of a reply to one of the resident's own requests: true only when its
// agent-id field names our agent. An absent, empty or nil id names no one, so it is no reply to
// us either; a diagnostic line says why the reply is dropped.
bool for_own_agent(const Json* agent, std::string_view own_agent_id, std::string_view message);
// Writes the diagnostic line of a reply that answers no request of ours (the caller drops it).
void note_unasked_reply(std::string_view message);
using UuidBytes = std::array<std::uint8_t, 16>;
// The 16 bytes of a UUID text (hex digits in pairs, other characters skipped); all zero unless
// the text holds exactly 32 hex digits.
UuidBytes parse_uuid_bytes(std::string_view text);
std::string uuid_bytes_text(const UuidBytes& bytes);
// An id as a message carries it: the lower-case UUID text of what the codec writes for `text`
// (the nil id for a text that is not a UUID).
std::string id_as_sent(std::string_view text);

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
bool is_uuid_text(std::string_view text);
// A required id argument: trimmed of Unicode white space, ASCII lower-cased, accepted only as a
// UUID text that is not the nil id; otherwise the error "No " + word ("No item", "No group").
Outcome<std::string> parse_required_id(std::string_view text, std::string_view word);

// A new id text in UUID form: nanoseconds since the Unix epoch with a process-wide counter
// mixed into the top 32 bits (defined with the circuits, which draw their keys from it).
std::string new_unique_id();

// Whole milliseconds since the Unix epoch (0 before it).
std::uint64_t unix_time_ms();

// Gives "chat" and "event" payloads (and the message object of "im") an id and a millisecond
// timestamp when they lack them; other events are left alone.
void stamp_event_payload(std::string_view event, Json& payload);
void stamp_event_payload(std::string_view event, Json& payload, std::uint64_t now_ms);

// ---- numbers in payloads ----

// Rounded half away from zero; null when not finite.
Json rounded_or_null(double value);
// The value itself; null when not finite.
Json finite_or_null(double value);
// A position as a JSON array [x, y, z]; a coordinate that is not finite becomes null.
Json position_to_json(double x, double y, double z);

// ---- region values ----

// (grid column, grid row) of a region handle text, or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_region_handle(std::string_view text);
// A U64 field's value as decimal text: a number as it is, a string as it is, a byte array (up to
// eight bytes, the first the highest) as the number it spells; empty for none or anything else.
std::string u64_field_text(const Json* value);
// RegionFlagsExtended of a RegionInfo4 instance as decimal text.
std::string region_flags_extended_text(const Json& instance);
// The region flags of a RegionHandshake: RegionInfo4's extended flags when they read as an
// unsigned decimal number, else RegionInfo's RegionFlags (as a 64-bit pattern).
std::uint64_t region_flags(const Json& message);

// ---- names and texts shown to the resident ----

// "First Last", or the first name alone when the last name is empty or "Resident".
std::string full_name(std::string_view first, std::string_view last);

}  // namespace zoph
