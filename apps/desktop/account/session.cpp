// Session restore (the control panel's first question) and sign-out.
#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/account/registration.hpp"
#include "apps/desktop/supervision/quiesce.hpp"

namespace virelant::desktop_login {
namespace {

using boost::asio::awaitable;

using Restored = std::expected<RestoreResult, std::string>;

Restored answer(std::string_view status, std::optional<AccountUser> user = {}) {
  return RestoreResult{status, std::move(user)};
}

// An empty word means the sign-in stands without reservation. Unavailable belongs there because
// ensure_registered reports it only for a computer already bound to the account. The restore
// handles Unauthorized before calling this, so it does not reach the default.
std::string_view registration_word(RegistrationOutcome outcome) {
  switch (outcome) {
    case RegistrationOutcome::Registered:
    case RegistrationOutcome::Unavailable:
      return {};
    case RegistrationOutcome::Conflict:
      return "target-conflict";
    case RegistrationOutcome::LimitReached:
      return "target-limit-reached";
    case RegistrationOutcome::OverLimit:
      return "target-over-limit";
    default:
      return "registration-required";
  }
}

// The restore's answer once the service ended the session: none from the
// clearing means it was refused at its point and changed nothing.
Restored cleared_answer(std::optional<RevalidationStatus> cleared) {
  if (!cleared) return supervision::CommitPoint::refusal();
  return answer(*cleared == RevalidationStatus::SignedOut ? "signed-out" : "local-shutdown-error");
}

}  // namespace

// Reads the stored token, confirms it with the service and the registration, then publishes it
// unless the ceremony was reset meanwhile. The operation lock is held throughout; the ceremony
// lock is taken only for short checks and for publishing, never across a request to the service.
awaitable<std::expected<RestoreResult, std::string>> restore_desktop_session(
    DesktopLoginState& login, supervision::ServerProcessState& state, supervision::CommitPoint commit) {
  auto held = co_await login.operation_lock().lock();
  if (auto active = state.ensure_desktop_active(); !active) co_return std::unexpected(active.error());
  auto& account = login.account();
  if (co_await account.flush_aborted()) co_return std::unexpected(std::string(kSecureStorage));
  if (!login.client()) co_return answer("unavailable");
  const AccountClient& client = *login.client();

  auto queue = account.read(kPendingRevocationItem);
  if (!queue) co_return std::unexpected(std::string(kSecureStorage));
  auto active = account.read(kActiveSessionItem);
  if (!active) co_return std::unexpected(std::string(kSecureStorage));
  // Leftover revocations need not wait for the worker's next regular pass. While this call holds
  // the operation lock the worker only gets Busy and tries again a second later.
  if (*queue) account.wake.notify_one();
  if (!*active) co_return answer("signed-out");
  const base::ZeroizingString token = std::move(**active);
  const std::optional<std::string_view> queued =
      *queue ? std::optional<std::string_view>((*queue)->view()) : std::nullopt;
  // A token already queued for revocation, or one that is not in canonical form, is not restored.
  // Removing it changes stored state, so the commit point has to be passed first.
  if (active_is_pending(queued, token.view()) || !canonical_secret(token.view())) {
    const auto committed = commit.pass();
    if (!committed) co_return supervision::CommitPoint::refusal();
    if (!account.remove_session(*committed)) co_return std::unexpected(std::string(kSecureStorage));
    co_return answer("signed-out");
  }

  // The stored token may belong to a sign-in that is issued but not yet confirmed. Its generation
  // is remembered so that a reset during the requests below can be noticed; for other tokens this
  // stays empty.
  std::optional<std::uint64_t> issued_generation;
  {
    auto ceremony = co_await login.ceremony_lock.lock();
    if (login.ceremony.phase == Phase::Issued && login.ceremony.delivery->token.view() == token.view()) {
      issued_generation = login.ceremony.generation;
    }
  }

  const MeAnswer me = co_await client.me(token.view());
  std::string_view word;
  if (me.outcome == MeOutcome::Unauthorized) {
    co_return cleared_answer(co_await clear_definitively_revoked(login, state, commit));
  }
  if (me.outcome == MeOutcome::User) {
    const RegistrationOutcome outcome =
        co_await ensure_registered(client, token.view(), account.registration_secret(), me.user->id);
    if (outcome == RegistrationOutcome::Unauthorized) {
      co_return cleared_answer(co_await clear_definitively_revoked(login, state, commit));
    }
    word = registration_word(outcome);
  }

  std::optional<supervision::Committed> committed;
  {
    auto ceremony = co_await login.ceremony_lock.lock();
    // Two signs of abandonment: the ceremony moved on from the remembered generation, or the token
    // is on the aborted list. The ceremony lock stays held from this check to the publication, so
    // the generation cannot move in between.
    bool abandoned = issued_generation && login.ceremony.generation != *issued_generation;
    {
      auto list = co_await account.aborted_mutex.lock();
      abandoned = abandoned || std::any_of(account.aborted.begin(), account.aborted.end(),
                                           [&](const auto& t) { return t.view() == token.view(); });
    }
    if (abandoned) {
      // Released first because abort_issued_session sends a request, and polling or a reset should
      // not wait for it.
      ceremony.release();
      const auto aborted = co_await abort_issued_session(login, token.view());
      if (!aborted) co_return std::unexpected(std::string(kSecureStorage));
      co_return answer("signed-out");
    }
    if (me.outcome == MeOutcome::Unavailable) co_return answer("unavailable");
    // Over its limit, the account is brought in only together with the
    // agent's stop.
    if (word == "target-over-limit") {
      committed = commit.pass();
      if (!committed) co_return supervision::CommitPoint::refusal();
    }
    co_await account.publish_authenticated(*me.user, token.clone());
    // The restore has just finished what complete_desktop_login would have done for this token, so
    // the issued ceremony is closed and its session is not delivered a second time.
    if (login.ceremony.phase == Phase::Issued && login.ceremony.delivery->token.view() == token.view()) {
      login.ceremony.set_idle();
      login.ceremony.exchanging = false;
    }
  }

  std::string_view status = "signed-in";
  // `committed` is set only for an account over its limit. The agent is stopped after the ceremony
  // lock is released, and a failed stop replaces the over-limit word in the answer.
  if (committed) {
    login.over_limit.store(true);
    const auto quiesced = co_await supervision::quiesce_for_account_logout(state, *committed);
    status = quiesced ? word : std::string_view("local-shutdown-error");
  } else if (!word.empty()) {
    // The user is published and returned, but over_limit and logout_in_progress keep their values;
    // only an empty word clears them.
    status = word;
  } else {
    login.over_limit.store(false);
    state.logout_in_progress.store(false);
  }
  co_return answer(status, me.user);
}

// Stops the agent, revokes or queues the token, then removes the stored session and finally the
// one in memory. A failure on the way returns early with the account still in memory, so the
// sign-out can be repeated.
awaitable<std::expected<void, std::string>> logout_desktop_session(DesktopLoginState& login,
                                                                   supervision::ServerProcessState& state,
                                                                   supervision::CommitPoint commit) {
  using Result = std::expected<void, std::string>;
  auto held = co_await login.operation_lock().lock();
  // The point comes before the agent is brought to rest and the service is
  // asked: past it, the answer is what happened, never the quit.
  const auto committed = commit.pass();
  if (!committed) co_return supervision::CommitPoint::refusal();
  auto& account = login.account();
  base::ZeroizingString token;
  {
    auto signed_in = co_await account.account_mutex.lock();
    if (!account.account) co_return std::unexpected(std::string("invalid"));
    token = account.account->token.clone();
  }
  const auto quiesced = co_await supervision::quiesce_for_account_logout(state, *committed);
  if (!quiesced) co_return std::unexpected(std::string("local_shutdown"));
  bool revoked = false;
  if (login.client()) revoked = co_await login.client()->revoke(token.view());
  // The queue is the fallback when the service is absent or did not confirm. If queueing fails
  // too, the stored session is left in place, since removing it would lose the last stored copy of
  // a token that may still be valid.
  if (!revoked && !account.enqueue_revocation(token.view()))
    co_return std::unexpected(std::string(kSecureStorage));
  if (!account.remove_session(*committed)) co_return std::unexpected(std::string(kSecureStorage));
  {
    auto signed_in = co_await account.account_mutex.lock();
    account.account.reset();
  }
  co_await login.reset();
  login.over_limit.store(false);
  co_return Result();
}

}  // namespace virelant::desktop_login
