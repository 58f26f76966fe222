/*
 * Turns messages described by a template into UDP datagrams and back, with JSON or typed calls on
 * the caller's side. Writing goes through MessageWriter, which checks each call against the
 * template's block and field order; encode_message drives it from JSON. Reading strips the
 * appended acknowledgements, undoes zero-coding, reads the message number and then walks the
 * blocks, either into JSON (decode_message) or into offsets and lengths (decode_view) from which
 * fields are read on demand. Both readers keep what was complete when a message ends early. The
 * field writers are shared by the typed calls, the JSON encoder and view_of_json, so their bytes
 * agree.
 */
#include "codec/mod.hpp"
#include "codec/view.hpp"

#include <sodium.h>

#include "codec/text.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace zoph {

namespace {

// ---- text helpers ----

// Optional "+", then digits only, at most 2^64 - 1.
std::optional<std::uint64_t> read_unsigned_decimal(std::string_view s) {
    // A lone "+" is left empty by this and so rejected by the next check, as is empty text.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps. At v = 1844674407370955161 a digit 5 still
        // passes, giving 2^64 - 1, while a digit 6 lowers the bound to 1844674407370955160 and the
        // text is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Optional "+" or "-", then digits only, within the signed 64-bit range.
std::optional<std::int64_t> read_signed_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A second sign has to be refused here, because read_unsigned_decimal accepts a "+" of its own
    // and would read "-+5" as -5.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    auto mag = read_unsigned_decimal(s);
    if (!mag) return std::nullopt;
    // The magnitude of the lowest signed value, 2^63, is one more than that of the highest, so the
    // negative branch admits it and the positive one does not.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (negative) {
        if (*mag > limit) return std::nullopt;
        // Negated as an unsigned number, where wrapping is defined. For a magnitude of 2^63 the
        // result has just the top bit set, which is the lowest signed value; negating a signed
        // number could not reach it without overflow.
        return static_cast<std::int64_t>(~*mag + 1);
    }
    if (*mag >= limit) return std::nullopt;
    return static_cast<std::int64_t>(*mag);
}

// A missing value, a boolean, an array, an object or text that does not parse as a number gives
// 0.0, so the field writers always have something to write and the layout of the message holds.
double json_to_double(const Json* v) {
    if (!v) return 0.0;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        double d = 0.0;
        return codec_text::read_float_text(v->get_ref<const std::string&>(), d) ? d : 0.0;
    }
    return 0.0;
}

// A JSON array element as a vector component: numbers only.
double component(const Json& arr, std::size_t i) {
    // An index past the end gives 0.0, which lets encode_field ask for four components whatever
    // the array's length.
    if (i < arr.size() && arr[i].is_number()) return arr[i].get<double>();
    return 0.0;
}

// ---- byte writers ----

// Spare bytes made with every growth of a message being written: room for a few appended
// acknowledgements, or for the rest of a short text, without another allocation.
constexpr std::size_t kSpareBytes = 64;

// Writes at a position in a byte vector that is kept longer than what was written: room for a
// whole field is made at once, then each byte is a plain store. The owner cuts the vector to the
// position when done.
struct Out {
    // Both members refer to the owner's own buffer and position, so several Out objects made one
    // after another carry on from the same place.
    Bytes& bytes;
    std::size_t& at;

    std::uint8_t* room(std::size_t n) {
        // Relies on the position not being past the vector's size, or the subtraction would wrap.
        // Growth at least doubles the buffer: with 100 bytes, a position of 98 and 4 bytes wanted,
        // the choice is between 166 and 200, and 200 is taken. The returned pointer holds only
        // until the next call that grows the vector.
        if (bytes.size() - at < n) bytes.resize(std::max(at + n + kSpareBytes, 2 * bytes.size()));
        std::uint8_t* p = bytes.data() + at;
        at += n;
        return p;
    }
    void byte(std::uint8_t b) { *room(1) = b; }
};

// Lowest byte first on any host: 0x1234 as a 16-bit value is written as 34 12. The shift is done
// on the unsigned type so that negative values keep their bits.
template <typename T>
void put_le(Out& out, T value) {
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    std::uint8_t* p = out.room(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

void put_f32(Out& out, float f) { put_le(out, std::bit_cast<std::uint32_t>(f)); }
void put_f64(Out& out, double d) { put_le(out, std::bit_cast<std::uint64_t>(d)); }

// The 16 bytes of a UUID text (see uuid_bytes in mod.hpp).
std::array<std::uint8_t, 16> uuid_text_bytes(std::string_view s) {
    // Characters that are not hex digits are skipped, so dashes and braces may stand anywhere. The
    // first digit of a pair fills the high half of a byte and the second the low half: "a1" gives
    // A0, then A1. Digits past 32 are still counted but not stored, which makes text that is too
    // long fail the final test just like text that is too short, and both give sixteen zero bytes.
    std::array<std::uint8_t, 16> bytes{};
    std::size_t digits = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) continue;
        if (digits < 32) bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] | (digits % 2 ? d : d << 4));
        ++digits;
    }
    if (digits != 32) bytes = {};
    return bytes;
}

void put_ipaddr(Out& out, const Json* v) {
    std::string_view s = v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : "0.0.0.0";
    std::uint8_t parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        auto n = read_unsigned_decimal(part);
        parts[i] = n && *n <= 255 ? static_cast<std::uint8_t>(*n) : 0;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    std::memcpy(out.room(4), parts, 4);
}

// Any width but 2 or 4 counts as 1. The writer and the JSON reader both take the size of the
// length prefix from here, which keeps them in step for an odd definition.
std::size_t variable_width(const FieldDef& f) { return f.width == 2 || f.width == 4 ? f.width : 1; }

// ---- field writers: every field of every message is written by one of these ----

bool is_integer_type(FieldType t) {
    // The range test depends on the order in which FieldType is declared: only integer types may
    // lie between U8 and S64, since put_integer writes nothing for a type it does not list.
    return (t >= FieldType::U8 && t <= FieldType::S64) || t == FieldType::BOOL || t == FieldType::IPPORT;
}

// U8 to S64 take the low bytes of the value, BOOL 1 for non-zero, IPPORT its low 16 bits big-endian.
void put_integer(const FieldDef& f, std::uint64_t v, Out& out) {
    // Signed and unsigned fields share a case because the value arrives as raw bits; -1 sent as S8
    // is 2^64 - 1 here and leaves as FF.
    switch (f.type) {
        case FieldType::U8:
        case FieldType::S8: out.byte(static_cast<std::uint8_t>(v)); break;
        case FieldType::U16:
        case FieldType::S16: put_le(out, static_cast<std::uint16_t>(v)); break;
        case FieldType::U32:
        case FieldType::S32: put_le(out, static_cast<std::uint32_t>(v)); break;
        case FieldType::U64:
        case FieldType::S64: put_le(out, v); break;
        case FieldType::BOOL: out.byte(v != 0 ? 1 : 0); break;
        case FieldType::IPPORT: {
            std::uint8_t* p = out.room(2);
            p[0] = static_cast<std::uint8_t>(v >> 8);
            p[1] = static_cast<std::uint8_t>(v);
            break;
        }
        default: break;
    }
}

// Every type other than F32 is written as eight bytes, so callers must let only the two real types
// through.
void put_real(const FieldDef& f, double v, Out& out) {
    if (f.type == FieldType::F32) put_f32(out, static_cast<float>(v));
    else put_f64(out, v);
}

