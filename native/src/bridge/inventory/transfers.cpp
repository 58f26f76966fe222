/*
 * Builds the effect that acknowledges one Xfer packet, carrying the 64-bit id as decimal text.
 */
#include "bridge/inventory/transfers.hpp"

#include <string>

namespace zoph {

Effect confirm_xfer_packet(std::uint64_t xfer_id, std::uint32_t packet) {
    return Effect::Send{"ConfirmXferPacket",
                        Json{{"XferID", Json::array({{{"ID", std::to_string(xfer_id)}, {"Packet", packet}}})}}, false};
}

}  // namespace zoph
