/*
 * Builds the template model from text and answers lookups in it. The text is cut into words and
 * braces, and Parser walks these from message to block to field, passing a token index along: each
 * level starts after its opening brace and returns the index where its caller goes on. A block is
 * indexed once its last field is in, and a finished definition goes to add, which files it by name
 * and by number. The maps own the definitions, while the slot tables hold plain pointers for quick
 * probing.
 */
#include "codec/template.hpp"

#include "codec/text.hpp"

#include <algorithm>
#include <bit>

namespace zoph::generated {
extern const unsigned char kMessageTemplate[];
// The array is declared without a bound, so its length can only come from here.
extern const std::size_t kMessageTemplateSize;
}  // namespace zoph::generated

namespace zoph {

namespace {

// Bit 32 of the product can be influenced by every bit of the number, so after the shift the low
// bits kept by the callers' masks are well mixed even for numbers that lie close together.
std::size_t number_hash(std::uint32_t number) {
    return static_cast<std::size_t>((std::uint64_t{number} * 0x9E3779B97F4A7C15ull) >> 32);
}

// Leaves more than half of the slots empty, which is what ends an unsuccessful probe. Three
// entries need 8 slots; five need 12, rounded up to 16 so that a mask can replace the remainder.
std::size_t slots_for(std::size_t entries) { return std::bit_ceil(std::max<std::size_t>(8, 2 * entries + 2)); }

}  // namespace

const MessageDef* MessageTemplate::by_name(std::string_view name) const {
    // Before the first add there are no slots, and size() - 1 would wrap to a huge mask.
    if (name_slots_.empty()) return nullptr;
    const std::size_t mask = name_slots_.size() - 1;
    // Linear probing that wraps at the end through the mask. The first null slot proves the name
    // absent, and that null is itself the answer.
    for (std::size_t s = name_hash(name) & mask;; s = (s + 1) & mask) {
        const MessageDef* d = name_slots_[s];
        if (!d || d->name == name) return d;
    }
}

const MessageDef* MessageTemplate::by_number(std::uint32_t number) const {
    if (number_slots_.empty()) return nullptr;
    const std::size_t mask = number_slots_.size() - 1;
    for (std::size_t s = number_hash(number) & mask;; s = (s + 1) & mask) {
        const MessageDef* d = number_slots_[s];
        if (!d || d->number == number) return d;
    }
}

void MessageTemplate::add(std::shared_ptr<const MessageDef> def) {
    // Taken before def is moved into the name map; the slots need the plain pointer afterwards.
    const MessageDef* d = def.get();
    by_number_[def->number] = def;
    auto it = by_name_.find(def->name);
    if (it == by_name_.end()) {
        by_name_.emplace(def->name, std::move(def));
    } else {
        it->second = std::move(def);
    }
    // Grows before the tables get more than half full: 8 slots serve three entries, and the fourth
    // asks for 10 and so forces a rebuild with 16. The rebuild reads the maps, which already hold
    // the new definition, so nothing is left to put in place.
    if (name_slots_.size() < 2 * by_name_.size() + 2 || number_slots_.size() < 2 * by_number_.size() + 2) {
        reindex();
        return;
    }
    // In place: the slot of the same key is taken over, else the first empty one.
    auto put = [d](std::vector<const MessageDef*>& slots, std::size_t hash, auto same_key) {
        const std::size_t mask = slots.size() - 1;
        std::size_t s = hash & mask;
        while (slots[s] && !same_key(*slots[s])) s = (s + 1) & mask;
        slots[s] = d;
    };
    put(name_slots_, name_hash(d->name), [d](const MessageDef& o) { return o.name == d->name; });
    put(number_slots_, number_hash(d->number), [d](const MessageDef& o) { return o.number == d->number; });
}

// Rebuilds both tables from the maps alone. Map keys are unique, so the first empty slot is right
// without comparing keys, and the maps' iteration order affects only the probe lengths.
void MessageTemplate::reindex() {
    name_slots_.assign(slots_for(by_name_.size()), nullptr);
    for (const auto& [name, def] : by_name_) {
        const std::size_t mask = name_slots_.size() - 1;
        std::size_t s = name_hash(name) & mask;
        while (name_slots_[s]) s = (s + 1) & mask;
        name_slots_[s] = def.get();
    }
    number_slots_.assign(slots_for(by_number_.size()), nullptr);
    for (const auto& [number, def] : by_number_) {
        const std::size_t mask = number_slots_.size() - 1;
        std::size_t s = number_hash(number) & mask;
        while (number_slots_[s]) s = (s + 1) & mask;
        number_slots_[s] = def.get();
    }
}

namespace {

enum class Tok : std::uint8_t { Word, Open, Close };

struct Token {
    Tok kind;
    std::string_view text;
};

// Appends the tokens of one line. Their texts are views into the line, so the template text must
// outlive the tokens.
void tokenize_line(std::string_view line, std::vector<Token>& out) {
    if (auto c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    // npos means that no word is open; otherwise this is where the open word began.
    std::size_t start = std::string_view::npos;
    auto flush = [&](std::size_t end) {
        if (start != std::string_view::npos) {
            out.push_back({Tok::Word, line.substr(start, end - start)});
            start = std::string_view::npos;
        }
    };
    std::size_t i = 0;
    while (i < line.size()) {
        // A space can take several bytes, so the step is its length and not one.
        if (std::size_t n = codec_text::unicode_space_length(line, i)) {
            flush(i);
            i += n;
            continue;
        }
        char ch = line[i];
        // A brace ends an open word and is a token of its own, even without spaces: "a{b" gives a
        // word, an opening brace and a word.
        if (ch == '{' || ch == '}') {
            flush(i);
            out.push_back({ch == '{' ? Tok::Open : Tok::Close, line.substr(i, 1)});
        } else if (start == std::string_view::npos) {
            start = i;
        }
        ++i;
    }
    flush(line.size());
}

// Lines matter only because a comment ends with its line. Line ends leave no token, so a header
// may run over several lines until a brace stops it.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    // Only an estimate to spare reallocations; the vector still grows when the text holds more
    // tokens.
    tokens.reserve(text.size() / 6);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        tokenize_line(line, tokens);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return tokens;
}

// Decimal only: "0x10" gives none here, although parse_template_number accepts it.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view w) {
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at each digit, so v never exceeds 655359 and cannot overflow, however long the
        // word is. 65535 passes, 65536 gives none.
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// The match is exact and case-sensitive. An unknown type gives none, on which the parser drops
// that field and keeps the rest of its block.
std::optional<FieldType> field_type(std::string_view w) {
    static const std::unordered_map<std::string_view, FieldType> types = {
        {"U8", FieldType::U8},
        {"U16", FieldType::U16},
        {"U32", FieldType::U32},
        {"U64", FieldType::U64},
        {"S8", FieldType::S8},
        {"S16", FieldType::S16},
        {"S32", FieldType::S32},
        {"S64", FieldType::S64},
        {"F32", FieldType::F32},
        {"F64", FieldType::F64},
        {"BOOL", FieldType::BOOL},
        {"LLUUID", FieldType::LLUUID},
        {"LLVector3", FieldType::LLVector3},
        {"LLVector3d", FieldType::LLVector3d},
        {"LLVector4", FieldType::LLVector4},
        {"LLQuaternion", FieldType::LLQuaternion},
        {"IPADDR", FieldType::IPADDR},
        {"IPPORT", FieldType::IPPORT},
        {"Fixed", FieldType::Fixed},
        {"Variable", FieldType::Variable},
    };
    auto it = types.find(w);
    if (it == types.end()) return std::nullopt;
    return it->second;
}

// A recursive descent over the tokens with no state besides them; the position travels through
// arguments and return values.
class Parser {
public:
    explicit Parser(const std::vector<Token>& t) : t_(t) {}