// LLVector3 (three F32), LLVector3d (three F64), LLVector4 (four F32) and LLQuaternion (x, y, z of
// the normalised rotation with w made non-negative).
void put_vector(const FieldDef& f, const double (&c)[4], Out& out) {
    switch (f.type) {
        case FieldType::LLVector3:
        case FieldType::LLVector4:
            for (std::size_t i = 0; i < (f.type == FieldType::LLVector3 ? 3u : 4u); ++i) put_f32(out, static_cast<float>(c[i]));
            break;
        case FieldType::LLVector3d:
            for (std::size_t i = 0; i < 3; ++i) put_f64(out, c[i]);
            break;
        case FieldType::LLQuaternion: {
            // Only x, y and z travel, and decode_field rebuilds w as a non-negative root. A
            // rotation and its full negation are the same rotation, so a negative w is dealt with
            // by flipping the other three. (0, 0, 3, -4) has length 5, becomes (0, 0, 0.6, -0.8)
            // and is sent as (0, 0, -0.6), from which the reader gets w = 0.8. An all-zero input
            // skips the division and is sent as three zeros, which read back as no rotation.
            float q[4];
            for (std::size_t i = 0; i < 4; ++i) q[i] = static_cast<float>(c[i]);
            float s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
            if (s > 0.0f) {
                float r = std::sqrt(s);
                for (float& x : q) x /= r;
            }
            if (q[3] < 0.0f) {
                for (int i = 0; i < 3; ++i) q[i] = -q[i];
            }
            for (int i = 0; i < 3; ++i) put_f32(out, q[i]);
            break;
        }
        default: break;
    }
}

// A Fixed field cut or padded to its size; a Variable one cut to what its length width holds,
// after its length. `nul` adds a terminating zero byte after the bytes (within the cut).
void put_data(const FieldDef& f, std::span<const std::uint8_t> b, bool nul, Out& out) {
    // The size of a Fixed field comes from the template and has no length in front, so exactly
    // that many bytes must be written or all later fields would shift. Longer input loses its
    // tail, and shorter input is filled with zeros.
    if (f.type == FieldType::Fixed) {
        const std::size_t n = std::min<std::size_t>(b.size(), f.size);
        std::uint8_t* p = out.room(f.size);
        if (n) std::memcpy(p, b.data(), n);
        std::memset(p + n, 0, f.size - n);
        return;
    }
    const std::size_t w = variable_width(f);
    const std::size_t max = w == 1 ? 0xFF : w == 2 ? 0xFFFF : 0xFFFFFFFF;
    // The terminator counts towards the length and is the first thing to go. With a one-byte
    // length, 254 bytes of text give n = 255 with a zero at the end, while 255 bytes also give n =
    // 255 but fill it, so no zero is written.
    const std::size_t n = std::min(b.size() + (nul ? 1 : 0), max);
    const std::size_t kept = std::min(b.size(), n);
    std::uint8_t* p = out.room(w + n);
    for (std::size_t i = 0; i < w; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
    if (kept) std::memcpy(p + w, b.data(), kept);
    if (n > kept) p[w + kept] = 0;
}

// One field from its JSON value, by the conversions of mod.hpp.
void encode_field(const FieldDef& f, const Json* v, Out& out) {
    // Each case writes the field's full size even for a null pointer or a value of the wrong kind,
    // as zeros or as an empty Variable field. A field that wrote nothing would move the ones after
    // it.
    switch (f.type) {
        case FieldType::U8:
        case FieldType::U16:
        case FieldType::U32:
        case FieldType::U64:
        case FieldType::BOOL:
        case FieldType::IPPORT: put_integer(f, json_to_u64(v), out); break;
        case FieldType::S8:
        case FieldType::S16:
        case FieldType::S32:
        case FieldType::S64: put_integer(f, static_cast<std::uint64_t>(json_to_i64(v)), out); break;
        case FieldType::F32:
        case FieldType::F64: put_real(f, json_to_double(v), out); break;
        case FieldType::LLVector3:
        case FieldType::LLVector3d:
        case FieldType::LLVector4:
        case FieldType::LLQuaternion: {
            double c[4] = {};
            // Anything but an array leaves all four components at zero. A three-component field
            // ignores the fourth.
            if (v && v->is_array())
                for (std::size_t i = 0; i < 4; ++i) c[i] = component(*v, i);
            put_vector(f, c, out);
            break;
        }
        case FieldType::LLUUID: {
            const auto id = v && v->is_string() ? uuid_text_bytes(v->get_ref<const std::string&>()) : std::array<std::uint8_t, 16>{};
            std::memcpy(out.room(16), id.data(), 16);
            break;
        }
        case FieldType::IPADDR: put_ipaddr(out, v); break;
        case FieldType::Fixed:
        case FieldType::Variable: put_data(f, json_to_bytes(v), false, out); break;
    }
}

// ---- byte reader ----

class Reader {
public:
    // The reads do not check bounds: call has() first for the bytes about to be taken. The start
    // must not lie past the end, or the subtraction in has() would wrap and allow reads beyond the
    // message.
    Reader(const std::uint8_t* p, std::size_t pos, std::size_t end) : p_(p), pos_(pos), end_(end) {}

    bool has(std::size_t n) const { return end_ - pos_ >= n; }
    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ >= end_; }
    std::uint8_t byte() { return p_[pos_++]; }

    template <typename T>
    T le() {
        std::make_unsigned_t<T> u = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(std::make_unsigned_t<T>(p_[pos_ + i]) << (8 * i));
        pos_ += sizeof(T);
        return static_cast<T>(u);
    }
    float f32() { return std::bit_cast<float>(le<std::uint32_t>()); }
    double f64() { return std::bit_cast<double>(le<std::uint64_t>()); }
    const std::uint8_t* take(std::size_t n) {
        const std::uint8_t* r = p_ + pos_;
        pos_ += n;
        return r;
    }

private:
    const std::uint8_t* p_;
    std::size_t pos_;
    std::size_t end_;
};

// JSON has no form for NaN or an infinity, so such values from the wire are turned into 0 before
// they reach it.
double finite_or_zero(double d) { return std::isfinite(d) ? d : 0.0; }

std::string uuid_text(const std::uint8_t* b) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0xF]);
    }
    return s;
}

