/*
 * Finds out whether the region still answers after a network change. Each round sends a reliable
 * agent update, waits, and compares the receive marks with those taken before the send; news or a
 * closed circuit ends the probe quietly, and running out of rounds emits "session-lost".
 */
#include "bridge/circuit/network_probe.hpp"

#include "bridge/circuit/agent_update.hpp"
#include "bridge/circuit/circuit.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "bridge/session/state.hpp"
#include "diaglog.hpp"

namespace zoph {

boost::asio::awaitable<void> network_change_probe(std::shared_ptr<Circuit> circuit) {
    // The exchange lets one probe run per circuit; a second call returns at once. Each later exit
    // must clear the flag, or no further probe could start.
    if (circuit->probe_running.exchange(true)) co_return;
    ClockTicker ticker(circuit->clock_handle());
    for (int attempt = 1; attempt <= NETWORK_PROBE_ATTEMPTS; ++attempt) {
        // The receive counter, not only the time: an answer in the same millisecond counts too.
        std::uint64_t seen = circuit->receive_count.load();
        std::uint64_t last = circuit->last_receive_ms.load();
        // Without an update to send the round still waits, and any datagram counted meanwhile
        // proves the link.
        if (auto update = build_agent_update(*circuit, 0)) circuit->send_message_now(*update, true);
        co_await ticker.sleep(NETWORK_PROBE_WAIT_MS);
        if (circuit->closed.load() || circuit->receive_count.load() != seen || circuit->last_receive_ms.load() != last) {
            circuit->probe_running.store(false);
            co_return;
        }
    }
    circuit->probe_running.store(false);
    if (diaglog_enabled())
        diaglog_write(kCoreLogTag, "circuit: no answer after a network change, reporting the session lost");
    emit_if_live(circuit.get(), "session-lost", Json{{"reason", "The network changed and the region stopped answering."}, {"kind", kSessionConnectionLost}});
}

}  // namespace zoph
