#pragma once
// What the agent writes to standard output: the start-up banner, the closing
// lines, the pairing-code notices and the stop banner. The desktop reads these
// lines through a pipe and takes the listener address and the code from them,
// so the texts are an interface. Each block is written unbuffered in whole
// lines; a closed or failing standard output is ignored.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/config.hpp"
#include "server/core/detected_ips.hpp"

namespace virelant {

struct AppState;

// 54 × U+2501.
std::string_view rule_line();

std::string format_startup_output(AccessMode mode, std::string_view host, std::uint16_t port,
                                  const DetectedIps& detected, bool pairing_required, std::string_view code);
std::string format_closing_lines();
std::string format_stop_banner();
std::string format_pairing_regenerated_notice(std::string_view code, std::string_view host,
                                              std::uint16_t port);

// Where the blocks go; tests substitute a capture.
using OutputWriter = std::function<void(std::string_view whole_lines)>;

// Writes to file descriptor 1 without buffering; errors (EPIPE included) are
// ignored so that the agent's work goes on.
void write_stdout(std::string_view whole_lines);

// Start-up step 33.
void print_startup_output(AccessMode mode, std::string_view host, std::uint16_t port,
                          const DetectedIps& detected, bool pairing_required, std::string_view code);
// Start-up step 36: "  Press Ctrl+C to stop" and the rule line.
void print_closing_lines();
// Last step of the shutdown sequence.
void print_stop_banner();

// Standard error: "Agent startup blocked: " + reason.
void print_startup_blocked(std::string_view reason);

// One SIGUSR1: regenerates the code when pairing is required and prints the
// four-line notice, else logs that it was consumed.
void handle_pairing_regeneration_signal(AppState& state, std::string_view host, std::uint16_t port,
                                        const OutputWriter& out = write_stdout);

// Registers interest in SIGUSR1 immediately (a signal arriving before the
// task first runs is kept, not lost) and returns the task that answers every
// SIGUSR1 until it is aborted. When registration fails it logs the warning
// and the returned task ends at once.
boost::asio::awaitable<void> make_sigusr1_task(const boost::asio::any_io_executor& executor,
                                               std::shared_ptr<AppState> state, std::string host,
                                               std::uint16_t port, OutputWriter out = write_stdout);

// Replaces an unused code that has outlived a non-zero maximum age. Codes
// carry the maximum age 0, so this does nothing in practice.
std::optional<std::string> rotate_expired_pairing_code(AppState& state,
                                                       std::chrono::steady_clock::time_point now);

// Every 30 seconds, starting 30 seconds from now: rotate_expired_pairing_code.
boost::asio::awaitable<void> pairing_code_expiry_task(std::shared_ptr<AppState> state);

}  // namespace virelant
