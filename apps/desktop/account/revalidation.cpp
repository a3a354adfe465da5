// The check before every agent start (and the panel's periodic one): the
// stored session must still be valid for the same account and this
// computer registered to it. Only a 401, another account's id or an
// unauthorized registration clears the session locally; network trouble
// never does.
#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/account/registration.hpp"
#include "apps/desktop/supervision/quiesce.hpp"

namespace virelant::desktop_login {
namespace {

using boost::asio::awaitable;

// The account mutex is held only long enough to fill one of these, so requests to the service work
// on a private copy of the token and never run under that lock.
struct Copied {
  base::ZeroizingString token;
  base::Uuid user_id;
};

// An empty result means nobody is signed in. The guard ends with this coroutine, so the account
// may already have changed by the time the caller uses the copy.
awaitable<std::optional<Copied>> copy_account(DesktopAccountState& account) {
  auto guard = co_await account.account_mutex.lock();
  if (!account.account) co_return std::nullopt;
  co_return Copied{account.account->token.clone(), account.account->user.id};
}

using Status = std::optional<RevalidationStatus>;

// Confirms the token and its owner, reads the account again, then settles the registration. An
// empty result means a commit point refused, which callers must treat as a quit and not as a
// status.
awaitable<Status> revalidate_inner(DesktopLoginState& login, supervision::ServerProcessState& state,
                                   const supervision::CommitPoint& commit) {
  auto& account = login.account();
  // A clearing that passed its commit point but could not stop the agent or remove the stored
  // session leaves this flag set. It is taken up again here without asking the service.
  if (account.revocation_in_progress.load())
    co_return co_await clear_definitively_revoked(login, state, commit);
  auto copied = co_await copy_account(account);
  if (!copied) co_return RevalidationStatus::SignedOut;

  bool valid = false;
  if (login.client()) {
    const MeAnswer me = co_await login.client()->me(copied->token.view());
    if (me.outcome == MeOutcome::Unauthorized ||
        (me.outcome == MeOutcome::User && me.user->id != copied->user_id)) {
      co_return co_await clear_definitively_revoked(login, state, commit);
    }
    valid = me.outcome == MeOutcome::User;
  }
  copied.reset();

  // The account can change while the request is out, so the registration below uses a fresh read
  // of token and user id, not the first copy.
  auto again = co_await copy_account(account);
  if (!again) co_return RevalidationStatus::SignedOut;
  // With no client or no usable answer the local binding decides: bound to this account gives
  // Unavailable, unbound gives RegistrationRequired. Past this branch `valid` is true, which also
  // means the client dereferenced below exists.
  if (!valid) {
    co_return existing_binding_for_account(account.registration_secret(), again->user_id)
        ? RevalidationStatus::Unavailable
        : RevalidationStatus::RegistrationRequired;
  }
  const RegistrationOutcome outcome = co_await ensure_registered(
      *login.client(), again->token.view(), account.registration_secret(), again->user_id);
  switch (outcome) {
    case RegistrationOutcome::Registered:
      co_return RevalidationStatus::Valid;
    case RegistrationOutcome::Unavailable:
      co_return RevalidationStatus::Unavailable;
    case RegistrationOutcome::Conflict:
      co_return RevalidationStatus::TargetConflict;
    case RegistrationOutcome::LimitReached:
      co_return RevalidationStatus::TargetLimitReached;
    // The session is kept and only the agent is stopped. Passing the commit point first means a
    // refused call leaves over_limit as it was.
    case RegistrationOutcome::OverLimit: {
      const auto committed = commit.pass();
      if (!committed) co_return std::nullopt;
      login.over_limit.store(true);
      const auto quiesced = co_await supervision::quiesce_for_account_logout(state, *committed);
      co_return quiesced ? RevalidationStatus::TargetOverLimit : RevalidationStatus::LocalShutdownError;
    }
    case RegistrationOutcome::Unauthorized:
      co_return co_await clear_definitively_revoked(login, state, commit);
    case RegistrationOutcome::Failed:
    case RegistrationOutcome::LocalFailure:
      break;
  }
  co_return RevalidationStatus::RegistrationRequired;
}

}  // namespace

awaitable<Status> revalidate_with_registration(DesktopLoginState& login,
                                               supervision::ServerProcessState& state,
                                               const supervision::CommitPoint& commit) {
  // The exchange below runs only for Valid, so an over-limit mark survives an Unavailable or
  // conflicting answer, and logout_in_progress is lifted only if that mark was set.
  const Status status = co_await revalidate_inner(login, state, commit);
  // A valid answer after an over-limit one opens agent starts again.
  if (status == RevalidationStatus::Valid && login.over_limit.exchange(false)) {
    state.logout_in_progress.store(false);
  }
  co_return status;
}

// The order matters: the flag goes up before the agent is stopped, and the stored session goes
// before the one in memory. Both LocalShutdownError returns leave the flag set, so the next
// revalidation resumes here and a new sign-in is turned away. An empty result means nothing was
// changed.
awaitable<Status> clear_definitively_revoked(DesktopLoginState& login, supervision::ServerProcessState& state,
                                             const supervision::CommitPoint& commit) {
  auto& account = login.account();
  const auto committed = commit.pass();
  if (!committed) co_return std::nullopt;
  account.revocation_in_progress.store(true);
  const auto quiesced = co_await supervision::quiesce_for_account_logout(state, *committed);
  if (!quiesced) co_return RevalidationStatus::LocalShutdownError;
  if (!account.remove_session(*committed)) co_return RevalidationStatus::LocalShutdownError;
  {
    auto guard = co_await account.account_mutex.lock();
    account.account.reset();
  }
  co_await login.reset();
  login.over_limit.store(false);
  account.revocation_in_progress.store(false);
  co_return RevalidationStatus::SignedOut;
}

awaitable<Status> revalidate_desktop_session(DesktopLoginState& login, supervision::ServerProcessState& state,
                                             const supervision::CommitPoint& commit) {
  // This entry does not queue behind a sign-in or sign-out in progress; it answers Busy, as it
  // also does during a quit.
  auto held = login.operation_lock().try_lock();
  if (!held.owns_lock()) co_return RevalidationStatus::Busy;
  if (state.quitting.load()) co_return RevalidationStatus::Busy;
  co_return co_await revalidate_with_registration(login, state, commit);
}

// Unlike revalidate_desktop_session this waits for the operation lock. The guard travels out
// inside AccountCheck, so the account stays locked for as long as the caller keeps the result; on
// the error returns `check` is destroyed and the lock goes with it.
awaitable<std::expected<AccountCheck, std::string>> pre_agent_revalidate(
    DesktopLoginState& login, supervision::ServerProcessState& state,
    const supervision::CommitPoint& commit) {
  using Result = std::expected<AccountCheck, std::string>;
  if (state.quitting.load()) co_return Result(std::unexpect, supervision::kQuittingText);
  AccountCheck check;
  check.guard = co_await login.operation_lock().lock();
  // A quit may have begun while this waited.
  if (state.quitting.load()) co_return Result(std::unexpect, supervision::kQuittingText);
  // Test builds may answer for the account service: no request, nothing changed.
  if (const auto forced = login.revalidation_override()) {
    check.status = *forced;
  } else {
    const Status status = co_await revalidate_with_registration(login, state, commit);
    if (!status) co_return Result(std::unexpect, supervision::kQuittingText);
    check.status = *status;
  }
  co_return Result(std::move(check));
}

}  // namespace virelant::desktop_login
