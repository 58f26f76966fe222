#pragma once
// The outfit re-attach task: after an arrival, when the region shows fewer attachments on the
// avatar than the current outfit links objects, each linked object is asked to attach again.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace zoph {

struct AppState;
class Circuit;
struct CircuitState;

// The number of objects attached to the own avatar in the object table (0 without one).
std::size_t attachments_on_own_avatar(const CircuitState& state);

// The executor's ReattachOutfit service. Reports through diagnostic lines only.
boost::asio::awaitable<void> outfit_reattach_task(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                  std::uint64_t delay_ms);

}  // namespace zoph
