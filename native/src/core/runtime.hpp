#pragma once
// The one multi-threaded asynchronous runtime that runs every task of the core.
#include <boost/asio/io_context.hpp>

namespace zoph {

namespace asio = boost::asio;

// The process-wide runtime. Its threads are started by start_runtime().
asio::io_context& runtime();

// The context of the circuits' UDP sockets and their receivers: one thread runs it, and its
// reactor runs on that thread too, so a socket that becomes readable while its receiver is busy
// (a datagram arriving during a burst) wakes no other thread. Work that may take long belongs on
// runtime(), not here: every circuit's receiving waits for it.
asio::io_context& receive_runtime();

// Starts max(2, hardware concurrency) threads running runtime() and the one thread of
// receive_runtime(); idempotent.
void start_runtime();

// Stops both and joins their threads; idempotent.
void stop_runtime();

}  // namespace zoph
