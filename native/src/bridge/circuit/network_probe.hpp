#pragma once
// After a change of the device's network: pokes the live circuit's simulator and reports the
// session lost when nothing comes back.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace zoph {

class Circuit;

inline constexpr int NETWORK_PROBE_ATTEMPTS = 2;
inline constexpr std::uint64_t NETWORK_PROBE_WAIT_MS = 3000;

// One probe per circuit at a time; waits on the circuit's clock.
boost::asio::awaitable<void> network_change_probe(std::shared_ptr<Circuit> circuit);

}  // namespace zoph
