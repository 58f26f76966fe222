/*
 * Looks values up in a decoded message by walking its "blocks" object to a block's array, then to
 * a field of one instance. The readers accept the null that first_instance gives for an absent or
 * empty block, so calls chain without checks between them. No state is kept between calls.
 */
#include "parts/fields.hpp"

#include <cctype>

#include "codec/mod.hpp"

namespace zoph::grid {

// The pointer leads into msg itself, so it is valid only while msg lives unchanged.
const Json* first_instance(const Json& msg, const char* block) {
    auto blocks = msg.find("blocks");
    if (blocks == msg.end() || !blocks->is_object()) return nullptr;
    auto b = blocks->find(block);
    if (b == blocks->end() || !b->is_array() || b->empty()) return nullptr;
    return &(*b)[0];
}

std::string text_field(const Json* inst, const char* field) {
    if (!inst || !inst->is_object()) return {};
    auto it = inst->find(field);
    return it != inst->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t number_field(const Json* inst, const char* field) {
    if (!inst || !inst->is_object()) return 0;
    auto it = inst->find(field);
    // A negative number fails this test and reads as 0; signed_field keeps it.
    return it != inst->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::int64_t signed_field(const Json* inst, const char* field) {
    if (!inst || !inst->is_object()) return 0;
    auto it = inst->find(field);
    return it != inst->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string variable_field(const Json* inst, const char* field) {
    if (!inst || !inst->is_object() || !inst->contains(field)) return {};
    const Bytes bytes = json_to_bytes(&(*inst)[field]);
    std::string raw(bytes.begin(), bytes.end());
    // Cuts at the first NUL, so bytes after an embedded one are dropped too.
    if (auto nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
    return raw;
}

std::string kept_message_text(const Json* inst, const char* field) {
    constexpr std::size_t kKeptBytes = 1023;
    std::string text = variable_field(inst, field);
    if (text.size() <= kKeptBytes) return text;
    // text[cut] is the first byte to drop. If a two-byte UTF-8 character fills bytes 1022 and
    // 1023, byte 1023 is a continuation byte, so cut steps back to 1022 and the whole character
    // goes.
    std::size_t cut = kKeptBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

std::string xor_ids(const std::string& a, const std::string& b) {
    auto hex = [](const std::string& id) {
        std::string h;
        for (char c : id)
            if (std::isxdigit(static_cast<unsigned char>(c))) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An id without exactly 32 hex digits counts as all zeros, so the result is then the other
        // id.
        return h.size() == 32 ? h : std::string(32, '0');
    };
    const std::string x = hex(a), y = hex(b);
    std::string out;
    // Exclusive or digit by digit gives the same id in either argument order; two equal ids give
    // all zeros.
    for (std::size_t i = 0; i < 32; ++i) {
        const int v = std::stoi(x.substr(i, 1), nullptr, 16) ^ std::stoi(y.substr(i, 1), nullptr, 16);
        out += "0123456789abcdef"[v];
        if (i == 7 || i == 11 || i == 15 || i == 19) out += '-';
    }
    return out;
}

}  // namespace zoph::grid
