#include "bridge/udp_dispatch.hpp"

#include "bridge/circuit.hpp"
#include "bridge/state.hpp"
#include "bridge/util.hpp"

namespace zoph {

// Placeholder until the effect executor lands: sends and emits; the other kinds wait for it.
boost::asio::awaitable<void> apply_effect(Effect effect, std::shared_ptr<Circuit> circuit, std::shared_ptr<AppState>) {
    if (!circuit) co_return;
    if (auto* send = std::get_if<Effect::Send>(&effect.value)) {
        co_await circuit->send_message(send->name, send->blocks, send->reliable);
    } else if (auto* emit = std::get_if<Effect::Emit>(&effect.value)) {
        stamp_event_payload(emit->name, emit->payload);
        if (emit->name == "disconnected") circuit->logout_seen.store(true);
        emit_if_live(circuit.get(), emit->name, emit->payload);
    }
}

}  // namespace zoph
