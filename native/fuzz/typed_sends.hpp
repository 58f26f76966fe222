#pragma once
// What the dispatchers ask to send, seen as the wire would carry it: every event payload and every
// JSON send serialises as strict UTF-8 and a JSON send encodes with the template; a typed send
// encodes, and gives the very bytes its JSON form gives the JSON encoder. A fault stops the run.
#include <cstdint>

#include "bridge/effect.hpp"
#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "codec/template.hpp"
#include "support/outgoing_form.hpp"

namespace zoph::fuzzing {

inline void check_effects(const Effects& effects) {
    static const auto tmpl = embedded_message_template();
    for (const Effect& e : effects) {
        if (e.is<Effect::Emit>()) (void)e.as<Effect::Emit>().payload.dump();
        if (e.is<Effect::Send>()) {
            const auto& send = e.as<Effect::Send>();
            (void)send.blocks.dump();
            if (!encode_message(*tmpl, send.name, send.blocks, 1, PACKET_FLAG_RELIABLE)) __builtin_trap();
        }
        if (e.is<Effect::SendTyped>()) {
            const auto& send = e.as<Effect::SendTyped>();
            const Json form = testing::json_form(send.message);
            (void)form.dump();
            auto typed = outgoing::encode(*tmpl, send.message, 1, PACKET_FLAG_RELIABLE);
            auto json = encode_message(*tmpl, outgoing::message_name(send.message), form, 1, PACKET_FLAG_RELIABLE);
            if (!typed || !json || *typed != *json) __builtin_trap();
        }
    }
}

}  // namespace zoph::fuzzing
