#pragma once
// Asset-transfer reassembly and the notecard asset format: the packets of a TransferPacket run
// are kept by number until the last one and every number below it are in, then joined; the
// notecard asset text is written for an upload and read back from a download. Pure: no I/O,
// no state beyond the record passed in.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/effect.hpp"

namespace zoph {

// Packet data a transfer keeps at most.
inline constexpr std::size_t kTransferMaxBytes = 1048576;
// Packet numbers a transfer may use (1 MiB in packets of 256 bytes or more); a higher one fails it.
inline constexpr std::int64_t kTransferMaxPackets = 4096;
// Longest notecard text the grid takes.
inline constexpr std::size_t kNotecardMaxTextBytes = 65536;

enum class TransferStep {
    More,      // keep waiting
    Complete,  // every packet from 0 to the last is in
    Failed,    // data were lost to the cap: the text would be cut short
};

// Whether the packets hold every number from 0 up to `last`.
bool transfer_whole(const std::map<std::int64_t, std::vector<std::uint8_t>>& packets, std::optional<std::int64_t> last);

// Keeps one packet of a pending transfer record (members `packets`, `last`, `bytes`,
// `overflowed`) and says whether the transfer is whole now. Status 1 marks the last packet; a
// repeated number replaces the earlier data; a negative number is never kept. A packet that
// would take the record past the cap fails the transfer: its text would be cut short.
template <class Record>
TransferStep add_transfer_packet(Record& r, std::int64_t packet, std::int64_t status, std::vector<std::uint8_t> data) {
    if (r.overflowed) return TransferStep::Failed;
    if (packet < 0) return TransferStep::More;
    if (packet >= kTransferMaxPackets) {
        r.overflowed = true;
        return TransferStep::Failed;
    }
    const auto found = r.packets.find(packet);
    const std::size_t replaced = found == r.packets.end() ? 0 : found->second.size();
    if (r.bytes - replaced + data.size() > kTransferMaxBytes) {
        r.overflowed = true;
        return TransferStep::Failed;
    }
    r.bytes = r.bytes - replaced + data.size();
    r.packets[packet] = std::move(data);
    if (status == 1 || (r.last && packet > *r.last)) r.last = packet;
    return transfer_whole(r.packets, r.last) ? TransferStep::Complete : TransferStep::More;
}

// The packet data joined in ascending packet number (consumes the map).
std::string transfer_text(std::map<std::int64_t, std::vector<std::uint8_t>>& packets);

// The notecard body of an asset: after the headed form's first "Text length " line, that many
// bytes; an asset without the header is read whole, less trailing NULs. Lossy UTF-8.
std::string parse_notecard_text(std::string_view asset);
// The number after the first "count " of a headed asset; 0 otherwise.
std::int64_t notecard_embedded_count(std::string_view asset);
// The asset bytes uploaded for a notecard text (no embedded items).
std::string notecard_asset_text(std::string_view text);

// The unreliable ConfirmXferPacket for one packet of an Xfer download.
Effect confirm_xfer_packet(std::uint64_t xfer_id, std::uint32_t packet);

}  // namespace zoph