// Reads one field; false (nothing read) when its bytes run past the end of the message.
bool decode_field(const FieldDef& f, Reader& r, Json& out) {
    // One check up front covers the types of a known size, whose reads below are then unchecked. A
    // Variable field needs a second check once its length is known.
    if (!r.has(wire_size(f))) return false;
    switch (f.type) {
        case FieldType::U8: out = r.byte(); break;
        case FieldType::U16: out = r.le<std::uint16_t>(); break;
        case FieldType::U32: out = r.le<std::uint32_t>(); break;
        // Sent out as decimal text because many JSON readers keep numbers as doubles, which are
        // exact only up to 2^53. json_to_u64 and json_to_i64 accept the same text on the way back.
        case FieldType::U64: out = std::to_string(r.le<std::uint64_t>()); break;
        case FieldType::S8: out = static_cast<std::int8_t>(r.byte()); break;
        case FieldType::S16: out = r.le<std::int16_t>(); break;
        case FieldType::S32: out = r.le<std::int32_t>(); break;
        case FieldType::S64: out = std::to_string(r.le<std::int64_t>()); break;
        case FieldType::F32: out = finite_or_zero(r.f32()); break;
        case FieldType::F64: out = finite_or_zero(r.f64()); break;
        case FieldType::BOOL: out = r.byte() != 0; break;
        case FieldType::LLUUID: out = uuid_text(r.take(16)); break;
        case FieldType::LLVector3:
        case FieldType::LLVector4:
        case FieldType::LLVector3d: {
            std::size_t n = f.type == FieldType::LLVector4 ? 4 : 3;
            double c[4] = {};
            bool finite = true;
            for (std::size_t i = 0; i < n; ++i) {
                c[i] = f.type == FieldType::LLVector3d ? r.f64() : static_cast<double>(r.f32());
                finite = finite && std::isfinite(c[i]);
            }
            out = Json::array();
            for (std::size_t i = 0; i < n; ++i) out.push_back(finite ? c[i] : 0.0);
            break;
        }
        case FieldType::LLQuaternion: {
            float x = r.f32(), y = r.f32(), z = r.f32();
            if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
                out = Json::array({0.0, 0.0, 0.0, 1.0});
                break;
            }
            // w follows from the four squares adding up to 1: with (0, 0, 0.6) the rest is 0.64
            // and w is 0.8. Rounding can push the sum slightly above 1, and the test keeps the
            // root from being taken of a negative number.
            float rest = 1.0f - (x * x + y * y + z * z);
            float w = rest > 0.0f ? std::sqrt(rest) : 0.0f;
            out = Json::array({static_cast<double>(x), static_cast<double>(y), static_cast<double>(z), static_cast<double>(w)});
            break;
        }
        case FieldType::IPADDR: {
            const std::uint8_t* b = r.take(4);
            out = std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[3]);
            break;
        }
        case FieldType::IPPORT: {
            const std::uint8_t* b = r.take(2);
            out = static_cast<unsigned>(b[0] << 8 | b[1]);
            break;
        }
        case FieldType::Fixed: out = codec_text::base64(r.take(f.size), f.size); break;
        case FieldType::Variable: {
            std::size_t w = variable_width(f);
            // The length is read through a copy, so that a field whose bytes run past the end
            // leaves the caller's reader where it was. Only when both the length and the data fit
            // does the reader move on.
            Reader probe = r;
            std::size_t len = 0;
            for (std::size_t i = 0; i < w; ++i) len |= std::size_t{probe.byte()} << (8 * i);
            if (!probe.has(len)) return false;
            r = probe;
            out = codec_text::base64(r.take(len), len);
            break;
        }
    }
    return true;
}

// The message number's bytes (1, 2 or 4) at `p`; their count.
std::size_t put_message_number(std::uint8_t* p, const MessageDef& def) {
    // The leading FF bytes tell the reader how long the number is, and read_message_number undoes
    // this. A Low number ending in 0102 is written as FF FF 01 02; only the low 8 or 16 bits of
    // the number are stored.
    std::uint32_t n = def.number;
    switch (def.frequency) {
        case Frequency::High: p[0] = static_cast<std::uint8_t>(n); return 1;
        case Frequency::Medium:
            p[0] = 0xFF;
            p[1] = static_cast<std::uint8_t>(n);
            return 2;
        case Frequency::Low:
        case Frequency::Fixed:
            p[0] = 0xFF;
            p[1] = 0xFF;
            p[2] = static_cast<std::uint8_t>(n >> 8);
            p[3] = static_cast<std::uint8_t>(n);
            return 4;
    }
    return 0;
}

}  // namespace

// ---- JSON readers ----

std::uint64_t json_to_u64(const Json* v) {
    if (!v) return 0;
    switch (v->type()) {
        case Json::value_t::boolean: return v->get<bool>() ? 1 : 0;
        case Json::value_t::number_unsigned: return v->get<std::uint64_t>();
        case Json::value_t::number_integer: return static_cast<std::uint64_t>(v->get<std::int64_t>());
        case Json::value_t::string: {
            const auto& s = v->get_ref<const std::string&>();
            // Unsigned comes first so that text up to 2^64 - 1 is read in full. The signed attempt
            // then serves negative text, where "-1" gives all bits set. Fractional numbers,
            // written as JSON numbers or as text, give 0.
            if (auto u = read_unsigned_decimal(s)) return *u;
            if (auto i = read_signed_decimal(s)) return static_cast<std::uint64_t>(*i);
            return 0;
        }
        default: return 0;
    }
}

std::int64_t json_to_i64(const Json* v) {
    if (!v) return 0;
    switch (v->type()) {
        case Json::value_t::boolean: return v->get<bool>() ? 1 : 0;
        // A JSON number above the signed range keeps its bits and turns negative, whereas text
        // beyond that range is read as 0 below.
        case Json::value_t::number_unsigned: return static_cast<std::int64_t>(v->get<std::uint64_t>());
        case Json::value_t::number_integer: return v->get<std::int64_t>();
        case Json::value_t::string: return read_signed_decimal(v->get_ref<const std::string&>()).value_or(0);
        default: return 0;
    }
}

Bytes json_to_bytes(const Json* v) {
    if (!v) return {};
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        // Decoding wins whenever the text is well-formed base64, even if it was meant as plain
        // text: "abcd" fits both readings. A caller with text to send should go through
        // variable_text_field, or through MessageWriter::text, and avoid the question.
        if (auto b = codec_text::strict_base64(s)) return std::move(*b);
        return Bytes(s.begin(), s.end());
    }
    if (v->is_array()) {
        Bytes out;
        out.reserve(v->size());
        for (const auto& e : *v) {
            // An element that is negative, fractional or not a number becomes 0 but keeps its
            // place, so the bytes after it do not move. Larger integers keep their low byte: 300
            // becomes 44. The second test excludes unsigned numbers because the JSON library
            // counts them as integers too.
            std::uint8_t b = 0;
            if (e.is_number_unsigned()) b = static_cast<std::uint8_t>(e.get<std::uint64_t>());
            if (e.is_number_integer() && !e.is_number_unsigned() && e.get<std::int64_t>() >= 0)
                b = static_cast<std::uint8_t>(e.get<std::int64_t>());
            out.push_back(b);
        }
        return out;
    }
    if (v->is_object()) {
        auto it = v->find("b64");
        if (it != v->end() && it->is_string()) {
            if (auto b = codec_text::strict_base64(it->get_ref<const std::string&>())) return std::move(*b);
        }
    }
    return {};
}

std::size_t variable_text_length(std::string_view text, std::uint8_t width) {
    // The limits are one below what the length prefix can hold, which leaves room for the
    // terminating zero. With a four-byte length the text is not cut.
    const std::size_t limit = width == 2 ? 0xFFFE : width == 4 ? text.size() : 0xFE;
    if (text.size() <= limit) return text.size();
    // The cut is the index of the first byte dropped, and the loop tests that byte. With a limit
    // of 254 and a two-byte character at 253 and 254, byte 254 is a continuation byte, so the cut
    // moves to 253 and the whole character is left out.
    std::size_t cut = limit;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Returns the text in the base64 form that json_to_bytes decodes, zero byte included, so the
// encoder sends exactly these bytes. The width must be that of the field it is meant for.
Json variable_text_field(std::string_view text, std::uint8_t width) {
    Bytes bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(variable_text_length(text, width)));
    bytes.push_back(0);
    return codec_text::base64(bytes.data(), bytes.size());
}

std::array<std::uint8_t, 16> uuid_bytes(std::string_view text) { return uuid_text_bytes(text); }

// ---- the writer ----

