#pragma once
// The outfit re-attach task: after an arrival, when the region shows fewer attachments on the
// avatar than the current outfit links objects, each linked object is asked to attach again.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zoph {

struct AppState;
class Circuit;
struct ObjectTable;

// The objects the table shows attached to the avatar with that id: the entries whose parent is
// the avatar's own entry (an avatar entry without parent). 0 when the id is nil or unreadable,
// or the table holds no such entry yet.
std::size_t attachments_on_avatar(const ObjectTable& table, std::string_view agent_id);

// The executor's ReattachOutfit service. Reports through diagnostic lines only.
boost::asio::awaitable<void> outfit_reattach_task(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                  std::uint64_t delay_ms);

}  // namespace zoph
