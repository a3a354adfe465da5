#include "apps/desktop/shell/lifecycle.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "apps/desktop/shell/tray_model.hpp"

namespace virelant::desktop_shell {

DesktopLifecycle::DesktopLifecycle(supervision::ServerProcessState& state,
                                   desktop_login::DesktopLoginState& login,
                                   platform::connectivity::ConnectivityMonitor& connectivity,
                                   boost::asio::any_io_executor runtime, ShellPort& shell)
    : state_(state), login_(login), connectivity_(connectivity), runtime_(std::move(runtime)), shell_(shell) {
  login_.start_pending_revocation_worker(runtime_, connectivity_.subscribe());
}

void DesktopLifecycle::stop_revocation_worker() {
  if (!login_.revocation_worker_running()) return;
  boost::asio::co_spawn(runtime_, login_.stop_pending_revocation_worker(), boost::asio::use_future).get();
}

bool DesktopLifecycle::request_quit() {
  if (quit_complete_.load()) return true;
  // Of two requests arriving together exactly one starts the quit.
  if (state_.quitting.exchange(true)) return false;
  // The coroutine's state lives in its parameters, not in a closure that
  // ends with this call.
  auto quit = [](DesktopLifecycle* self) -> boost::asio::awaitable<void> {
    const auto finished = co_await desktop_login::finish_desktop_quit(self->login_, self->state_);
    if (finished) {
      self->quit_complete_.store(true);
      self->shell_.run_on_main([self] { self->shell_.request_exit(0); });
      co_return;
    }
    self->state_.quitting.store(false);  // agent operations are allowed again
    self->report_shutdown_error(finished.error());
  };
  boost::asio::co_spawn(runtime_, quit(this), boost::asio::detached);
  return false;
}

void DesktopLifecycle::report_shutdown_error(const std::string& message) {
  state_.message.set(message);
  state_.add_log("[desktop] " + message);
  shell_.run_on_main([this] { shell_.show_window(); });
}

void DesktopLifecycle::finish_native_exit() {
  if (quit_complete_.load()) return;
  state_.quitting.store(true);
  auto finished = boost::asio::co_spawn(runtime_, desktop_login::finish_desktop_quit(login_, state_),
                                        boost::asio::use_future)
                      .get();
  if (!finished) std::fprintf(stderr, "%s\n", finished.error().c_str());
}

void DesktopLifecycle::on_menu_item(std::string_view id) {
  if (id == kAppMenuQuitId || id == kQuitId) {
    shell_.request_exit(0);
  } else if (id == kOpenId) {
    shell_.show_window();
  } else if (id == kStopId) {
    // Unlike the quit, the tray's stop does not take the account operation mutex.
    auto stop = [](DesktopLifecycle* self) -> boost::asio::awaitable<void> {
      const auto stopped = co_await self->state_.stop_foreground();
      if (!stopped) self->report_shutdown_error(stopped.error());
    };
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
      connectivity_.publish(platform::connectivity::kRecheck);
      break;
    case RunEvent::Reopen:
      shell_.show_window();
      break;
    case RunEvent::Exit:
      finish_native_exit();
      connectivity_.stop();
      stop_revocation_worker();
      break;
    case RunEvent::MainCloseRequested:
      break;  // the shell hides the window instead
  }
  return true;
}

}  // namespace virelant::desktop_shell
