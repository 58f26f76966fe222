#include <algorithm>

#include "bridge/circuit/circuit.hpp"

namespace zoph {

namespace {

// PacketAck (fixed message 0xFFFFFFFB, unencoded, one variable block of U32 ids), written
// straight into its bytes: acknowledgements go out once per burst of reliable datagrams, and
// building them as a JSON tree first cost more than the rest of their sending.
constexpr std::size_t kMaxAckIds = 255;

std::vector<std::uint8_t> packet_ack_datagram(std::uint32_t seq, std::span<const std::uint32_t> ids) {
    std::vector<std::uint8_t> out;
    out.reserve(11 + 4 * ids.size());
    out.push_back(0);  // flags: neither reliable nor zero-coded
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(seq >> shift));
    out.push_back(0);  // no extra header
    out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0xFB});
    out.push_back(static_cast<std::uint8_t>(ids.size()));
    for (std::uint32_t id : ids)
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
    return out;
}

}  // namespace

SendOutcome Circuit::send_message_now(std::string_view message_name, const Json& blocks, bool reliable) {
    SendOutcome out;
    out.seq = next_seq.fetch_add(1);
    const std::uint8_t flags = reliable ? PACKET_FLAG_RELIABLE : 0;
    std::optional<std::vector<std::uint8_t>> datagram;
    if (template_) datagram = encode_message(*template_, message_name, blocks, out.seq, flags);
    if (!datagram) {
        out.status = SendOutcome::Status::UnknownMessage;
        return out;
    }
    // Nothing is kept for resending once the circuit is shut down: its resend loop is gone.
    if (closed.load()) {
        out.status = SendOutcome::Status::Closed;
        return out;
    }
    if (reliable) {
        std::lock_guard lock(unacked_mutex);
        unacked[out.seq] = UnackedPacket{*datagram, clock_->now_ms(), 0};
    }
    out.bytes = send_raw_now(*datagram);
    out.status = out.bytes > 0 ? SendOutcome::Status::Sent
                               : (closed.load() ? SendOutcome::Status::Closed : SendOutcome::Status::Failed);
    return out;
}

asio::awaitable<SendOutcome> Circuit::send_message(std::string message_name, Json blocks, bool reliable) {
    co_return send_message_now(message_name, blocks, reliable);
}

void Circuit::flush_acks_now() {
    std::vector<std::uint32_t> owed;
    {
        std::lock_guard lock(pending_acks_mutex);
        owed.swap(pending_acks);
    }
    if (owed.empty() || !template_) return;
    const std::span<const std::uint32_t> all(owed);
    for (std::size_t at = 0; at < all.size(); at += kMaxAckIds)
        send_raw_now(packet_ack_datagram(next_seq.fetch_add(1), all.subspan(at, std::min(kMaxAckIds, all.size() - at))));
}

asio::awaitable<void> Circuit::flush_acks() {
    flush_acks_now();
    co_return;
}

asio::awaitable<void> send_circuit_handshake(std::shared_ptr<Circuit> circuit, std::string agent_id, std::string session_id,
                                             std::uint32_t circuit_code) {
    circuit->send_message_now("UseCircuitCode",
                              Json{{"CircuitCode", {{"Code", circuit_code}, {"SessionID", session_id}, {"ID", agent_id}}}},
                              true);
    circuit->send_message_now(
        "CompleteAgentMovement",
        Json{{"AgentData", {{"AgentID", agent_id}, {"SessionID", session_id}, {"CircuitCode", circuit_code}}}}, true);
    co_return;
}

}  // namespace zoph
