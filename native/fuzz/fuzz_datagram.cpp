// Received datagrams: decoding must never crash or grow without bound, reading in place must give
// what decoding gives, and whatever decodes must serialise and encode again.
#include <cstddef>
#include <cstdint>

#include "codec/mod.hpp"
#include "codec/view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto tmpl = zoph::embedded_message_template();
    auto message = zoph::decode_message(*tmpl, std::span<const std::uint8_t>(data, size));
    // The receive path reads the same bytes in place: it must drop what this drops and give the
    // same message otherwise.
    auto view = zoph::decode_view(*tmpl, std::span<const std::uint8_t>(data, size));
    if (message.has_value() != view.has_value() || (view && view->to_json() != *message)) __builtin_trap();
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
