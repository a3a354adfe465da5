#include "server/agent/shutdown.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "server/core/app_state.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "shared/base/held_signals.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/log/log.hpp"

namespace virelant::agent::shutdown {

namespace {

// Returns when one read of standard input ends for any reason but a signal.
void read_one_byte_of_stdin() {
  char byte = 0;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void read_stdin_to_end() {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

ThreadAction::ThreadAction(std::function<void()> action) : shared_(std::make_shared<Shared>()) {
  shared_->action = std::move(action);
}

ThreadAction::~ThreadAction() {
  std::function<void()> gone;
  {
    std::lock_guard lock(shared_->mutex);
    gone = std::move(shared_->action);
    shared_->action = nullptr;
  }
}

std::function<void()> ThreadAction::runner() const {
  return [shared = shared_] {
    std::lock_guard lock(shared->mutex);
    if (shared->action) shared->action();
  };
}

std::expected<void, std::string> watch_foreground_parent(std::function<void()> raise) {
  if (!base::read(base::setting::foreground_parent_pipe)) return {};
  if (base::read(base::setting::broker_pipe)) {
    return std::unexpected(std::string("Conflicting Agent launch pipes"));
  }
  try {
    std::thread reader([raise = std::move(raise)] {
      pthread_setname_np(pthread_self(), "foreground-parent");
      read_one_byte_of_stdin();
      raise();
      std::this_thread::sleep_for(std::chrono::seconds(kForegroundBackstopSeconds));
      // Still running: the shutdown sequence overran the backstop.
      std::_Exit(1);
    });
    reader.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void start_broker_pipe_reader(std::function<void()> shutdown_request) {
  if (!base::read(base::setting::broker_pipe) || base::read(base::setting::foreground_parent_pipe)) {
    return;
  }
  std::thread reader([request = std::move(shutdown_request)] {
    pthread_setname_np(pthread_self(), "broker-pipe");
    read_stdin_to_end();
    request();
  });
  reader.detach();
}

void request_shutdown(AppState* state, SignalSender sender, const boost::asio::any_io_executor& executor) {
  // The audio lifecycle refuses new operations from here on.
  if (state != nullptr && state->audio_lifecycle) state->audio_lifecycle->begin_shutdown();
  if (state != nullptr) {
    // Made on the run time, so the release of held input runs while it still does.
    auto input = device::input::lifecycle::InputLifecycle::get_or_create(*state, executor);
    input->begin_shutdown();
    input->request_cleanup();
  }
  if (!sender.borrow()) sender.send(true);
}

struct ShutdownSignals {
  ShutdownSignals(const boost::asio::any_io_executor& executor, SignalSender sender)
      : interrupt(executor),
        terminate(executor),
        tx(std::move(sender)),
        stop_event(::eventfd(0, EFD_CLOEXEC)) {}
  boost::asio::signal_set interrupt;
  boost::asio::signal_set terminate;
  boost::system::error_code interrupt_error;
  boost::system::error_code terminate_error;
  SignalSender tx;
  base::UniqueFd stop_event;
  std::mutex mutex;
  std::weak_ptr<AppState> state;  // under mutex
  // Declared last, so they end first: the sets put the default action back
  // when they go, and by then the signals must be held again.
  std::optional<base::held_signals::Release> interrupt_release;
  std::optional<base::held_signals::Release> terminate_release;
};

std::shared_ptr<ShutdownSignals> register_shutdown_signals(const boost::asio::any_io_executor& executor,
                                                           SignalSender sender) {
  auto signals = std::make_shared<ShutdownSignals>(executor, std::move(sender));
  signals->interrupt.add(SIGINT, signals->interrupt_error);
  signals->terminate.add(SIGTERM, signals->terminate_error);
  // Either signal makes the whole request at once, the signal last: whoever
  // wakes on it (the listeners, then the shutdown sequence) must find audio
  // and input already refusing new work.
  auto request = [weak = std::weak_ptr<ShutdownSignals>(signals), executor](
                     const boost::system::error_code& error, int) {
    const auto self = weak.lock();
    if (error || !self) return;
    if (self->stop_event.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(self->stop_event.get(), &one, sizeof one);
    }
    std::shared_ptr<AppState> state;
    {
      std::lock_guard lock(self->mutex);
      state = self->state.lock();
    }
    request_shutdown(state.get(), self->tx, executor);
  };
  if (!signals->interrupt_error) {
    signals->interrupt.async_wait(request);
    signals->interrupt_release.emplace(SIGINT);
  }
  if (!signals->terminate_error) {
    signals->terminate.async_wait(request);
    signals->terminate_release.emplace(SIGTERM);
  }
  return signals;
}

void attach_state(ShutdownSignals& signals, const std::shared_ptr<AppState>& state) {
  std::lock_guard lock(signals.mutex);
  signals.state = state;
}

int stop_requested_descriptor(const ShutdownSignals& signals) { return signals.stop_event.get(); }

boost::asio::awaitable<void> signal_task(std::shared_ptr<ShutdownSignals> signals, SignalReceiver rx,
                                         SignalSender tx, std::shared_ptr<AppState> state) {
  attach_state(*signals, state);
  // A failed Ctrl+C listener counts as the event itself.
  const bool interrupt_ok = !signals->interrupt_error;
  if (!interrupt_ok) logging::log_warn("Failed to listen for Ctrl+C: " + signals->interrupt_error.message());
  const bool terminate_ok = !signals->terminate_error;
  if (!terminate_ok)
    logging::log_warn("Failed to register SIGTERM handler: " + signals->terminate_error.message());

  const auto executor = co_await boost::asio::this_coro::executor;
  // The handlers wait from registration on; a signal makes the request there.
  if (interrupt_ok) co_await async::wait_until_true(rx);
  // Later signals must neither kill the process nor cut the shutdown short.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  boost::system::error_code ignored;
  signals->interrupt.cancel(ignored);
  signals->terminate.cancel(ignored);
  // Raised elsewhere (a launch pipe): the request's steps follow the signal.
  request_shutdown(state.get(), tx, executor);
}

}  // namespace virelant::agent::shutdown
