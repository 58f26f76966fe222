#include "codec/template.hpp"

#include "codec/text.hpp"

#include <algorithm>

namespace zoph::generated {
extern const unsigned char kMessageTemplate[];
extern const std::size_t kMessageTemplateSize;
}  // namespace zoph::generated

namespace zoph {

const MessageDef* MessageTemplate::by_name(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second.get();
}

const MessageDef* MessageTemplate::by_number(std::uint32_t number) const {
    auto it = by_number_.find(number);
    return it == by_number_.end() ? nullptr : it->second.get();
}

void MessageTemplate::add(std::shared_ptr<const MessageDef> def) {
    by_number_[def->number] = def;
    auto it = by_name_.find(def->name);
    if (it == by_name_.end()) {
        by_name_.emplace(def->name, std::move(def));
    } else {
        it->second = std::move(def);
    }
}

namespace {

enum class Tok : std::uint8_t { Word, Open, Close };

struct Token {
    Tok kind;
    std::string_view text;
};

void tokenize_line(std::string_view line, std::vector<Token>& out) {
    if (auto c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    std::size_t start = std::string_view::npos;
    auto flush = [&](std::size_t end) {
        if (start != std::string_view::npos) {
            out.push_back({Tok::Word, line.substr(start, end - start)});
            start = std::string_view::npos;
        }
    };
    std::size_t i = 0;
    while (i < line.size()) {
        if (std::size_t n = codec_text::unicode_space_length(line, i)) {
            flush(i);
            i += n;
            continue;
        }
        char ch = line[i];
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

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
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

std::optional<std::uint16_t> parse_decimal_u16(std::string_view w) {
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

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
        int depth = 1;
        for (; i < t_.size(); ++i) {
            if (t_[i].kind == Tok::Open) ++depth;
            if (t_[i].kind == Tok::Close && --depth == 0) return i + 1;
        }
        return i;
    }

    std::size_t message(std::size_t i, MessageTemplate& tmpl) const {
        auto header = words(i);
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
        for (auto w : header) def->zerocoded = def->zerocoded || w == "Zerocoded";
        switch (freq) {
            case Frequency::High: def->number = *n; break;
            case Frequency::Medium: def->number = 0xFF00u | (*n & 0xFFu); break;
            case Frequency::Low: def->number = 0xFFFF0000u | *n; break;
            case Frequency::Fixed: def->number = *n; break;
        }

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

    std::size_t block(std::size_t i, MessageDef& def) const {
        auto header = words(i);
        BlockDef b;
        if (!header.empty()) b.name = std::string(header[0]);
        if (header.size() >= 2 && header[1] == "Multiple") {
            b.kind = BlockKind::Multiple;
            std::optional<std::uint16_t> c;
            if (header.size() >= 3) c = parse_decimal_u16(header[2]);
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
        b.name_order.resize(b.fields.size());
        for (std::size_t k = 0; k < b.fields.size(); ++k) b.name_order[k] = static_cast<std::uint16_t>(k);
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
        def.blocks.push_back(std::move(b));
        return i;
    }

    std::size_t field(std::size_t i, BlockDef& b) const {
        auto w = words(i);
        if (i < t_.size() && t_[i].kind == Tok::Close) ++i;  // an opening brace starts the next field
        if (w.size() < 2) return i;
        auto type = field_type(w[1]);
        if (!type) return i;
        FieldDef f;
        f.name = std::string(w[0]);
        f.type = *type;
        if (f.type == FieldType::Fixed) {
            std::optional<std::uint32_t> size;
            if (w.size() >= 3) size = parse_template_number(w[2]);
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

    const std::vector<Token>& t_;
};

}  // namespace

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
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

MessageTemplate parse_message_template(std::string_view text) {
    auto tokens = tokenize(text);
    return Parser(tokens).run();
}

std::string_view embedded_message_template_text() {
    return {reinterpret_cast<const char*>(generated::kMessageTemplate), generated::kMessageTemplateSize};
}

std::shared_ptr<const MessageTemplate> embedded_message_template() {
    static const std::shared_ptr<const MessageTemplate> parsed =
        std::make_shared<const MessageTemplate>(parse_message_template(embedded_message_template_text()));
    return parsed;
}

}  // namespace zoph
