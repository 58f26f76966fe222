#pragma once
// The one multi-threaded asynchronous runtime that runs every task of the core.
#include <boost/asio/io_context.hpp>

namespace zoph {

namespace asio = boost::asio;

// The process-wide runtime. Its threads are started by start_runtime().
asio::io_context& runtime();

// Starts max(2, hardware concurrency) threads running runtime(); idempotent.
void start_runtime();

// Stops the runtime and joins its threads; idempotent.
void stop_runtime();

}  // namespace zoph
