#pragma once
// The one orderly stop of the agent: every trigger (SIGTERM, Ctrl+C, end of a
// launch pipe) raises the shared shutdown signal; the listeners drain and the
// start-up body runs the shutdown sequence.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/async/watch.hpp"

namespace virelant {

struct AppState;

namespace agent::shutdown {

using SignalSender = async::WatchSender<bool>;
using SignalReceiver = async::WatchReceiver<bool>;

// What a launch-pipe reader (a plain thread that may outlive everything)
// does to the agent, for as long as the start-up body holds this: once it
// has gone the action never runs again and what it captured is let go, so
// the thread never reaches a run time or a state that has ended.
class ThreadAction {
 public:
  explicit ThreadAction(std::function<void()> action);
  // Waits for an action under way.
  ~ThreadAction();
  ThreadAction(const ThreadAction&) = delete;
  ThreadAction& operator=(const ThreadAction&) = delete;

  // For the thread: the action, unless this has gone.
  std::function<void()> runner() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::function<void()> action;
  };
  std::shared_ptr<Shared> shared_;
};

// Starts the "foreground-parent" thread when VIRELANT_FOREGROUND_PARENT_PIPE
// is set; at the end of the pipe it runs `raise` (which sets the shutdown
// signal) and starts the backstop. Errors: "Conflicting Agent launch pipes",
// or the system's text when the thread cannot start.
std::expected<void, std::string> watch_foreground_parent(std::function<void()> raise);

// Reads standard input until it ends when only VIRELANT_BROKER_PIPE is set,
// then makes the shutdown request. No backstop: the broker bounds the wait.
void start_broker_pipe_reader(std::function<void()> shutdown_request);

// The shutdown request: audio lifecycle, input lifecycle, then the signal.
// Safe to repeat; every step is idempotent. Made on the run time that
// `executor` names: the release of held input is a task there.
void request_shutdown(AppState* state, SignalSender sender, const boost::asio::any_io_executor& executor);

// Ctrl+C and SIGTERM, registered first thing in the start and answered at
// once: from then on either makes the shutdown request (with the state's
// steps once attach_state has given it), so the start stops at its next
// look at the shared signal. Both are held until their handlers are in place
// and held again when these go, so neither ever takes its default action.
struct ShutdownSignals;
std::shared_ptr<ShutdownSignals> register_shutdown_signals(const boost::asio::any_io_executor& executor,
                                                           SignalSender sender);
void attach_state(ShutdownSignals& signals, const std::shared_ptr<AppState>& state);
// Readable once Ctrl+C or SIGTERM has asked for the stop: for waits that
// block a thread, such as the terminal picker.
int stop_requested_descriptor(const ShutdownSignals& signals);

// Waits for Ctrl+C, SIGTERM, or the signal raised elsewhere. A signal makes
// the shutdown request in its handler, so the shared signal is set only after
// the audio and input steps; a stop raised elsewhere gets the request on
// waking.
boost::asio::awaitable<void> signal_task(std::shared_ptr<ShutdownSignals> signals, SignalReceiver rx,
                                         SignalSender tx, std::shared_ptr<AppState> state);

// Foreground backstop, exposed for tests: seconds between the end of the
// launch pipe and the forced exit.
inline constexpr int kForegroundBackstopSeconds = 12;

}  // namespace agent::shutdown
}  // namespace virelant