namespace {

// What a writer's buffer starts with: the header, the number and every block with empty Variable
// fields and Variable blocks (a Variable block makes its room when it is opened), and spare bytes.
std::size_t initial_size(const MessageDef& def) {
    // The 10 is the six header bytes plus the longest message number, four bytes. The constructor
    // depends on at least that much being there, as it stores both without asking for room.
    std::size_t size = 10 + kSpareBytes;
    for (const BlockDef& b : def.blocks) size += b.kind == BlockKind::Variable ? 1 : std::size_t{b.count} * b.wire_size;
    return size;
}

}  // namespace

MessageWriter::MessageWriter(const MessageDef& def, std::uint32_t sequence, std::uint8_t flags)
    : def_(def), out_(initial_size(def)) {
    // The flags byte must describe the bytes that follow: zero-coding comes from the template,
    // and the writer never appends acknowledgements.
    flags = static_cast<std::uint8_t>(flags & ~(PACKET_FLAG_ZEROCODED | PACKET_FLAG_ACKS));
    if (def.zerocoded) flags |= PACKET_FLAG_ZEROCODED;
    // The sequence number goes out highest byte first, unlike the integer fields: 0x01020304
    // becomes 01 02 03 04. The sixth byte, the size of an extra header, is 0, so the message
    // number starts right at offset 6.
    std::uint8_t* p = out_.data();
    p[0] = flags;
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    p[5] = 0;
    at_ = 6 + put_message_number(p + 6, def);
}

MessageWriter& MessageWriter::block(std::size_t instances) {
    // Blocks must be opened in template order, each one only after the previous block's instances
    // are full. A failure sticks: every later call keeps it and finish() then returns nothing, so
    // a chain of calls needs just one check at its end.
    if (failed_ || instances_left_ != 0 || block_ >= def_.blocks.size()) {
        failed_ = true;
        return *this;
    }
    const BlockDef& b = def_.blocks[block_++];
    open_ = &b;
    switch (b.kind) {
        case BlockKind::Single: failed_ = instances != 1; break;
        case BlockKind::Multiple: failed_ = instances != b.count; break;
        case BlockKind::Variable:
            failed_ = instances > MAX_VARIABLE_INSTANCES;
            if (failed_) return *this;
            // The instance count is a single byte in front of the instances. The buffer is then
            // grown once for all of their known sizes, which leaves only the contents of Variable
            // fields to cause further growth.
            Out{out_, at_}.byte(static_cast<std::uint8_t>(instances));
            if (const std::size_t need = instances * b.wire_size; out_.size() - at_ < need) out_.resize(at_ + need + kSpareBytes);
            break;
    }
    // A block without fields is complete as soon as it is opened. Waiting for its instances would
    // block the next call, since no field call could ever use them up.
    instances_left_ = b.fields.empty() ? 0 : instances;
    field_ = 0;
    return *this;
}

const FieldDef* MessageWriter::next_field() {
    if (failed_ || instances_left_ == 0) {
        failed_ = true;
        return nullptr;
    }
    // The position moves on before the field is written, and after an instance's last field it
    // returns to the first. With two instances of three fields the sixth call brings the count to
    // 0, and a seventh fails until block() is called again.
    const FieldDef* f = &open_->fields[field_];
    if (++field_ == open_->fields.size()) {
        field_ = 0;
        --instances_left_;
    }
    return f;
}

MessageWriter& MessageWriter::integer_bits(std::uint64_t value) {
    const FieldDef* f = next_field();
    Out out{out_, at_};
    // A call that does not suit the field's type writes nothing and marks the writer as failed,
    // because the fields after it would otherwise land at the wrong offsets. The other typed calls
    // do the same.
    if (f && is_integer_type(f->type)) put_integer(*f, value, out);
    else failed_ = true;
    return *this;
}

MessageWriter& MessageWriter::real(double value) {
    const FieldDef* f = next_field();
    Out out{out_, at_};
    if (f && (f->type == FieldType::F32 || f->type == FieldType::F64)) put_real(*f, value, out);
    else failed_ = true;
    return *this;
}

MessageWriter& MessageWriter::vector(double x, double y, double z) {
    const FieldDef* f = next_field();
    Out out{out_, at_};
    // The added zero is not sent; both types accepted here take only the first three components.
    if (f && (f->type == FieldType::LLVector3 || f->type == FieldType::LLVector3d)) put_vector(*f, {x, y, z, 0.0}, out);
    else failed_ = true;
    return *this;
}

MessageWriter& MessageWriter::vector4(double x, double y, double z, double w) {
    const FieldDef* f = next_field();
    Out out{out_, at_};
    if (f && (f->type == FieldType::LLVector4 || f->type == FieldType::LLQuaternion)) put_vector(*f, {x, y, z, w}, out);
    else failed_ = true;
    return *this;
}

MessageWriter& MessageWriter::uuid(std::span<const std::uint8_t, 16> id) {
    const FieldDef* f = next_field();
    if (f && f->type == FieldType::LLUUID) std::memcpy(Out{out_, at_}.room(16), id.data(), 16);
    else failed_ = true;
    return *this;
}

// The temporary array lives until the end of this whole expression, which is long enough for the
// span passed to the other overload, where the bytes are copied.
MessageWriter& MessageWriter::uuid(std::string_view text) { return uuid(std::span<const std::uint8_t, 16>(uuid_text_bytes(text))); }

MessageWriter& MessageWriter::data(std::span<const std::uint8_t> bytes) {
    const FieldDef* f = next_field();
    Out out{out_, at_};
    if (f && (f->type == FieldType::Fixed || f->type == FieldType::Variable)) put_data(*f, bytes, false, out);
    else failed_ = true;
    return *this;
}

MessageWriter& MessageWriter::data(std::string_view bytes) {
    return data(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

MessageWriter& MessageWriter::text(std::string_view text) {
    const FieldDef* f = next_field();
    if (!f || f->type != FieldType::Variable) {
        failed_ = true;
        return *this;
    }
    // Cut here first, at a character boundary and with room for the zero, so that put_data has no
    // reason to cut one- and two-byte-length fields at an arbitrary byte. data() adds no
    // terminator, which makes this the call for text.
    const std::size_t n = variable_text_length(text, f->width);
    Out out{out_, at_};
    put_data(*f, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), n), true, out);
    return *this;
}

MessageWriter& MessageWriter::json(const Json* value) {
    Out out{out_, at_};
    // Takes a field of any type, since encode_field converts or falls back to zeros. The only
    // failure is a call with no field left, which next_field records itself.
    if (const FieldDef* f = next_field()) encode_field(*f, value, out);
    return *this;
}

std::optional<Bytes> MessageWriter::finish() {
    // A message with an unfilled instance or an unopened block is refused, even where the
    // remaining blocks would be empty: a Variable block with no instances still needs its block(0)
    // call for the count byte.
    if (failed_ || instances_left_ != 0 || block_ != def_.blocks.size()) return std::nullopt;
    if (def_.zerocoded) return zero_encode(std::span<const std::uint8_t>(out_.data(), at_));
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(at_), out_.end());  // the spare bytes stay allocated for appended acknowledgements
    // The buffer is handed to the caller here, so a writer is good for one message.
    return std::move(out_);
}

// ---- the JSON encoder ----

namespace {

// Calls put(field, value) for each field of the block in template order, the value taken from the
// instance object (null when the instance is not an object or lacks the name).
template <class Put>
void each_field_value(const std::vector<FieldDef>& fields, const Json& instance, Put&& put) {
    // Members of the instance that the template does not name are passed over, and a name that is
    // missing arrives as a null pointer, which encode_field writes as zeros.
    const bool lookup = instance.is_object() && !instance.empty();
    for (const auto& f : fields) {
        const Json* v = nullptr;
        if (lookup) {
            auto it = instance.find(f.name);
            if (it != instance.end()) v = &*it;
        }
        put(f, v);
    }
}

}  // namespace

