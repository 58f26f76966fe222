#pragma once
// The packet codec: template messages in their JSON form (MessageJson) to datagram bytes and
// back. Encoding is lenient (any JSON value has a defined conversion); decoding is total once
// the header is readable (a body that ends early yields the blocks read so far). Both are pure
// functions of their inputs and the shared, read-only template.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/template.hpp"
#include "core/json.hpp"

namespace zoph {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t PACKET_FLAG_ZEROCODED = 0x80;
inline constexpr std::uint8_t PACKET_FLAG_RELIABLE = 0x40;
inline constexpr std::uint8_t PACKET_FLAG_RESENT = 0x20;
inline constexpr std::uint8_t PACKET_FLAG_ACKS = 0x10;

// The largest zero-decoded message, header included: as large as the largest datagram a circuit
// takes, so that a message as long as a datagram carries (a long instant message) is read whole.
inline constexpr std::size_t ZEROCODE_MAX_OUTPUT = 65536;
inline constexpr std::size_t ZEROCODE_MAX_RUN = 255;      // largest count byte the encoder writes
inline constexpr std::size_t MAX_VARIABLE_INSTANCES = 255;
inline constexpr std::size_t MAX_APPENDED_ACKS = 255;

// ---- JSON values to field bytes (never fail) ----

// Null/absent 0, booleans 1/0, integer numbers (negative ones as their two's complement), decimal
// texts; anything else (fractions, exponents, out of range, other text, arrays, objects) 0.
std::uint64_t json_to_u64(const Json* value);
// As json_to_u64, but text is read only as a signed decimal.
std::int64_t json_to_i64(const Json* value);
// Text: strict standard base64 decoded, else its UTF-8 bytes; array: one byte per element;
// object: its "b64" member when that is valid base64; anything else no bytes.
Bytes json_to_bytes(const Json* value);

// A text for a Variable field of the given length width, in the form the encoder takes: its
// UTF-8 bytes cut on a character boundary so that they and one terminating NUL fit the field
// (254 text bytes for width 1, 65,534 for width 2), as base64.
Json variable_text_field(std::string_view text, std::uint8_t width = 1);
// The number of bytes of `text` that rule keeps (the NUL comes after them).
std::size_t variable_text_length(std::string_view text, std::uint8_t width);

// Appends one instance of a block: each field in template order, its value taken from the
// instance object (absent when the instance is not an object or lacks the name).
void encode_block_fields(const std::vector<FieldDef>& fields, const Json& instance, Bytes& out);

// ---- the writer ----

// A template message written field by field in template order, with the header and message number
// before the first block; finish() zero-codes it when the template says so. The JSON encoder below
// writes through it, and so do the typed forms of the messages sent most (codec/outgoing.hpp): the
// same values give the same bytes whichever form they come in. Each field takes the writer call of
// its type; a call that does not fit the next field, or a block or field left unwritten, makes
// finish() give none.
class MessageWriter {
public:
    // flags as for encode_message (the zero-coded and acknowledgement flags are the writer's).
    MessageWriter(const MessageDef& def, std::uint32_t sequence, std::uint8_t flags);

    // Opens the next block of the template with `instances` instances: 1 for a Single block, its
    // count for a Multiple one, at most MAX_VARIABLE_INSTANCES for a Variable one (which writes it).
    MessageWriter& block(std::size_t instances = 1);

    // U8 to U64 and S8 to S64 (the low bytes of the value's two's complement), BOOL (non-zero is 1),
    // IPPORT (big-endian).
    template <std::integral T>
    MessageWriter& integer(T value) {
        return integer_bits(static_cast<std::uint64_t>(value));
    }
    MessageWriter& real(double value);                         // F32, F64
    MessageWriter& vector(double x, double y, double z);       // LLVector3, LLVector3d
    // LLVector4 as it is; LLQuaternion normalised, with w made non-negative and left out.
    MessageWriter& vector4(double x, double y, double z, double w);
    MessageWriter& uuid(std::span<const std::uint8_t, 16> id);  // LLUUID
    MessageWriter& uuid(std::string_view text);                 // LLUUID by the rule of uuid_bytes
    // Fixed (cut or padded with zeros to its size) and Variable (cut to what its length width holds).
    MessageWriter& data(std::span<const std::uint8_t> bytes);
    MessageWriter& data(std::string_view bytes);
    // A Variable field's text by the rule of variable_text_field.
    MessageWriter& text(std::string_view text);
    // Any field from its JSON value, by the conversions above (absent: null).
    MessageWriter& json(const Json* value);

    // The datagram, or none when the message was not written whole by its template.
    std::optional<Bytes> finish();

private:
    MessageWriter& integer_bits(std::uint64_t value);
    // The field the next call writes, or null (and the writer failed) when none is open.
    const FieldDef* next_field();

    const MessageDef& def_;
    Bytes out_;                        // longer than what is written: room made ahead
    std::size_t at_ = 0;               // the bytes written
    const BlockDef* open_ = nullptr;   // the block opened last
    std::size_t block_ = 0;            // blocks opened
    std::size_t instances_left_ = 0;   // instances of the open block not yet finished
    std::size_t field_ = 0;            // the next field of the open instance
    bool failed_ = false;
};

// The 16 bytes the encoder writes for a UUID text: its 32 hexadecimal digits in order, whatever
// else it holds; all zero unless it has exactly 32.
std::array<std::uint8_t, 16> uuid_bytes(std::string_view text);

// ---- datagrams ----

// The datagram of a template message, or none when the name is not in the template (exact
// match). flags is what the caller wants (PACKET_FLAG_RELIABLE or 0); the zero-coded flag is
// added when the template says so. Never appends acknowledgements.
std::optional<Bytes> encode_message(const MessageTemplate& tmpl, std::string_view name, const Json& blocks,
                                    std::uint32_t sequence, std::uint8_t flags);

// Sets PACKET_FLAG_ACKS and appends the numbers (big-endian) and their count. At most 255 are
// appended; the number of acknowledgements taken from the front of the list is returned.
std::size_t append_acks(Bytes& datagram, std::span<const std::uint32_t> acks);

// Zero-coding of everything after the six header bytes (the header is copied as it is).
Bytes zero_encode(std::span<const std::uint8_t> datagram);
// The reverse; the output never exceeds ZEROCODE_MAX_OUTPUT bytes, whatever the counts claim.
Bytes zero_decode(std::span<const std::uint8_t> datagram);
// The size zero-decoding would give a datagram's message (header included, appended
// acknowledgements left out) were there no bound, counted without writing it; 0 for a datagram
// that is not zero-coded or not readable. Tells a message cut at the bound from one that fits.
std::size_t zero_decoded_size(std::span<const std::uint8_t> datagram);

// A datagram with its appended acknowledgements taken off and its zero-coding undone.
struct DecodedDatagram {
    std::uint8_t flags = 0;
    std::uint32_t sequence = 0;
    std::uint8_t extra_header = 0;
    std::vector<std::uint32_t> acks;
    Bytes message;  // header, extra header, message number and body
};

// None when the datagram is undecodable (too short, acknowledgement count claiming more than fits).
std::optional<DecodedDatagram> decode_datagram(std::span<const std::uint8_t> datagram);

// The received MessageJson: seq, flags, reliable, acks (only when any), id, name (null and
// unknown true for a number the template lacks) and blocks. None when the message number cannot
// be read.
std::optional<Json> decode_message(const MessageTemplate& tmpl, const DecodedDatagram& datagram);

// Both steps in one.
std::optional<Json> decode_message(const MessageTemplate& tmpl, std::span<const std::uint8_t> datagram);

}  // namespace zoph
