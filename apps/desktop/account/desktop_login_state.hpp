#pragma once
// The desktop's account state, as far as the agent starts need it: the
// account operation mutex, which every step that changes or depends on the
// account and the agent together holds (an agent start, the quit), and the
// check before an agent starts.
//
// Until the account service client lands, the check answers "unavailable"
// (a start goes on) unless test builds set another answer with
// test_revalidation; that override stays once the real check exists.
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/supervision/revalidation.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "shared/async/async_mutex.hpp"

namespace virelant::desktop_login {

using supervision::RevalidationStatus;

class DesktopLoginState {
 public:
  async::AsyncMutex& operation_lock() { return operation_lock_; }

  // The answer the check gives instead of asking the account service; none
  // lets the check run.
  void set_revalidation_override(std::optional<RevalidationStatus> status);
  std::optional<RevalidationStatus> revalidation_override() const;

 private:
  async::AsyncMutex operation_lock_;
  mutable std::mutex mutex_;
  std::optional<RevalidationStatus> override_;
};

// The outcome of the check with the account operation mutex still held; the
// caller keeps `guard` until its command has finished.
struct AccountCheck {
  RevalidationStatus status = RevalidationStatus::Unavailable;
  async::AsyncMutex::Guard guard;
};

// "Virelant is quitting." when quitting has begun, before or after taking
// the mutex; otherwise the status. It waits for the mutex as long as it takes.
boost::asio::awaitable<std::expected<AccountCheck, std::string>> pre_agent_revalidate(
    DesktopLoginState& login, supervision::ServerProcessState& state);

// The quit's stop of the desktop's own agent, under the account operation
// mutex (waited for without limit), so that no account step or agent start
// interleaves with it. The account itself is left signed in. Success, or
// "Could not stop owned Agent: " and the reason.
boost::asio::awaitable<std::expected<void, std::string>> finish_desktop_quit(
    DesktopLoginState& login, supervision::ServerProcessState& state);

}  // namespace virelant::desktop_login
