#include "apps/desktop/account/desktop_login_state.hpp"

namespace virelant::desktop_login {

void DesktopLoginState::set_revalidation_override(std::optional<RevalidationStatus> status) {
  std::lock_guard lock(mutex_);
  override_ = status;
}

std::optional<RevalidationStatus> DesktopLoginState::revalidation_override() const {
  std::lock_guard lock(mutex_);
  return override_;
}

boost::asio::awaitable<std::expected<AccountCheck, std::string>> pre_agent_revalidate(
    DesktopLoginState& login, supervision::ServerProcessState& state) {
  using Result = std::expected<AccountCheck, std::string>;
  if (state.quitting.load()) co_return Result(std::unexpect, supervision::kQuittingText);
  AccountCheck check;
  check.guard = co_await login.operation_lock().lock();
  // A quit may have begun while this waited.
  if (state.quitting.load()) co_return Result(std::unexpect, supervision::kQuittingText);
  // Without an account service client no answer is definitive.
  check.status = login.revalidation_override().value_or(RevalidationStatus::Unavailable);
  co_return Result(std::move(check));
}

boost::asio::awaitable<std::expected<void, std::string>> finish_desktop_quit(
    DesktopLoginState& login, supervision::ServerProcessState& state) {
  auto account = co_await login.operation_lock().lock();
  co_return co_await state.stop_foreground();
}

}  // namespace virelant::desktop_login
