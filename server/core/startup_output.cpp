/*
 * Builds the server's console texts, writes them out and keeps the pairing code current while it
 * runs. The format functions return whole blocks of text, and thin print functions pass them to a
 * raw descriptor write, so wording can be checked without a terminal. Two long-running tasks share
 * the AppState: one waits for SIGUSR1 and replaces the code on request, the other looks for an
 * expired code at a fixed interval. The new code is shown in full only in the SIGUSR1 notice; log
 * lines carry it masked.
 */
#include "server/core/startup_output.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <optional>

#include "server/core/app_state.hpp"
#include "server/core/pairing_code.hpp"
#include "shared/base/held_signals.hpp"
#include "shared/base/log_text.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

// One column on screen but three bytes in UTF-8, so the rule is built by repeating a string, not a
// char: 54 columns take 162 bytes.
constexpr std::string_view kHeavyHorizontal = "\u2501";
constexpr int kRuleWidth = 54;
// Also roughly how long an expired code can remain in the state before the task replaces it.
constexpr auto kExpiryCheckInterval = std::chrono::seconds(30);

// Collects text in which every line() ends with a newline; line() without an argument gives a
// blank line. append() adds none, so its input must already end its own lines, as the blocks below
// do. take() moves the text out and is meant as the last call.
class Lines {
 public:
  Lines& line(std::string_view text = {}) {
    text_ += text;
    text_ += '\n';
    return *this;
  }
  Lines& append(std::string_view lines) {
    text_ += lines;
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string origin(std::string_view host, std::uint16_t port) {
  return "http://" + std::string(host) + ":" + std::to_string(port);
}

std::string pairing_block(std::string_view host, std::uint16_t port, std::string_view code) {
  const std::string base = origin(host, port);
  Lines out;
  out.line()
      .line("  Pairing code:")
      .line("    " + std::string(code) + "  (valid while Virelant is running, single-use)")
      .line()
      .line("  To connect, open this URL and enter the code:")
      .line("    " + base + "/")
      .line()
      .line("  Quick invite link (single-use, valid while running):")
      .line("    " + base + "/?pair=" + std::string(code))
      .line()
      .line("  Keep the pairing code private. Anyone with this code")
      .line("  can access this Virelant session once.");
  return out.take();
}

std::string closing_block() {
  Lines out;
  out.line()
      .line("  Connected devices:")
      .line("    Waiting for browser connection...")
      .line()
      .line("  Press Ctrl+C to stop.")
      .line(rule_line());
  return out.take();
}

// write() may accept only part of the data, so the loop goes on with the rest: if 60 of 100 bytes
// are taken, the next call offers the last 40. An interrupting signal is retried; on other errors
// the remaining text is dropped and the caller is not told.
void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // closed pipe or other failure: the agent carries on
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The registered set and the release of the held signal; the release is
// declared last so it ends first: the set puts the default action back when
// it goes, and by then the signal must be held again.
struct Sigusr1Interest {
  std::unique_ptr<boost::asio::signal_set> signals;
  std::optional<base::held_signals::Release> release;
};

// The arguments are taken by value because the coroutine frame outlives the call that made it. The
// shared_ptr keeps the AppState alive for as long as the task waits.
boost::asio::awaitable<void> answer_sigusr1(Sigusr1Interest interest, std::shared_ptr<AppState> state,
                                            std::string host, std::uint16_t port, OutputWriter out) {
  // No set means that registration failed: the task ends at once, and the caller need not treat
  // that case separately.
  if (!interest.signals) co_return;
  while (true) {
    // as_tuple returns the error as a value, so cancellation ends the loop through the check below
    // and not through an exception.
    auto [error, signal_number] =
        co_await interest.signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;  // cancelled at shutdown
    (void)signal_number;
    handle_pairing_regeneration_signal(*state, host, port, out);
  }
}

}  // namespace

std::string_view rule_line() {
  // Built on the first call and kept for the life of the process, so the returned view stays
  // valid.
  static const std::string rule = [] {
    std::string text;
    for (int i = 0; i < kRuleWidth; ++i) text += kHeavyHorizontal;
    return text;
  }();
  return rule;
}

std::string format_startup_output(AccessMode mode, std::string_view host, std::uint16_t port,
                                  const DetectedIps& detected, bool pairing_required, std::string_view code) {
  // An empty code hides the block even when pairing is required, so no invite link without a code
  // is printed.
  const bool show_pairing = pairing_required && !code.empty();
  const std::string port_text = std::to_string(port);
  Lines out;
  out.line(rule_line());
  switch (mode) {
    case AccessMode::Tailscale:
      out.line("  Virelant is running")
          .line()
          .line("  Mode:")
          .line("    My devices via Tailscale")
          .line()
          .line("  Open from your Tailscale devices:")
          .line("    " + origin(host, port));
      if (show_pairing) out.append(pairing_block(host, port, code));
      out.append(closing_block());
      break;
    case AccessMode::SameNetwork:
      out.line("  Virelant is running")
          .line()
          .line("  Mode:")
          .line("    Same Network")
          .line()
          .line("  Open from devices on the same network:")
          .line("    " + origin(host, port));
      if (show_pairing) out.append(pairing_block(host, port, code));
      out.line()
          .line("  \u26a0  Warning:")
          .line("    Devices on the same network may reach Virelant.")
          .line("    Only use this on a trusted private network.");
      out.append(closing_block());
      break;
    case AccessMode::Local:
      // Only Local mode looks at the detected addresses. If either exists, the text presents local
      // access as the mode in use; with neither, it explains that no address was found and how to
      // get one.
      if (detected.tailscale || detected.same_network) {
        out.line("  Virelant is running")
            .line()
            .line("  Mode:")
            .line("    Local access only")
            .line()
            .line("  Open on this computer:")
            .line("    http://localhost:" + port_text);
        if (show_pairing) out.append(pairing_block(host, port, code));
        out.append(closing_block());
      } else {
        out.line("  Virelant could not find a Tailscale or Same Network address.")
            .line()
            .line("  Virelant is available only on this computer for now.")
            .line("    http://localhost:" + port_text);
        if (show_pairing) out.append(pairing_block(host, port, code));
        // This variant ends with its own stop hint and rule, as it leaves out the
        // connected-devices lines of closing_block().
        out.line()
            .line("  Start Tailscale or connect to a network, then run again.")
            .line()
            .line("  Press Ctrl+C to stop.")
            .line(rule_line());
      }
      break;
  }
  return out.take();
}

std::string format_closing_lines() {
  Lines out;
  out.line("  Press Ctrl+C to stop").line(rule_line());
  return out.take();
}

std::string format_stop_banner() {
  Lines out;
  out.line(rule_line()).line("  \U0001F5A5\uFE0F  Virelant Server Stopped").line(rule_line());
  return out.take();
}

std::string format_pairing_regenerated_notice(std::string_view code, std::string_view host,
                                              std::uint16_t port) {
  Lines out;
  out.line()
      .line("  \U0001F504 Pairing code regenerated (SIGUSR1): " + std::string(code) +
            " (valid while running)")
      .line()
      .line("  \U0001F4CB Quick invite: " + origin(host, port) + "/?pair=" + std::string(code));
  return out.take();
}

// Goes straight to the descriptor, past the stdio and iostream buffers: text still waiting in
// those can appear after this.
void write_stdout(std::string_view whole_lines) { write_fd(STDOUT_FILENO, whole_lines); }

void print_startup_output(AccessMode mode, std::string_view host, std::uint16_t port,
                          const DetectedIps& detected, bool pairing_required, std::string_view code) {
  write_stdout(format_startup_output(mode, host, port, detected, pairing_required, code));
}

void print_closing_lines() { write_stdout(format_closing_lines()); }

void print_stop_banner() { write_stdout(format_stop_banner()); }

void print_startup_blocked(std::string_view reason) {
  // The newline is added after printable_line has run, so it is not part of the text that function
  // processes.
  write_fd(STDERR_FILENO, base::printable_line("Agent startup blocked: " + std::string(reason)) + "\n");
}

void handle_pairing_regeneration_signal(AppState& state, std::string_view host, std::uint16_t port,
                                        const OutputWriter& out) {
  // No value means that pairing is not required; the signal is then only logged and the writer is
  // not called.
  const auto code = regenerate_pairing_code_if_required(state);
  if (!code) {
    logging::log_info("SIGUSR1 consumed; pairing is not required for this runtime state");
    return;
  }
  out(format_pairing_regenerated_notice(*code, host, port));
  logging::log_info("Pairing code regenerated via SIGUSR1: " + mask_pairing_code(*code));
}

// An ordinary function, not a coroutine: the signal is registered during this call, while the
// returned awaitable does its waiting only once it is run. Making this a coroutine would delay
// registration until then.
boost::asio::awaitable<void> make_sigusr1_task(const boost::asio::any_io_executor& executor,
                                               std::shared_ptr<AppState> state, std::string host,
                                               std::uint16_t port, OutputWriter out) {
  Sigusr1Interest interest;
  interest.signals = std::make_unique<boost::asio::signal_set>(executor);
  boost::system::error_code error;
  interest.signals->add(SIGUSR1, error);
  if (error) {
    logging::log_warn("Failed to register SIGUSR1 handler: " + error.message());
    // Dropping the set tells answer_sigusr1 to finish at once. The release stays empty too, so the
    // signal remains held.
    interest.signals.reset();
  } else {
    // Only after add() has succeeded: the default action of SIGUSR1 ends the process, so the
    // signal must not be let through before a handler is in place.
    interest.release.emplace(SIGUSR1);
  }
  return answer_sigusr1(std::move(interest), std::move(state), std::move(host), port, std::move(out));
}

std::optional<std::string> rotate_expired_pairing_code(AppState& state,
                                                       std::chrono::steady_clock::time_point now) {
  std::string code;
  {
    // Check and replacement happen under one lock, so another holder of this mutex cannot use or
    // replace the code in between.
    std::lock_guard lock(state.pairing.mutex);
    // A reference into the shared state, not a copy: the assignment below overwrites it, so the
    // old code has to be compared before that.
    const PairingCodeState& current = state.pairing.state;
    // A used code is left alone even when expired, so this path does not bring pairing back after
    // a successful use.
    if (current.code.empty() || current.used || !current.expired(now)) return std::nullopt;
    // Draws again if the generator happens to repeat the old code, which would otherwise become
    // valid once more.
    do {
      code = generate_pairing_code();
    } while (code == current.code);
    state.pairing.state = PairingCodeState::fresh(code, now);
  }
  logging::log_info("Pairing code expired and was replaced: " + mask_pairing_code(code));
  return code;
}

boost::asio::awaitable<void> pairing_code_expiry_task(std::shared_ptr<AppState> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Deadlines are counted from the previous deadline, not from the end of the work, so the checks
  // do not drift. After a stall of, say, 95 seconds, the overdue rounds run back to back until the
  // schedule has caught up.
  auto next = std::chrono::steady_clock::now() + kExpiryCheckInterval;
  while (true) {
    timer.expires_at(next);
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    rotate_expired_pairing_code(*state, std::chrono::steady_clock::now());
    next += kExpiryCheckInterval;
  }
}

}  // namespace virelant
