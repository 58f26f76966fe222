// Received datagrams: decoding must never crash or grow without bound, and whatever decodes must
// serialise and encode again.
#include <cstddef>
#include <cstdint>

#include "codec/mod.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto tmpl = zoph::embedded_message_template();
    auto message = zoph::decode_message(*tmpl, std::span<const std::uint8_t>(data, size));
    if (!message) return 0;
    (void)message->dump();
    const auto& name = (*message)["name"];
    if (name.is_string()) {
        auto again = zoph::encode_message(*tmpl, name.get<std::string>(), (*message)["blocks"],
                                          (*message)["seq"].get<std::uint32_t>(), zoph::PACKET_FLAG_RELIABLE);
        if (!again || !zoph::decode_message(*tmpl, *again)) __builtin_trap();
    }
    return 0;
}
