/*
 * Encodes messages, sends them on the circuit and remembers the reliable ones for the resend loop.
 * Both forms of send_message_now take a number from next_seq, encode with the circuit's template
 * and meet in send_encoded_now. Acknowledgements take a shorter path: flush_acks_now empties the
 * list the receiver fills and sends it without keeping copies.
 */
#include <algorithm>

#include "bridge/circuit/circuit.hpp"

namespace zoph {

SendOutcome Circuit::send_message_now(std::string_view message_name, const Json& blocks, bool reliable) {
    // The number is written into the datagram, so it is taken before encoding; a message that
    // fails to encode leaves a gap in the sequence.
    const std::uint32_t seq = next_seq.fetch_add(1);
    std::optional<Bytes> datagram;
    if (template_) datagram = encode_message(*template_, message_name, blocks, seq, reliable ? PACKET_FLAG_RELIABLE : 0);
    return send_encoded_now(seq, std::move(datagram), reliable);
}

SendOutcome Circuit::send_message_now(const outgoing::Message& message, bool reliable) {
    const std::uint32_t seq = next_seq.fetch_add(1);
    std::optional<Bytes> datagram;
    if (template_) datagram = outgoing::encode(*template_, message, seq, reliable ? PACKET_FLAG_RELIABLE : 0);
    return send_encoded_now(seq, std::move(datagram), reliable);
}

SendOutcome Circuit::send_encoded_now(std::uint32_t seq, std::optional<Bytes> datagram, bool reliable) {
    SendOutcome out;
    out.seq = seq;
    if (!datagram) {
        out.status = SendOutcome::Status::UnknownMessage;
        return out;
    }
    // Nothing is kept for resending once the circuit is shut down: its resend loop is gone.
    if (closed.load()) {
        out.status = SendOutcome::Status::Closed;
        return out;
    }
    // Stored before sending, so that an acknowledgement arriving at once finds its entry. The
    // entry also stays when the send fails, which leaves the packet to the resend loop.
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
        // Swapping under the lock keeps it short: the receiver can add new numbers while these are
        // encoded and sent.
        std::lock_guard lock(pending_acks_mutex);
        owed.swap(pending_acks);
    }
    if (owed.empty() || !template_) return;
    // Acknowledgements go out once per burst of reliable datagrams, in PacketAcks of at most 255.
    outgoing::Message ack{outgoing::PacketAck{}};
    auto& ids = std::get<outgoing::PacketAck>(ack).ids;
    // With 600 numbers owed, three packets go out, carrying 255, 255 and 90.
    for (std::size_t at = 0; at < owed.size(); at += MAX_VARIABLE_INSTANCES) {
        const auto from = owed.begin() + static_cast<std::ptrdiff_t>(at);
        ids.assign(from, from + static_cast<std::ptrdiff_t>(std::min(MAX_VARIABLE_INSTANCES, owed.size() - at)));
        if (auto datagram = outgoing::encode(*template_, ack, next_seq.fetch_add(1), 0)) send_raw_now(*datagram);
    }
}

asio::awaitable<void> Circuit::flush_acks() {
    flush_acks_now();
    co_return;
}

// Both messages are reliable, and the circuit code goes out before the movement message.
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
