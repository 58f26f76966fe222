#include "bridge/udp_dispatch.hpp"

// Stand-in until the simulator message dispatcher lands.
namespace zoph {

Effects dispatch_udp_message(CircuitState&, const Json&) { return {}; }

}  // namespace zoph
