/*
 * Carries the desktop from an exit request to the end of the process. A quit request sets the
 * quitting flag, has the dispatcher answer its commands and races the agent's stop against a
 * deadline on the runtime; the shell is then asked to exit again, and this time the request
 * passes. If the stop reports an error, the flag is taken back and the window shows why. The final
 * exit goes through the same steps while blocking the main thread, so the runtime must still be
 * running on another thread.
 */
#include "apps/desktop/shell/lifecycle.hpp"

#include <algorithm>
#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "apps/desktop/shell/tray_model.hpp"
#include "shared/async/first_of.hpp"

namespace virelant::desktop_shell {
namespace {

using Clock = DesktopLifecycle::Clock;

}  // namespace

DesktopLifecycle::DesktopLifecycle(supervision::ServerProcessState& state,
                                   desktop_login::DesktopLoginState& login,
                                   platform::connectivity::ConnectivityMonitor& connectivity,
                                   boost::asio::any_io_executor runtime, ShellPort& shell,
                                   CommandDispatcher& dispatcher)
    : state_(state),
      login_(login),
      connectivity_(connectivity),
      runtime_(std::move(runtime)),
      shell_(shell),
      dispatcher_(dispatcher) {
  // The worker starts during construction, so the login state and the monitor must be ready before
  // this object is made.
  login_.start_pending_revocation_worker(runtime_, connectivity_.subscribe());
}

DesktopLifecycle::QuitBegun DesktopLifecycle::begin_quit() {
  // Of two requests arriving together exactly one starts the quit.
  const bool first = !state_.quitting.exchange(true);
  // Before anything waits: the callers need not wait for the exit's steps.
  return {dispatcher_.begin_quit(), first};
}

Clock::time_point DesktopLifecycle::stop_deadline(Clock::time_point deadline) const {
  // With 8 s for the exit's steps, the stop has to end 2 s before the deadline, which leaves that
  // time for the revocation worker and a last wait for the stop.
  return deadline - dispatcher_.exit_steps() / 4;
}

DesktopLifecycle::FinishQuit DesktopLifecycle::start_finish_quit() {
  // The result is shared between the task and the waiting side, so a task that was left can still
  // write to it after the waiter has gone.
  FinishQuit finish{{}, std::make_shared<std::optional<std::expected<void, std::string>>>()};
  auto run = [this, result = finish.result]() -> boost::asio::awaitable<void> {
    *result = co_await desktop_login::finish_desktop_quit(login_, state_);
  };
  finish.task = async::spawn(runtime_, std::move(run), "finish quit");
  return finish;
}

boost::asio::awaitable<void> DesktopLifecycle::quit_task(FinishQuit finish, Clock::time_point until) {
  // Index 0 means that the stop ended in time, and the other index that the sleep ran out first.
  const auto raced = co_await async::first_of(finish.task.join(), async::sleep_for(until - Clock::now()));
  std::optional<std::expected<void, std::string>> finished;
  if (raced.index() == 0) {
    finished = *finish.result;
  } else {
    finish.task.abort();  // left: the exit gives it what remains of the budget
  }
  // Only a reported error keeps the desktop open. No result at all, as after a timeout, counts as
  // done, so a stuck stop cannot hold the exit back.
  if (finished && !*finished) {
    state_.quitting.store(false);  // agent operations are allowed again
    dispatcher_.end_quit();
    report_shutdown_error(finished->error());
    co_return;
  }
  // This must be set before the exit is requested: the request comes back through request_quit,
  // which would otherwise find a quit under way and hold it back for good.
  quit_complete_.store(true);
  shell_.run_on_main([this] { shell_.request_exit(0); });
}

bool DesktopLifecycle::request_quit() {
  if (quit_complete_.load()) return true;
  const QuitBegun quit = begin_quit();
  // A quit is already running and will request the exit itself. After a failed quit the flag is
  // clear again, so a later request gets past this line.
  if (!quit.first) return false;
  finish_ = start_finish_quit();
  (void)async::spawn(runtime_, quit_task(finish_, stop_deadline(quit.deadline)), "quit");
  return false;
}

void DesktopLifecycle::report_shutdown_error(const std::string& message) {
  state_.message.set(message);
  state_.add_log("[desktop] " + message);
  // The callers here run on the runtime's threads, while the window may be touched on the main
  // thread only.
  shell_.run_on_main([this] { shell_.show_window(); });
}

bool DesktopLifecycle::finish_native_exit() {
  if (quit_complete_.load()) return true;
  const auto until = stop_deadline(begin_quit().deadline);
  finish_ = start_finish_quit();
  if (!finish_.task.join_blocking(time_left(until))) {
    finish_.task.abort();
    return false;
  }
  const auto& finished = *finish_.result;
  // A stop that failed has still ended, so the answer is true. The exit can no longer be called
  // off, and the error goes to stderr.
  if (finished && !*finished) std::fprintf(stderr, "%s\n", finished->error().c_str());
  return true;
}

bool DesktopLifecycle::stop_revocation_worker(Clock::time_point deadline) {
  // Without a worker nothing is spawned, so there is no wait.
  if (!login_.revocation_worker_running()) return true;
  auto stopped =
      boost::asio::co_spawn(runtime_, login_.stop_pending_revocation_worker(), boost::asio::use_future);
  return stopped.wait_for(time_left(deadline)) == std::future_status::ready;
}

bool DesktopLifecycle::on_exit() {
  const auto deadline = begin_quit().deadline;
  (void)finish_native_exit();
  // `quit_complete_` can be true although the stop was left at its deadline. That is why `finish_`
  // is joined once more below, with the time that remains.
  connectivity_.stop();
  bool ended = stop_revocation_worker(deadline);
  // A stop left at its share of the budget may have ended since.
  if (!finish_.task.join_blocking(time_left(deadline))) ended = false;
  return ended;
}

void DesktopLifecycle::on_menu_item(std::string_view id) {
  if (id == kAppMenuQuitId || id == kQuitId) {
    shell_.request_exit(0);
  } else if (id == kOpenId) {
    shell_.show_window();
  } else if (id == kStopId) {
    // Unlike the quit, the tray's stop does not take the account operation
    // mutex. It is no command: the quit has no answer of its to wait for.
    auto stop = [](DesktopLifecycle* self) -> boost::asio::awaitable<void> {
      const auto stopped =
          co_await self->state_.stop_foreground(supervision::CommitPoint::outside_command_proof());
      if (!stopped) self->report_shutdown_error(stopped.error());
    };
    // The object comes in as a parameter because parameters are copied into the coroutine frame. A
    // capture would live in `stop`, which is gone once this function returns.
    boost::asio::co_spawn(runtime_, stop(this), boost::asio::detached);
  }
}

bool DesktopLifecycle::on_run_event(RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested:
      return request_quit();
    case RunEvent::Focused:
    case RunEvent::Ready:
    case RunEvent::Resumed:
      // A recheck wakes the subscribers without changing the published value.
      connectivity_.publish(platform::connectivity::kRecheck);
      break;
    case RunEvent::Reopen:
      shell_.show_window();
      break;
    case RunEvent::Exit:
      (void)on_exit();
      break;
    case RunEvent::MainCloseRequested:
      break;  // the shell hides the window instead
  }
  return true;
}

}  // namespace virelant::desktop_shell