    MessageTemplate run() {
        MessageTemplate tmpl;
        std::size_t i = 0;
        while (i < t_.size()) {
            if (t_[i].kind == Tok::Open) {
                i = message(i + 1, tmpl);
            } else {
                // Words and stray closing braces between messages are passed over.
                ++i;
            }
        }
        return tmpl;
    }

private:
    // Words from i up to the next brace; i is left on that brace (or the end).
    std::vector<std::string_view> words(std::size_t& i) const {
        std::vector<std::string_view> w;
        while (i < t_.size() && t_[i].kind == Tok::Word) w.push_back(t_[i++].text);
        return w;
    }

    // From the brace that ended a message header, past the brace balancing the message's own.
    std::size_t skip_group(std::size_t i) const {
        // The message's own opening brace is already consumed, hence 1. With "{ A B { x } }" the
        // index is on the inner opening brace: the depth goes to 2, back to 1, then to 0 at the
        // last brace, and the next message starts cleanly.
        int depth = 1;
        for (; i < t_.size(); ++i) {
            if (t_[i].kind == Tok::Open) ++depth;
            if (t_[i].kind == Tok::Close && --depth == 0) return i + 1;
        }
        return i;
    }

    std::size_t message(std::size_t i, MessageTemplate& tmpl) const {
        auto header = words(i);
        // Too short to be a message header. The whole group is skipped, so that its inner braces
        // aren't taken for messages at the top level.
        if (header.size() < 5) return skip_group(i);
        Frequency freq;
        if (header[1] == "High") {
            freq = Frequency::High;
        } else if (header[1] == "Medium") {
            freq = Frequency::Medium;
        } else if (header[1] == "Low") {
            freq = Frequency::Low;
        } else if (header[1] == "Fixed") {
            freq = Frequency::Fixed;
        } else {
            return skip_group(i);
        }
        auto n = parse_template_number(header[2]);
        if (!n) return skip_group(i);

        auto def = std::make_shared<MessageDef>();
        def->name = std::string(header[0]);
        def->frequency = freq;
        // Looks at every header word, so the flag counts wherever it stands.
        for (auto w : header) def->zerocoded = def->zerocoded || w == "Zerocoded";
        // The prefixes keep the classes apart in one number space: 5 stays 5 as High, becomes
        // 0xFF05 as Medium and 0xFFFF0005 as Low. Fixed numbers are written in full and taken
        // unchanged.
        switch (freq) {
            case Frequency::High: def->number = *n; break;
            case Frequency::Medium: def->number = 0xFF00u | (*n & 0xFFu); break;
            case Frequency::Low: def->number = 0xFFFF0000u | *n; break;
            case Frequency::Fixed: def->number = *n; break;
        }

        // Each opening brace starts a block, loose words are ignored, and the closing brace ends
        // the message. If the tokens run out first, the message is still added with the blocks
        // read so far.
        while (i < t_.size()) {
            if (t_[i].kind == Tok::Open) {
                i = block(i + 1, *def);
            } else if (t_[i].kind == Tok::Word) {
                ++i;
            } else {
                ++i;
                break;
            }
        }
        tmpl.add(std::move(def));
        return i;
    }