void encode_block_fields(const std::vector<FieldDef>& fields, const Json& instance, Bytes& out) {
    // Writing starts after what the vector already holds. Out may leave spare bytes behind the
    // position, so the last step cuts the vector back to what was written.
    std::size_t at = out.size();
    Out o{out, at};
    each_field_value(fields, instance, [&](const FieldDef& f, const Json* v) { encode_field(f, v, o); });
    out.resize(at);
}

std::optional<Bytes> encode_message(const MessageTemplate& tmpl, std::string_view name, const Json& blocks,
                                    std::uint32_t sequence, std::uint8_t flags) {
    const MessageDef* def = tmpl.by_name(name);
    if (!def) return std::nullopt;
    MessageWriter w(*def, sequence, flags);
    static const Json null_instance;
    bool have_blocks = blocks.is_object() && !blocks.empty();
    for (const auto& b : def->blocks) {
        const Json* given = nullptr;
        if (have_blocks) {
            auto it = blocks.find(b.name);
            if (it != blocks.end()) given = &*it;
        }
        // A single object may be given in place of an array and counts as one instance.
        std::size_t available = !given ? 0 : given->is_array() ? given->size() : 1;
        auto instance = [&](std::size_t i) -> const Json& {
            if (i >= available) return null_instance;
            return given->is_array() ? (*given)[i] : *given;
        };
        // The template decides the count for Single and Multiple blocks. With a count of 4 and two
        // instances given, the last two are written as zeros; given six, the last two are ignored.
        // Only a Variable block follows the input, up to its limit.
        const std::size_t n = b.kind == BlockKind::Single     ? 1
                              : b.kind == BlockKind::Multiple ? b.count
                                                              : std::min(available, MAX_VARIABLE_INSTANCES);
        w.block(n);
        for (std::size_t i = 0; i < n; ++i)
            each_field_value(b.fields, instance(i), [&](const FieldDef&, const Json* v) { w.json(v); });
    }
    return w.finish();
}

std::size_t append_acks(Bytes& datagram, std::span<const std::uint32_t> acks) {
    // The result tells the caller how many acknowledgements were taken from the front of the list;
    // the rest have to go into another datagram.
    std::size_t n = std::min(acks.size(), MAX_APPENDED_ACKS);
    if (n == 0 || datagram.empty()) return 0;
    // This goes on after zero-coding, as the reader takes the acknowledgements off before
    // decoding. Two of them add nine bytes: four each, highest byte first, then the count. Call it
    // once for a datagram: the reader trusts only the last byte for the count, so an earlier set
    // would be left inside the message.
    datagram[0] |= PACKET_FLAG_ACKS;
    const std::size_t at = datagram.size();
    datagram.resize(at + 4 * n + 1);
    std::uint8_t* p = datagram.data() + at;
    for (std::size_t i = 0; i < n; ++i, p += 4)
        for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(acks[i] >> (24 - 8 * k));
    *p = static_cast<std::uint8_t>(n);
    return n;
}

Bytes zero_encode(std::span<const std::uint8_t> in) {
    // Written through a pointer into room for the longest output (every byte a lone zero).
    Bytes out(2 * in.size());
    std::uint8_t* o = out.data();
    // The header is copied as it is, since a receiver must read the flags before it knows that the
    // rest is zero-coded.
    const std::size_t head = std::min<std::size_t>(6, in.size());
    if (head) std::memcpy(o, in.data(), head);
    o += head;
    std::size_t zeros = 0;
    // A run of zeros becomes one zero and a count, so 05 00 00 00 07 turns into 05 00 03 07. A run
    // at the longest length is written at once and counting starts anew, which keeps the count
    // within its byte. Zeros at the very end have no byte after them to trigger the write, hence
    // the check after the loop.
    for (std::size_t i = head; i < in.size(); ++i) {
        const std::uint8_t b = in[i];
        if (b == 0) {
            if (++zeros == ZEROCODE_MAX_RUN) {
                *o++ = 0;
                *o++ = static_cast<std::uint8_t>(ZEROCODE_MAX_RUN);
                zeros = 0;
            }
            continue;
        }
        if (zeros) {
            *o++ = 0;
            *o++ = static_cast<std::uint8_t>(zeros);
            zeros = 0;
        }
        *o++ = b;
    }
    if (zeros) {
        *o++ = 0;
        *o++ = static_cast<std::uint8_t>(zeros);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

namespace {

// zero_decode into a buffer whose capacity is kept (the view decodes into the same one each time).
// Runs of non-zero bytes are copied at once, runs of zeros written at once.
void zero_decode_into(std::span<const std::uint8_t> in, Bytes& out) {
    // A first guess that suits input with few runs; room() grows it as needed, up to the limit.
    // The input must not lie in the output vector, which is resized before the input is read.
    out.resize(std::min(2 * in.size() + 6, ZEROCODE_MAX_OUTPUT));
    std::size_t o = 0;
    auto room = [&](std::size_t n) {
        // Below, each request is cut to what is left under the limit before it is made, so the cap
        // never returns less room than was asked for.
        if (out.size() - o < n) out.resize(std::min(std::max(o + n, 2 * out.size()), ZEROCODE_MAX_OUTPUT));
        return out.data() + o;
    };
    const std::uint8_t* p = in.data();
    const std::size_t n = in.size();
    const std::size_t head = std::min<std::size_t>(6, n);
    if (head) std::memcpy(room(head), p, head);
    o = head;
    std::size_t i = head;
    while (i < n && o < ZEROCODE_MAX_OUTPUT) {
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p + i, 0, n - i));
        // Copies up to the next zero or to the end of the input, but no further than the output
        // limit allows.
        const std::size_t run = std::min<std::size_t>((zero ? static_cast<std::size_t>(zero - p) : n) - i, ZEROCODE_MAX_OUTPUT - o);
        if (run) std::memcpy(room(run), p + i, run);
        o += run;
        i += run;
        if (!zero || o >= ZEROCODE_MAX_OUTPUT) break;
        // The zero itself, then its count bytes: 0 adds 256 zeros and another count follows; c
        // adds c - 1 and ends the run. Input that ends in the run leaves the zeros so far.
        ++i;
        // Examples: 00 03 gives 1 + 2 = 3 zeros, and 00 00 05 gives 1 + 256 + 4 = 261. The
        // subtraction further down cannot wrap, as a count byte of 0 was handled before it.
        std::size_t zeros = 1;
        while (i < n) {
            const std::uint8_t c = p[i++];
            if (c == 0) {
                zeros += 256;
                if (zeros >= ZEROCODE_MAX_OUTPUT) break;  // the output is full whatever follows
                continue;
            }
            zeros += c - 1u;
            break;
        }
        zeros = std::min(zeros, ZEROCODE_MAX_OUTPUT - o);
        std::memset(room(zeros), 0, zeros);
        o += zeros;
    }
    out.resize(o);
}

}  // namespace

Bytes zero_decode(std::span<const std::uint8_t> in) {
    Bytes out;
    zero_decode_into(in, out);
    return out;
}


// ---- decoder ----

