// Simulator messages into the dispatcher: a received datagram (read in place, as the receive
// loop does) or a message in its JSON form. No input may crash an arm, every event payload must
// serialise, and every send, JSON or typed, must encode (a typed one as its JSON form does).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "codec/mod.hpp"
#include "codec/view.hpp"
#include "typed_sends.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto tmpl = zoph::embedded_message_template();
    zoph::Json message;
    zoph::MessageView view;
    const bool received = !(size > 0 && data[0] == '{');
    if (!received) {
        message = zoph::Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
        if (message.is_discarded()) return 0;
    } else if (!zoph::decode_view(*tmpl, std::span<const std::uint8_t>(data, size), view)) {
        return 0;
    }
    zoph::CircuitState state;
    state.agent_id = "11111111-2222-3333-4444-555555555555";
    state.people.mute_list["aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"] = 0;
    state.sit_pending = true;
    // A notecard and a covenant download waiting, so that transfer messages reach their arms.
    state.inventory.pending_transfer =
        zoph::PendingAssetTransfer{"8dda6613-1d4a-4b73-ab10-917f340d5f74", "item", true, {}, {}, 0, false};
    state.land.pending_covenant = zoph::PendingTransfer{"22222222-2222-4222-8222-222222222222", {}, {}, 0, false};
    for (int round = 0; round < 2; ++round) {
        zoph::fuzzing::check_effects(received ? zoph::dispatch_udp_message(state, view) : zoph::dispatch_udp_message(state, message));
    }
    return 0;
}
