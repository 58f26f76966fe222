#pragma once
// The message template: every simulator message's name, frequency class, number, zero-coding
// and the typed fields of its blocks, parsed once from the embedded template text into an
// immutable model that any number of tasks read without locking.
#include <cstddef>
#include <cstdint>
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

struct BlockDef {
    std::string name;  // empty when the block header has no word
    BlockKind kind = BlockKind::Single;
    std::uint16_t count = 1;  // Multiple: the fixed instance count
    std::vector<FieldDef> fields;
    // Indices into fields in name order, one per distinct name (the last field of a repeated
    // name): decoded instances are built in this order without lookups. Filled by the parser.
    std::vector<std::uint16_t> name_order;
};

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
    ByName by_name_;
    ByNumber by_number_;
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
