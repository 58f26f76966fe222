#include "parts/fields.hpp"

#include "codec/mod.hpp"

namespace zoph::grid {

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
    if (auto nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
    return raw;
}

}  // namespace zoph::grid
