#pragma once
// Asset transfers and Xfer confirmations: what the arms of the downloads share.
#include <cstdint>

#include "bridge/effect.hpp"

namespace zoph {

// ConfirmXferPacket {XferID [{ID: the id as decimal text, Packet}]}, sent unreliably.
Effect confirm_xfer_packet(std::uint64_t xfer_id, std::uint32_t packet);

}  // namespace zoph
