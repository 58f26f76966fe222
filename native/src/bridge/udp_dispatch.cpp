#include "bridge/udp_dispatch.hpp"

#include "bridge/circuit.hpp"

namespace zoph {

// The frame passes every message over until the dispatcher's arms are built.
std::vector<Effect> dispatch_udp_message(CircuitState&, const Json&) { return {}; }

boost::asio::awaitable<void> apply_effect(const Effect&, std::shared_ptr<Circuit>) { co_return; }

}  // namespace zoph
