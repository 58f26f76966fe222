#pragma once
// The message template: every simulator message's name, frequency class, number, zero-coding
// and the typed fields of its blocks, parsed once from the embedded template text into an
// immutable model that any number of tasks read without locking.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zoph {

enum class Frequency : std::uint8_t { High = 0, Medium = 1, Low = 2, Fixed = 3 };

enum class BlockKind : std::uint8_t { Single = 0, Multiple = 1, Variable = 2 };

enum class FieldType : std::uint8_t {
    U8 = 0,
    U16 = 1,
    U32 = 2,
    U64 = 3,
    S8 = 4,
    S16 = 5,
    S32 = 6,
    S64 = 7,
    F32 = 8,
    F64 = 9,
    BOOL = 10,
    LLUUID = 11,
    LLVector3 = 12,
    LLVector3d = 13,
    LLVector4 = 14,
    LLQuaternion = 15,
    IPADDR = 16,
    IPPORT = 17,
    Fixed = 18,
    Variable = 19,
};

struct FieldDef {
    std::string name;
    FieldType type = FieldType::U8;
    std::uint16_t size = 0;  // Fixed: the field's size in bytes
    std::uint8_t width = 1;  // Variable: width of the length prefix in bytes (1 when not given)
};

// A hash of a message or field name for the template's lookup tables: a few word reads and
// multiplications, whatever the name's length up to 16 bytes.
inline std::uint64_t name_hash(std::string_view name) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    auto load = [](const unsigned char* at, std::size_t bytes) {
        std::uint64_t v = 0;
        std::memcpy(&v, at, bytes);
        return v;
    };
    auto mix = [](std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
        return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
    };
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = load(p, 8);
        b = load(p + n - 8, 8);
        for (std::size_t i = 8; i + 8 < n; i += 8) a = mix(a ^ load(p + i, 8), 0x9E3779B97F4A7C15ull);
    } else if (n >= 4) {
        a = load(p, 4);
        b = load(p + n - 4, 4);
    } else if (n > 0) {
        a = std::uint64_t{p[0]} << 16 | std::uint64_t{p[n / 2]} << 8 | p[n - 1];
    }
    return mix(a ^ 0xA0761D6478BD642Full, b ^ n ^ 0xE7037ED1A0B428DBull);
}

inline constexpr std::uint16_t kNoField = 0xFFFF;  // an empty slot of BlockDef::by_name

struct BlockDef {
    std::string name;  // empty when the block header has no word
    BlockKind kind = BlockKind::Single;
    std::uint16_t count = 1;  // Multiple: the fixed instance count
    std::vector<FieldDef> fields;
    // Indices into fields in name order, one per distinct name (the last field of a repeated
    // name): decoded instances are built in this order without lookups. Filled by the parser.
    std::vector<std::uint16_t> name_order;
    // The bytes each field takes on the wire (a Variable field: its length prefix), and their
    // sum: the size of an instance whose Variable fields are empty. Filled by the parser.
    std::vector<std::uint16_t> wire_sizes;
    std::size_t wire_size = 0;
    // The fields by name: an open-addressing table of a power-of-two size, at least twice the
    // number of names, slot name_hash & (size - 1) onwards, kNoField where empty. It holds the
    // last field of a repeated name. Filled by the parser (index_fields).
    std::vector<std::uint16_t> by_name;

    // The field of this name (the last of a repeated name), or kNoField; a scan when the block
    // was made without its table.
    std::uint16_t field_index(std::string_view field) const {
        if (by_name.empty()) {
            for (std::size_t i = fields.size(); i-- > 0;)
                if (fields[i].name == field) return static_cast<std::uint16_t>(i);
            return kNoField;
        }
        const std::size_t mask = by_name.size() - 1;
        for (std::size_t s = name_hash(field) & mask;; s = (s + 1) & mask) {
            const std::uint16_t i = by_name[s];
            if (i == kNoField || fields[i].name == field) return i;
        }
    }
};

// The bytes a field takes on the wire; for a Variable field, its length prefix (1, 2 or 4: any
// other width reads one byte).
std::size_t wire_size(const FieldDef& field);

// Fills the parts of a block that the parser derives from its fields (name_order, wire_sizes,
// wire_size, by_name); for a block made by hand.
void index_fields(BlockDef& block);

struct MessageDef {
    std::string name;
    std::uint32_t number = 0;  // full number: High n, Medium 0xFF00|n, Low 0xFFFF0000|n, Fixed as written
    Frequency frequency = Frequency::Low;
    bool zerocoded = false;
    std::vector<BlockDef> blocks;
};

class MessageTemplate {
public:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using ByName = std::unordered_map<std::string, std::shared_ptr<const MessageDef>, NameHash, std::equal_to<>>;
    using ByNumber = std::unordered_map<std::uint32_t, std::shared_ptr<const MessageDef>>;

    // The definition registered under exactly this name (case-sensitive), or null.
    const MessageDef* by_name(std::string_view name) const;
    // The definition registered under this full message number, or null.
    const MessageDef* by_number(std::uint32_t number) const;

    const ByName& names() const { return by_name_; }
    const ByNumber& numbers() const { return by_number_; }

    // Used by the parser: a later definition replaces an earlier one under each key on its own.
    void add(std::shared_ptr<const MessageDef> def);

private:
    void reindex();

    ByName by_name_;
    ByNumber by_number_;
    // The same definitions in open-addressing tables of a power-of-two size, at most half full
    // (null where empty), which every send and every received datagram look up: by name_hash
    // and by the number's multiplicative hash.
    std::vector<const MessageDef*> name_slots_;
    std::vector<const MessageDef*> number_slots_;
};

// Parses template text. Never fails: malformed pieces are skipped or dropped silently.
MessageTemplate parse_message_template(std::string_view text);

// "0x"/"0X" then an optional "+" and hex digits, or an optional "+" and decimal digits; none for
// anything else or a value above 0xFFFFFFFF.
std::optional<std::uint32_t> parse_template_number(std::string_view word);

// The template text carried inside the executable (CR LF line ends).
std::string_view embedded_message_template_text();

// The embedded template, parsed on first use and then shared.
std::shared_ptr<const MessageTemplate> embedded_message_template();

}  // namespace zoph
