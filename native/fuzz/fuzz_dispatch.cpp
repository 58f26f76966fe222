// Simulator messages into the dispatcher: a received datagram (decoded by the codec) or a
// message in its JSON form. No input may crash an arm, and every event payload must serialise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "codec/mod.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto tmpl = zoph::embedded_message_template();
    zoph::Json message;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text.empty() && text.front() == '{') {
        message = zoph::Json::parse(text, nullptr, false);
        if (message.is_discarded()) return 0;
    } else if (auto decoded = zoph::decode_message(*tmpl, std::span<const std::uint8_t>(data, size))) {
        message = std::move(*decoded);
    } else {
        return 0;
    }
    zoph::CircuitState state;
    state.agent_id = "11111111-2222-3333-4444-555555555555";
    state.people.mute_list["aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"] = 0;
    state.sit_pending = true;
    for (int round = 0; round < 2; ++round) {
        for (const zoph::Effect& e : zoph::dispatch_udp_message(state, message)) {
            if (e.is<zoph::Effect::Emit>()) (void)e.as<zoph::Effect::Emit>().payload.dump();
            if (e.is<zoph::Effect::Send>()) (void)e.as<zoph::Effect::Send>().blocks.dump();
        }
    }
    return 0;
}