    // Any kind word other than Multiple or Variable, or none at all, leaves the block Single.
    std::size_t block(std::size_t i, MessageDef& def) const {
        auto header = words(i);
        BlockDef b;
        if (!header.empty()) b.name = std::string(header[0]);
        if (header.size() >= 2 && header[1] == "Multiple") {
            b.kind = BlockKind::Multiple;
            std::optional<std::uint16_t> c;
            if (header.size() >= 3) c = parse_decimal_u16(header[2]);
            // A missing or unreadable count means one instance.
            b.count = c.value_or(1);
        } else if (header.size() >= 2 && header[1] == "Variable") {
            b.kind = BlockKind::Variable;
        }
        while (i < t_.size()) {
            if (t_[i].kind == Tok::Open) {
                i = field(i + 1, b);
            } else if (t_[i].kind == Tok::Word) {
                ++i;
            } else {
                ++i;
                break;
            }
        }
        // Must come after the last field and before the move, since the derived tables hold
        // indices into the final field list.
        index_fields(b);
        def.blocks.push_back(std::move(b));
        return i;
    }

    std::size_t field(std::size_t i, BlockDef& b) const {
        auto w = words(i);
        if (i < t_.size() && t_[i].kind == Tok::Close) ++i;  // an opening brace starts the next field
        // From here on, an early return drops the field but keeps the advanced position, so the
        // block goes on with its next field.
        if (w.size() < 2) return i;
        auto type = field_type(w[1]);
        if (!type) return i;
        FieldDef f;
        f.name = std::string(w[0]);
        f.type = *type;
        if (f.type == FieldType::Fixed) {
            std::optional<std::uint32_t> size;
            if (w.size() >= 3) size = parse_template_number(w[2]);
            // Without a size the length on the wire would be unknown, so the field is dropped. A
            // Variable field in the same case falls back to a one-byte prefix.
            if (!size) return i;
            f.size = static_cast<std::uint16_t>(*size & 0xFFFFu);
        } else if (f.type == FieldType::Variable) {
            std::optional<std::uint32_t> width;
            if (w.size() >= 3) width = parse_template_number(w[2]);
            f.width = width ? static_cast<std::uint8_t>(*width & 0xFFu) : 1;
        }
        b.fields.push_back(std::move(f));
        return i;
    }