namespace {

// Reads the appended acknowledgements (when flagged) into `acks`; the end of the message before
// them, or none when their count claims more than the datagram holds.
std::optional<std::size_t> read_appended_acks(std::span<const std::uint8_t> in, std::vector<std::uint32_t>& acks) {
    // The datagram must not be empty; the callers check for six bytes first.
    const std::size_t n = in.size();
    if (!(in[0] & PACKET_FLAG_ACKS)) return n;
    const std::size_t k = in[n - 1];
    // With a count of 0 only the count byte itself is dropped. That can leave five bytes, so
    // callers still compare the returned end with the header size.
    if (k == 0) return n - 1;
    // The acknowledgements may not reach into the six header bytes. For a count of 2 the datagram
    // needs 15 bytes, which leaves an end of exactly 6.
    if (n - 1 < 4 * k + 6) return std::nullopt;
    const std::size_t end = n - 1 - 4 * k;
    acks.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint8_t* p = in.data() + end + 4 * i;
        acks.push_back(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]);
    }
    return end;
}

// The message number at `p` and where the body starts; none when the bytes are too short.
bool read_message_number(std::span<const std::uint8_t> m, std::size_t p, std::uint32_t& number, std::size_t& body) {
    const std::size_t len = m.size();
    // The length is tested again before each further byte is looked at, so on success the body
    // starts at or before the end of the message. The readers that follow depend on this when they
    // subtract offsets.
    if (len < 7 || p >= len) return false;
    if (m[p] != 0xFF) {
        number = m[p];
        body = p + 1;
    } else if (len < p + 2) {
        return false;
    } else if (m[p + 1] != 0xFF) {
        // The FF bytes stay part of the number, which keeps the three forms apart: 05 is 5, FF 05
        // is 0xFF05 and FF FF 00 05 is 0xFFFF0005.
        number = 0xFF00u + m[p + 1];
        body = p + 2;
    } else if (len < p + 4) {
        return false;
    } else {
        number = 0xFFFF0000u + (std::uint32_t{m[p + 2]} << 8 | m[p + 3]);
        body = p + 4;
    }
    return true;
}

// The members of a decoded message before its blocks; for a number the template lacks, the
// whole message.
Json message_head(std::uint32_t seq, std::uint8_t flags, const std::vector<std::uint32_t>& acks, std::uint32_t id,
                  const MessageDef* def) {
    // Both decode_message and MessageView::to_json start from this, so their results share one
    // shape. "acks" is left out when there are none, and a message of unknown number still gets an
    // empty "blocks" for readers that expect it.
    Json out = Json::object();
    out["seq"] = seq;
    out["flags"] = flags;
    out["reliable"] = (flags & PACKET_FLAG_RELIABLE) != 0;
    if (!acks.empty()) out["acks"] = acks;
    out["id"] = id;
    if (!def) {
        out["name"] = nullptr;
        out["unknown"] = true;
        out["blocks"] = Json::object();
        return out;
    }
    out["name"] = def->name;
    return out;
}

}  // namespace

std::optional<DecodedDatagram> decode_datagram(std::span<const std::uint8_t> in) {
    if (in.size() < 6) return std::nullopt;
    DecodedDatagram d;
    d.flags = in[0];
    d.sequence = std::uint32_t{in[1]} << 24 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 8 | in[4];
    d.extra_header = in[5];
    // Must come before zero-decoding: the acknowledgements follow the coded bytes and are not
    // coded themselves, so their own zeros would otherwise be expanded.
    const auto acked_end = read_appended_acks(in, d.acks);
    if (!acked_end) return std::nullopt;
    const std::size_t end = *acked_end;
    if (end < 6) return std::nullopt;
    if (d.flags & PACKET_FLAG_ZEROCODED) {
        d.message = zero_decode(in.first(end));
    } else {
        d.message.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Six header bytes and at least one byte of message number are needed after decoding too.
    if (d.message.size() < 7) return std::nullopt;
    return d;
}

std::optional<Json> decode_message(const MessageTemplate& tmpl, const DecodedDatagram& d) {
    const Bytes& m = d.message;
    const std::size_t len = m.size();
    std::uint32_t number = 0;
    std::size_t body = 0;
    // The extra header lies between the fixed six bytes and the message number, and is skipped.
    if (!read_message_number(m, 6 + std::size_t{d.extra_header}, number, body)) return std::nullopt;

    const MessageDef* def = tmpl.by_number(number);
    Json out = message_head(d.sequence, d.flags, d.acks, number, def);
    if (!def) return out;

    Json blocks = Json::object();
    Reader r(m.data(), body, len);
    std::vector<Json> values;
    bool stopped = false;
    for (const auto& b : def->blocks) {
        std::size_t count = 1;
        if (b.kind == BlockKind::Multiple) count = b.count;
        // A message that ends before a Variable block's count is read as having no instances of
        // it, so such trailing blocks appear as empty arrays instead of stopping the decoding.
        if (b.kind == BlockKind::Variable) count = r.at_end() ? 0 : r.byte();
        Json instances = Json::array();
        instances.get_ref<Json::array_t&>().reserve(count);
        bool ordered = !b.name_order.empty();  // hand-made definitions may lack it
        for (std::size_t i = 0; i < count && !stopped; ++i) {
            values.assign(b.fields.size(), Json());
            std::size_t read = 0;
            // When the message ends inside an instance, the fields read so far are kept, its block
            // is kept, and later blocks are left out. If the third field of the second instance is
            // cut, that instance has two members.
            for (; read < b.fields.size(); ++read) {
                if (!decode_field(b.fields[read], r, values[read])) {
                    stopped = true;
                    break;
                }
            }
            Json inst = Json::object();
            auto& obj = inst.get_ref<Json::object_t&>();
            if (ordered) {
                // The fields arrive in the order of their names, so each insertion goes at the end
                // of the sorted object without a search. Positions at or past the count read are
                // fields the message did not reach.
                for (std::uint16_t k : b.name_order) {
                    if (k < read) obj.emplace_hint(obj.end(), b.fields[k].name, std::move(values[k]));
                }
            } else {
                for (std::size_t k = 0; k < read; ++k) obj[b.fields[k].name] = std::move(values[k]);
            }
            instances.push_back(std::move(inst));
        }
        blocks[b.name] = std::move(instances);
        if (stopped) break;
    }
    out["blocks"] = std::move(blocks);
    return out;
}

std::optional<Json> decode_message(const MessageTemplate& tmpl, std::span<const std::uint8_t> datagram) {
    auto d = decode_datagram(datagram);
    if (!d) return std::nullopt;
    return decode_message(tmpl, *d);
}

// ---- the message as received, read in place ----

std::size_t zero_decoded_size(std::span<const std::uint8_t> in) {
    // Returns 0 for a datagram that is not zero-coded, is too short, or has a bad acknowledgement
    // count.
    if (in.size() < 6 || !(in[0] & PACKET_FLAG_ZEROCODED)) return 0;
    std::vector<std::uint32_t> acks;
    const auto end = read_appended_acks(in, acks);
    if (!end || *end < 6) return 0;
    // As zero_decode_into counts, without its bound.
    std::size_t size = 6;
    std::size_t i = 6;
    while (i < *end) {
        const std::uint8_t b = in[i++];
        // Counts the byte itself, zero or not; for a zero the inner loop then adds the rest of its
        // run.
        ++size;
        if (b != 0) continue;
        while (i < *end) {
            const std::uint8_t c = in[i++];
            if (c == 0) {
                size += 256;
                continue;
            }
            size += c - 1u;
            break;
        }
    }
    return size;
}

bool decode_view(const MessageTemplate& tmpl, std::span<const std::uint8_t> in, MessageView& v) {
    // The same steps as decode_datagram, without copying bytes that need no zero-decoding.
    const std::size_t n = in.size();
    if (n < 6) return false;
    // The view's vectors are cleared and refilled so that their memory is reused from one datagram
    // to the next. When the result is false the view may be partly filled and must not be read.
    v.flags_ = in[0];
    v.seq_ = std::uint32_t{in[1]} << 24 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 8 | in[4];
    v.acks_.clear();
    const auto acked_end = read_appended_acks(in, v.acks_);
    if (!acked_end) return false;
    const std::size_t end = *acked_end;
    if (end < 6) return false;
    // Without zero-coding the view only points into the caller's datagram, which must then stay
    // alive and unchanged while the view is used. With it, the bytes live in the view's own
    // buffer.
    v.zero_decoded_ = (v.flags_ & PACKET_FLAG_ZEROCODED) != 0;
    if (v.zero_decoded_) {
        zero_decode_into(in.first(end), v.decoded_);
        v.outside_ = {};
    } else {
        v.decoded_.clear();
        v.outside_ = in.first(end);
    }
    const std::span<const std::uint8_t> m = v.bytes();
    if (m.size() < 7) return false;
    std::size_t body = 0;
    if (!read_message_number(m, 6 + std::size_t{m[5]}, v.id_, body)) return false;

    v.def_ = tmpl.by_number(v.id_);
    v.blocks_.clear();
    v.instances_.clear();
    v.spans_.clear();
    v.blocks_present_ = 0;
    // An unknown number still counts as success: the view has its header values and
    // acknowledgements, but no definition and no blocks.
    if (!v.def_) return true;

    const std::uint8_t* base = m.data();
    const std::size_t end_of_body = m.size();
    std::size_t pos = body;
    bool stopped = false;
    for (const auto& b : v.def_->blocks) {
        std::size_t count = 1;
        if (b.kind == BlockKind::Multiple) count = b.count;
        if (b.kind == BlockKind::Variable) count = pos >= end_of_body ? 0 : base[pos++];
        MessageView::Block block{static_cast<std::uint32_t>(v.instances_.size()), 0};
        const std::size_t fields = b.fields.size();
        const bool sized = b.wire_sizes.size() == fields;  // a block made by hand may lack the sizes
        for (std::size_t i = 0; i < count && !stopped; ++i) {
            // Room for every field's offset and length, written in place and cut to those read.
            const std::size_t at = v.spans_.size();
            // The pointer taken next is good only until the vector is resized again, so the
            // offsets and lengths of one instance are filled in before the next is begun.
            v.spans_.resize(at + 2 * fields);
            std::uint32_t* span = v.spans_.data() + at;
            std::size_t read = 0;
            for (; read < fields; ++read) {
                const FieldDef& f = b.fields[read];
                const std::size_t size = sized ? b.wire_sizes[read] : wire_size(f);
                // The position stays at or before the end of the body, so this subtraction and the
                // one for the length cannot wrap. Comparing what is left also avoids adding a
                // length from the wire to the position.
                if (end_of_body - pos < size) break;
                std::size_t len = size;
                if (f.type == FieldType::Variable) {
                    len = 0;
                    for (std::size_t k = 0; k < size; ++k) len |= std::size_t{base[pos + k]} << (8 * k);
                    if (end_of_body - pos - size < len) break;
                    pos += size;
                }
                // The offset points past the length prefix of a Variable field. With a one-byte
                // length of 5 at offset 20, the field is recorded as offset 21 and length 5, and
                // the next field starts at 26.
                span[2 * read] = static_cast<std::uint32_t>(pos);
                span[2 * read + 1] = static_cast<std::uint32_t>(len);
                pos += len;
            }
            if (read < fields) {
                stopped = true;
                v.spans_.resize(at + 2 * read);
            }
            // An instance is stored as where its offsets begin and how many fields were read. One
            // that was cut short is recorded too, which matches what decode_message keeps.
            v.instances_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(read)});
            ++block.count;
        }
        v.blocks_.push_back(block);
        ++v.blocks_present_;
        if (stopped) break;
    }
    return true;
}

