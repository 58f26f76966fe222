#pragma once
// The circuit's view of the packet codec: one encoder and one decoder call.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace zoph {

struct MessageTemplate;

// The datagram of one template message, or none for a name the template lacks.
std::optional<std::vector<std::uint8_t>> wire_encode(const MessageTemplate& tmpl, std::string_view name, const Json& blocks,
                                                     std::uint32_t seq, std::uint8_t flags);

// The decoded message (seq, flags, reliable, acks, id, name, blocks), or none when undecodable.
std::optional<Json> wire_decode(const MessageTemplate& tmpl, std::span<const std::uint8_t> datagram);

}  // namespace zoph