    // A reference, so the token vector must outlive the parser.
    const std::vector<Token>& t_;
};

}  // namespace

std::size_t wire_size(const FieldDef& f) {
    switch (f.type) {
        case FieldType::U8:
        case FieldType::S8:
        case FieldType::BOOL: return 1;
        case FieldType::U16:
        case FieldType::S16:
        case FieldType::IPPORT: return 2;
        case FieldType::U32:
        case FieldType::S32:
        case FieldType::F32:
        case FieldType::IPADDR: return 4;
        case FieldType::U64:
        case FieldType::S64:
        case FieldType::F64: return 8;
        case FieldType::LLUUID:
        case FieldType::LLVector4: return 16;
        // Twelve bytes hold three 32-bit numbers, so a quaternion has no room for its fourth
        // component, unlike LLVector4 with its 16.
        case FieldType::LLVector3:
        case FieldType::LLQuaternion: return 12;
        case FieldType::LLVector3d: return 24;
        case FieldType::Fixed: return f.size;
        case FieldType::Variable: return f.width == 2 || f.width == 4 ? f.width : 1;
    }
    return 0;
}

// Derives everything from fields, so it has to run again after any change to them.
void index_fields(BlockDef& b) {
    const std::size_t n = b.fields.size();
    b.name_order.resize(n);
    for (std::size_t k = 0; k < n; ++k) b.name_order[k] = static_cast<std::uint16_t>(k);
    // Sorts indices because fields itself must keep its wire order. Stability keeps equal names in
    // field order, which puts the last field at the end of its run: B, A, B sorts to 1, 0, 2 and
    // leaves 1, 2.
    std::stable_sort(b.name_order.begin(), b.name_order.end(),
                     [&](std::uint16_t x, std::uint16_t y) { return b.fields[x].name < b.fields[y].name; });
    // Of a repeated name the last field wins, as when the instance is filled by name.
    std::vector<std::uint16_t> unique;
    for (std::size_t k = 0; k < b.name_order.size(); ++k) {
        bool last_of_name = k + 1 == b.name_order.size() ||
                            b.fields[b.name_order[k]].name != b.fields[b.name_order[k + 1]].name;
        if (last_of_name) unique.push_back(b.name_order[k]);
    }
    b.name_order = std::move(unique);

    // Covers every field, including those hidden by a later one of the same name, since each takes
    // its bytes on the wire.
    b.wire_sizes.resize(n);
    b.wire_size = 0;
    for (std::size_t k = 0; k < n; ++k) {
        b.wire_sizes[k] = static_cast<std::uint16_t>(wire_size(b.fields[k]));
        b.wire_size += b.wire_sizes[k];
    }

    // Cleared before the early return, because field_index takes an empty table as its sign to
    // scan the fields.
    b.by_name.clear();
    if (n == 0 || n >= kNoField) return;  // an empty block needs none; a huge one is scanned
    // Three names ask for 6 slots and get 8. At least half stay empty, so a probe for an absent
    // name meets kNoField.
    b.by_name.assign(std::bit_ceil(2 * b.name_order.size()), kNoField);
    const std::size_t mask = b.by_name.size() - 1;
    for (std::uint16_t k : b.name_order) {
        std::size_t s = name_hash(b.fields[k].name) & mask;
        while (b.by_name[s] != kNoField) s = (s + 1) & mask;
        b.by_name[s] = k;
    }
}

// The base prefix comes before the sign: "0x+1F" gives 31, while "+0x1F" gives none because x is
// no decimal digit.
std::optional<std::uint32_t> parse_template_number(std::string_view w) {
    int base = 10;
    if (w.size() >= 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        base = 16;
        w.remove_prefix(2);
    }
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : w) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // The check after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit product cannot overflow.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

MessageTemplate parse_message_template(std::string_view text) {
    // Kept in a named variable because the parser only refers to it. The result copies its names
    // into strings and needs neither the tokens nor the text afterwards.
    auto tokens = tokenize(text);
    return Parser(tokens).run();
}

std::string_view embedded_message_template_text() {
    return {reinterpret_cast<const char*>(generated::kMessageTemplate), generated::kMessageTemplateSize};
}

std::shared_ptr<const MessageTemplate> embedded_message_template() {
    // Initialisation of a local static runs once even when several threads arrive together. Every
    // caller shares this one object, which lets def_of recognise it by address.
    static const std::shared_ptr<const MessageTemplate> parsed =
        std::make_shared<const MessageTemplate>(parse_message_template(embedded_message_template_text()));
    return parsed;
}

}  // namespace zoph
