#pragma once
#include <boost/asio/awaitable.hpp>

namespace virelant::agent::startup {

// The asynchronous start-up body: brings every part of the agent up in its
// fixed order, serves until the shutdown signal and runs the shutdown
// sequence. Returns the process exit status; fatal start-up failures end the
// process directly with their status.
boost::asio::awaitable<int> run_agent();

// Ends the process at once with `status` after flushing the log and the
// standard streams.
[[noreturn]] void fatal_exit(int status);

// Writes one line to standard error (start-up refusals).
void print_error_line(std::string_view line);

}  // namespace virelant::agent::startup