bool view_of_json(const MessageTemplate& tmpl, const Json& message, MessageView& v) {
    const Json* name = message.is_object() && message.contains("name") ? &message["name"] : nullptr;
    v.def_ = name && name->is_string() ? tmpl.by_name(name->get_ref<const std::string&>()) : nullptr;
    if (!v.def_) return false;
    auto member = [&](const char* key) { return message.contains(key) ? &message[key] : nullptr; };
    v.flags_ = static_cast<std::uint8_t>(json_to_u64(member("flags")));
    // A boolean "reliable" overrides that bit of "flags", in either direction; without one, the
    // bit in "flags" stands.
    if (const Json* r = member("reliable"); r && r->is_boolean())
        v.flags_ = static_cast<std::uint8_t>(r->get<bool>() ? v.flags_ | PACKET_FLAG_RELIABLE : v.flags_ & ~PACKET_FLAG_RELIABLE);
    v.seq_ = static_cast<std::uint32_t>(json_to_u64(member("seq")));
    v.id_ = v.def_->number;
    v.acks_.clear();
    if (const Json* acks = member("acks"); acks && acks->is_array())
        for (const Json& a : *acks) v.acks_.push_back(static_cast<std::uint32_t>(json_to_u64(&a)));
    v.zero_decoded_ = true;  // the field bytes live in the view's own buffer
    v.decoded_.clear();
    v.outside_ = {};
    v.blocks_.clear();
    v.instances_.clear();
    v.spans_.clear();
    const Json* blocks = member("blocks");
    for (const auto& b : v.def_->blocks) {
        MessageView::Block block{static_cast<std::uint32_t>(v.instances_.size()), 0};
        // Only an array supplies instances here; a lone object, which encode_message accepts, is
        // read as none.
        const Json* given = blocks && blocks->is_object() && blocks->contains(b.name) ? &(*blocks)[b.name] : nullptr;
        if (given && given->is_array()) {
            for (const Json& inst : *given) {
                // All of the template's fields count as read, and those the JSON lacks are marked
                // absent one by one. That keeps a field's position in the template equal to its
                // position among the offsets.
                v.instances_.push_back({static_cast<std::uint32_t>(v.spans_.size()), static_cast<std::uint32_t>(b.fields.size())});
                for (const auto& f : b.fields) {
                    const Json* value = inst.is_object() && inst.contains(f.name) ? &inst[f.name] : nullptr;
                    // null reads as absent in the JSON form's readers, so it is absent here too.
                    if (!value || value->is_null()) {
                        v.spans_.push_back(0);
                        v.spans_.push_back(MessageView::kAbsent);
                        continue;
                    }
                    // encode_field writes a Variable field with its length in front, and the start
                    // skips it. From a size of 10, a two-byte length and three bytes of data end
                    // at 15, recorded as offset 12 and length 3. Offsets, unlike pointers, remain
                    // right when the buffer grows for later fields.
                    const std::size_t start = v.decoded_.size() + (f.type == FieldType::Variable ? variable_width(f) : 0);
                    std::size_t at = v.decoded_.size();
                    Out out{v.decoded_, at};
                    encode_field(f, value, out);
                    v.decoded_.resize(at);
                    v.spans_.push_back(static_cast<std::uint32_t>(start));
                    v.spans_.push_back(static_cast<std::uint32_t>(v.decoded_.size() - start));
                }
                ++block.count;
            }
        }
        v.blocks_.push_back(block);
    }
    // Every block of the template is present, including those missing from the JSON, which have no
    // instances.
    v.blocks_present_ = v.blocks_.size();
    return true;
}

