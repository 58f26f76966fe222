#pragma once
// The receiving half of a circuit: datagrams in, acknowledgements out, messages decoded and
// handed to the simulator dispatcher.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <span>

#include "core/json.hpp"

namespace zoph {

class Circuit;
class MessageView;

// The receive loop of one circuit; runs until the circuit is shut down.
boost::asio::awaitable<void> circuit_receiver_task(std::shared_ptr<Circuit> circuit);

// Handles one datagram as the receive loop does (pinning, filter, decode, acknowledgements,
// duplicates, dispatch, effects, flush).
boost::asio::awaitable<void> handle_datagram(std::shared_ptr<Circuit> circuit, std::span<const std::uint8_t> datagram,
                                             const boost::asio::ip::udp::endpoint& from);

// Whether the drop filter throws the datagram away before decoding (heavy unreliable messages).
bool dropped_before_decode(std::span<const std::uint8_t> datagram);

// Calls `wake` once, on the receiving thread, when the circuit accepts its next datagram from the
// simulator. The receiver counts the datagram (receive_count) first, so a waiter that registers
// and then compares the count cannot miss one. A waiter of a circuit that never receives again
// stays registered until forget_receive_waiters.
void on_next_receive(const Circuit& circuit, std::function<void()> wake);
void forget_receive_waiters(const Circuit& circuit);

// Sees every message handed to the dispatcher, after the dispatch (tests and benchmarks).
// The message is valid only during the call.
using DispatchObserver = std::function<void(const Circuit&, const MessageView&)>;
void set_dispatch_observer(DispatchObserver observer);

}  // namespace zoph