// The returned view may still point into the datagram, just as with the other overload, so the
// datagram has to outlive it.
std::optional<MessageView> decode_view(const MessageTemplate& tmpl, std::span<const std::uint8_t> datagram) {
    MessageView v;
    if (!decode_view(tmpl, datagram, v)) return std::nullopt;
    return v;
}

std::string_view MessageView::name() const { return def_ ? std::string_view(def_->name) : std::string_view(); }

BlockView MessageView::block(std::string_view name) const {
    BlockView out;
    if (!def_) return out;
    // Only blocks the message reached are searched. The result points back at this view, so it is
    // good only while the view stays in place and is not filled again.
    for (std::size_t i = 0; i < blocks_present_; ++i) {
        if (def_->blocks[i].name != name) continue;
        out.message_ = this;
        out.def_ = &def_->blocks[i];
        out.first_ = blocks_[i].first;
        out.count_ = blocks_[i].count;
        return out;
    }
    return out;
}

bool MessageView::has_block(std::string_view name) const {
    if (!def_) return false;
    // Tells a block that is there with no instances from one the message ended before.
    for (std::size_t i = 0; i < blocks_present_; ++i)
        if (def_->blocks[i].name == name) return true;
    return false;
}

InstanceView BlockView::operator[](std::size_t i) const {
    InstanceView out;
    // The index is not checked and must be below the block's count. The instance points into the
    // view's list of offsets, which the next decode into that view overwrites.
    const MessageView::Instance& inst = message_->instances_[first_ + i];
    out.message_ = message_;
    out.block_ = def_;
    out.spans_ = message_->spans_.data() + inst.span;
    out.read_ = inst.read;
    return out;
}

std::span<const std::uint8_t> InstanceView::field_bytes(std::size_t i) const {
    // Offsets are relative to whichever buffer the message was read from. Ask only for fields that
    // were read and are present, because an absent field's length is a marker and not a size.
    const std::uint8_t* base = message_->zero_decoded_ ? message_->decoded_.data() : message_->outside_.data();
    return {base + spans_[2 * i], spans_[2 * i + 1]};
}

namespace {

// A little-endian integer of a fixed size at p.
template <typename T>
T le_at(const std::uint8_t* p) {
    std::make_unsigned_t<T> u = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) u |= static_cast<std::make_unsigned_t<T>>(std::make_unsigned_t<T>(p[k]) << (8 * k));
    return static_cast<T>(u);
}

}  // namespace

std::optional<std::int64_t> InstanceView::integer_at(std::size_t i) const {
    const std::uint8_t* p = field_bytes(i).data();
    // U64 values above the signed range come back negative with the same bits, so a caller who
    // wants them unsigned casts the result. IPPORT is the one stored highest byte first: 1F 90 is
    // 8080.
    switch (block_->fields[i].type) {
        case FieldType::U8: return p[0];
        case FieldType::S8: return static_cast<std::int8_t>(p[0]);
        case FieldType::U16: return le_at<std::uint16_t>(p);
        case FieldType::S16: return le_at<std::int16_t>(p);
        case FieldType::U32: return le_at<std::uint32_t>(p);
        case FieldType::S32: return le_at<std::int32_t>(p);
        case FieldType::U64:
        case FieldType::S64: return le_at<std::int64_t>(p);
        case FieldType::BOOL: return p[0] != 0 ? 1 : 0;
        case FieldType::IPPORT: return std::int64_t{p[0]} << 8 | p[1];
        default: return std::nullopt;
    }
}

std::optional<double> InstanceView::real_at(std::size_t i) const {
    const FieldDef& f = block_->fields[i];
    // The type is tested before the bytes are touched, so a wrong type gives an empty result, told
    // apart from a real 0.0. A value that is not finite does read as 0.0.
    if (f.type != FieldType::F32 && f.type != FieldType::F64) return std::nullopt;
    const auto b = field_bytes(i);
    Reader r(b.data(), 0, b.size());
    return finite_or_zero(f.type == FieldType::F32 ? static_cast<double>(r.f32()) : r.f64());
}

std::optional<std::span<const std::uint8_t, 16>> InstanceView::uuid_at(std::size_t i) const {
    if (block_->fields[i].type != FieldType::LLUUID) return std::nullopt;
    // A window onto the message's bytes and not a copy, so it lasts only as long as they do;
    // data_at works the same way.
    return field_bytes(i).first<16>();
}

std::optional<std::span<const std::uint8_t>> InstanceView::data_at(std::size_t i) const {
    const FieldType t = block_->fields[i].type;
    if (t != FieldType::Fixed && t != FieldType::Variable) return std::nullopt;
    return field_bytes(i);
}

std::optional<std::int64_t> InstanceView::integer(std::string_view field) const {
    // An unknown name and a field of another type both give an empty result. The other readers by
    // name work alike.
    auto i = index(field);
    return i ? integer_at(*i) : std::nullopt;
}

std::optional<double> InstanceView::real(std::string_view field) const {
    auto i = index(field);
    return i ? real_at(*i) : std::nullopt;
}

std::optional<std::span<const std::uint8_t, 16>> InstanceView::uuid(std::string_view field) const {
    auto i = index(field);
    return i ? uuid_at(*i) : std::nullopt;
}

std::optional<std::span<const std::uint8_t>> InstanceView::data(std::string_view field) const {
    auto i = index(field);
    return i ? data_at(*i) : std::nullopt;
}

Json InstanceView::field_json(std::size_t i) const {
    const FieldDef& f = block_->fields[i];
    const auto b = field_bytes(i);
    // The recorded bytes of a Variable field leave out the length prefix that decode_field would
    // look for, so it is converted here. Other types hold exactly the bytes that decode_field
    // reads.
    if (f.type == FieldType::Variable) return codec_text::base64(b.data(), b.size());
    Json out;
    Reader r(b.data(), 0, b.size());
    decode_field(f, r, out);
    return out;
}

Json InstanceView::json(std::string_view field) const {
    auto i = index(field);
    return i ? field_json(*i) : Json();
}

Json InstanceView::to_json() const {
    Json inst = Json::object();
    auto& obj = inst.get_ref<Json::object_t&>();
    if (!block_) return inst;
    // Follows decode_message: sorted insertion where the order of names is known, ordinary
    // insertion otherwise. Fields that are absent or were not reached get no member at all.
    if (!block_->name_order.empty()) {
        for (std::uint16_t k : block_->name_order)
            if (k < read_ && present(k)) obj.emplace_hint(obj.end(), block_->fields[k].name, field_json(k));
    } else {
        for (std::size_t k = 0; k < read_; ++k)
            if (present(k)) obj[block_->fields[k].name] = field_json(k);
    }
    return inst;
}

Json MessageView::to_json() const {
    Json out = message_head(seq_, flags_, acks_, id_, def_);
    if (!def_) return out;
    Json blocks = Json::object();
    for (std::size_t i = 0; i < blocks_present_; ++i) {
        // Built by position instead of through block(), which would search for the name again each
        // time.
        BlockView b;
        b.message_ = this;
        b.def_ = &def_->blocks[i];
        b.first_ = blocks_[i].first;
        b.count_ = blocks_[i].count;
        Json instances = Json::array();
        instances.get_ref<Json::array_t&>().reserve(b.size());
        for (InstanceView inst : b) instances.push_back(inst.to_json());
        blocks[b.def_->name] = std::move(instances);
    }
    out["blocks"] = std::move(blocks);
    return out;
}

}  // namespace zoph
