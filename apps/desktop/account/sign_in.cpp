// The sign-in ceremony: the owner's address and a challenge go to the
// service, the owner approves elsewhere, the panel polls, and the approved
// transaction is exchanged (proving the verifier) for a session, which is
// stored, registered as this Target's and confirmed before it is published.
// Every step that released the ceremony checks its generation on return, so
// a reset always wins over a step in flight.
#include <unistd.h>

#include <algorithm>

#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/account/registration.hpp"
#include "apps/desktop/supervision/quiesce.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/sha256.hpp"
#include "shared/base/unicode.hpp"

namespace virelant::desktop_login {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kBusy = "busy";
// Also compared with the error from the exchange, where it marks a final refusal, so the text must
// match the client's word.
constexpr std::string_view kInvalid = "invalid";
constexpr std::string_view kLocalShutdown = "local_shutdown";

// The verifier is the secret half and goes into the attempt kept on this computer; the challenge
// derived from it is sent when the sign-in starts.
struct Verifier {
  base::ZeroizingString verifier;
  std::string challenge;
};

// 32 random bytes; the challenge is the digest of the bytes, not of the text.
std::optional<Verifier> new_verifier() {
  // A failed random source gives an empty result, and start_desktop_login then answers
  // "unavailable" without sending a request.
  base::SecretBytes bytes;
  if (::getentropy(bytes.data(), bytes.size()) != 0) return std::nullopt;
  auto digest = base::sha256(std::span<const std::uint8_t>(bytes.span()));
  Verifier v{base::ZeroizingString(base::secret_text(bytes)), base::base64url_encode(digest)};
  std::fill(digest.begin(), digest.end(), std::uint8_t{0});
  return v;
}

// Called only for outcomes that do not count as bound, so Registered, OverLimit and Unavailable
// never arrive here. Failed and LocalFailure share the default.
std::string_view registration_error(RegistrationOutcome outcome) {
  switch (outcome) {
    case RegistrationOutcome::Conflict:
      return "target_conflict";
    case RegistrationOutcome::LimitReached:
      return "target_limit_reached";
    case RegistrationOutcome::Unauthorized:
      return kInvalid;
    default:
      return "target_registration_required";
  }
}

template <class T>
std::expected<T, std::string> fail(std::string_view code) {
  return std::unexpected(std::string(code));
}

// The token is given up; the answer is `code`, or "secure_storage" when it
// could not even be queued.
awaitable<std::expected<AccountUser, std::string>> abandon(DesktopLoginState& login, std::string_view token,
                                                           std::string_view code) {
  // Callers must have released the ceremony lock, because this waits for a request to the service.
  const auto aborted = co_await abort_issued_session(login, token);
  if (!aborted) co_return fail<AccountUser>(kSecureStorage);
  co_return fail<AccountUser>(code);
}

}  // namespace

// The token is retained and flushed before the service is asked, so a failed or interrupted
// revocation still leaves it for the pending-revocation worker. If the flush left something
// behind, the answer is an error even when the revocation succeeded.
awaitable<std::expected<void, std::string>> abort_issued_session(DesktopLoginState& login,
                                                                 std::string_view token) {
  auto& account = login.account();
  co_await account.retain_aborted(token);
  const bool remaining = co_await account.flush_aborted();
  bool revoked = false;
  if (login.client()) revoked = co_await login.client()->revoke(token);
  if (remaining) co_return std::unexpected(std::string(kSecureStorage));
  // The result is ignored on purpose: an entry that stays queued is simply taken up by a later
  // worker pass.
  if (revoked) (void)account.remove_queued_revocation(token);
  co_return std::expected<void, std::string>();
}

// Claims the ceremony as Starting, asks the service without the ceremony lock, then moves to
// Waiting if no reset came between. The operation lock is held to the end, so a second start
// during the request is answered "busy".
awaitable<std::expected<StartAccepted, std::string>> start_desktop_login(DesktopLoginState& login,
                                                                         std::string email) {
  using Result = std::expected<StartAccepted, std::string>;
  if (login.account().revocation_in_progress.load()) co_return fail<StartAccepted>(kLocalShutdown);
  const std::string_view trimmed = base::trim_unicode_white_space(email);
  // Accepts 1 to 254 bytes after trimming, and no line breaks inside. `trimmed` is a view into
  // `email`, which lives in the coroutine frame and so is still valid at the request.
  if (trimmed.empty() || trimmed.size() >= 255 || trimmed.find_first_of("\r\n") != std::string_view::npos) {
    co_return fail<StartAccepted>("invalid_email");
  }
  if (!login.client()) co_return fail<StartAccepted>(kUnavailable);
  auto held = login.operation_lock().try_lock();
  if (!held.owns_lock()) co_return fail<StartAccepted>(kBusy);
  const bool remaining = co_await login.account().flush_aborted();
  if (remaining) co_return fail<StartAccepted>(kSecureStorage);

  std::uint64_t generation = 0;
  {
    auto ceremony = co_await login.ceremony_lock.lock();
    if (login.ceremony.phase != Phase::Idle) co_return fail<StartAccepted>(kBusy);
    // The new number identifies this attempt. Later steps compare it after every wait to learn
    // whether the ceremony is still theirs.
    generation = ++login.ceremony.generation;
    login.ceremony.phase = Phase::Starting;
  }

  AccountClient::StartResult started;
  // Preset so that a failure to create the verifier takes the same path as a failed request.
  started.error = kUnavailable;
  if (auto verifier = new_verifier()) {
    // Taken before the request, so the ten minutes include the time the service needs to answer.
    const auto deadline = Clock::now() + std::chrono::seconds(600);
    started =
        co_await login.client()->start(trimmed, verifier->challenge, std::move(verifier->verifier), deadline);
  }

  auto ceremony = co_await login.ceremony_lock.lock();
  // Another step has taken the ceremony over, so its state is left untouched and the late attempt
  // is dropped.
  if (login.ceremony.generation != generation || login.ceremony.phase != Phase::Starting) {
    co_return fail<StartAccepted>(kUnavailable);
  }
  if (!started.attempt) {
    login.ceremony.set_idle();
    co_return fail<StartAccepted>(started.error);
  }
  login.ceremony.phase = Phase::Waiting;
  login.ceremony.attempt = std::move(started.attempt);
  co_return Result(StartAccepted{});
}

// Does not take the operation lock, so it can run beside other account work; the ceremony lock,
// the polling flag and the generation keep it consistent.
awaitable<PollAnswer> poll_desktop_login(DesktopLoginState& login) {
  if (!login.client()) co_return PollAnswer::Unavailable;
  std::uint64_t generation = 0;
  std::optional<Attempt> copy;
  {
    auto ceremony = co_await login.ceremony_lock.lock();
    auto& c = login.ceremony;
    switch (c.phase) {
      // Issued answers Approved as well, so the panel goes on to complete_desktop_login, which can
      // resume from a session already stored.
      case Phase::Approved:
      case Phase::Issued:
        co_return PollAnswer::Approved;
      case Phase::Idle:
      case Phase::Starting:
        co_return PollAnswer::Invalid;
      case Phase::Waiting:
        break;
    }
    if (Clock::now() >= c.attempt->deadline) {
      c.set_idle();
      co_return PollAnswer::Expired;
    }
    // One request at a time: an overlapping poll gets Pending without reaching the service.
    if (c.polling) co_return PollAnswer::Pending;
    generation = c.generation;
    c.polling = true;
    copy = c.attempt->clone();
  }
  const PollAnswer answer = co_await login.client()->poll(*copy);

  auto ceremony = co_await login.ceremony_lock.lock();
  auto& c = login.ceremony;
  // `polling` is not cleared here, because it now belongs to a newer ceremony.
  if (c.generation != generation) co_return PollAnswer::Invalid;
  c.polling = false;
  // Checked again because the deadline can pass during the request; an approval arriving after it
  // is reported as Expired.
  if (c.phase == Phase::Waiting && Clock::now() >= c.attempt->deadline) {
    c.set_idle();
    co_return PollAnswer::Expired;
  }
  if (answer == PollAnswer::Approved && c.phase == Phase::Waiting) {
    c.phase = Phase::Approved;
  } else if (answer == PollAnswer::Expired || answer == PollAnswer::Invalid) {
    // A final answer ends the ceremony. Pending and Unavailable leave it Waiting, so the next poll
    // asks again.
    c.set_idle();
  }
  co_return answer;
}

// From Approved it exchanges the attempt, registers the computer and stores the session; from
// Issued it resumes with the session an earlier call stored. Both paths then confirm the session
// and publish it. `exchanging` keeps a second call out and must be cleared on each return where
// the generation is still this call's.
awaitable<std::expected<AccountUser, std::string>> complete_desktop_login(
    DesktopLoginState& login, supervision::ServerProcessState& state, supervision::CommitPoint commit) {
  using Result = std::expected<AccountUser, std::string>;
  auto& account = login.account();
  if (account.revocation_in_progress.load()) co_return fail<AccountUser>(kLocalShutdown);
  auto held = login.operation_lock().try_lock();
  if (!held.owns_lock()) co_return fail<AccountUser>(kBusy);
  if (auto active = state.ensure_desktop_active(); !active) co_return std::unexpected(active.error());
  if (!login.client()) co_return fail<AccountUser>(kUnavailable);
  const AccountClient& client = *login.client();
  if (co_await account.flush_aborted()) co_return fail<AccountUser>(kSecureStorage);

  std::optional<supervision::Committed> committed;
  std::uint64_t generation = 0;
  std::optional<Attempt> attempt;
  std::optional<PendingDelivery> delivery;
  {
    auto ceremony = co_await login.ceremony_lock.lock();
    auto& c = login.ceremony;
    if (c.exchanging) co_return fail<AccountUser>(kBusy);
    if (c.phase == Phase::Approved) {
      if (Clock::now() >= c.attempt->deadline) {
        c.set_idle();
        co_return fail<AccountUser>(kInvalid);
      }
      attempt = c.attempt->clone();
    } else if (c.phase == Phase::Issued) {
      // No deadline check here: the attempt's time limit no longer matters once a session exists.
      delivery = c.delivery->clone();
    } else {
      co_return fail<AccountUser>(kInvalid);
    }
    generation = c.generation;
    c.exchanging = true;
  }

  if (attempt) {
    auto exchanged = co_await client.exchange(*attempt);
    {
      auto ceremony = co_await login.ceremony_lock.lock();
      auto& c = login.ceremony;
      // A reset won. The flags now belong to another ceremony and are not touched, but a session
      // that was issued all the same has to be revoked.
      if (c.generation != generation) {
        ceremony.release();
        if (exchanged.session) co_return co_await abandon(login, exchanged.session->token.view(), kInvalid);
        co_return fail<AccountUser>(kInvalid);
      }
      if (!exchanged.session) {
        c.exchanging = false;
        if (exchanged.error == kInvalid) {
          c.set_idle();
          co_return fail<AccountUser>(kInvalid);
        }
        co_return fail<AccountUser>(kUnavailable);  // still Approved: the command can be repeated
      }
    }
    Session session = std::move(*exchanged.session);
    const RegistrationOutcome outcome = co_await ensure_registered(
        client, session.token.view(), account.registration_secret(), session.user.id);
    auto ceremony = co_await login.ceremony_lock.lock();
    auto& c = login.ceremony;
    if (c.generation != generation) {
      ceremony.release();
      co_return co_await abandon(login, session.token.view(), kInvalid);
    }
    // An unavailable service counts only for a computer already bound to this account.
    const bool bound = outcome == RegistrationOutcome::Registered ||
                       outcome == RegistrationOutcome::OverLimit ||
                       outcome == RegistrationOutcome::Unavailable;
    if (!bound) {
      c.set_idle();
      c.exchanging = false;
      ceremony.release();
      co_return co_await abandon(login, session.token.view(), registration_error(outcome));
    }
    // The quit came during the exchange or the registration: the session
    // is not kept, and is revoked like any other abandoned one (undoing
    // this call's own exchange).
    committed = commit.pass();
    if (!committed) {
      c.set_idle();
      c.exchanging = false;
      ceremony.release();
      co_return co_await abandon(login, session.token.view(), supervision::kQuittingText);
    }
    if (!account.store_session(session.token.view(), *committed)) {
      c.set_idle();
      c.exchanging = false;
      ceremony.release();
      co_return co_await abandon(login, session.token.view(), kSecureStorage);
    }
    // set_idle comes first because Issued and the delivery would otherwise be wiped again. The
    // checks further down still compare with `generation`, so set_idle must not change that
    // number.
    c.set_idle();
    c.phase = Phase::Issued;
    // The over-limit mark is kept with the delivery so that a repeated call, which skips the
    // registration, still stops the agent.
    c.delivery =
        PendingDelivery{session.token.clone(), session.user, outcome == RegistrationOutcome::OverLimit};
    delivery = c.delivery->clone();
  } else {
    // A resumed call needs its own commit point, as it may stop the agent and publish the account.
    committed = commit.pass();
    if (!committed) {
      // Stored by an earlier call: it stays for the next call or a restore.
      auto ceremony = co_await login.ceremony_lock.lock();
      if (login.ceremony.generation == generation) login.ceremony.exchanging = false;
      co_return supervision::CommitPoint::refusal();
    }
  }

  // The agent is stopped before the account is published. If that fails, the ceremony stays Issued
  // and the command can be repeated.
  if (delivery->over_limit) {
    login.over_limit.store(true);
    const auto quiesced = co_await supervision::quiesce_for_account_logout(state, *committed);
    if (!quiesced) {
      auto ceremony = co_await login.ceremony_lock.lock();
      if (login.ceremony.generation == generation) login.ceremony.exchanging = false;
      co_return fail<AccountUser>(kLocalShutdown);
    }
  }

  const MeAnswer me = co_await client.me(delivery->token.view());
  {
    auto ceremony = co_await login.ceremony_lock.lock();
    auto& c = login.ceremony;
    if (c.generation != generation) {
      ceremony.release();
      co_return co_await abandon(login, delivery->token.view(), kInvalid);
    }
    c.exchanging = false;
    // The session is stored and the ceremony still Issued, so a later call repeats only the
    // confirmation.
    if (me.outcome == MeOutcome::Unavailable) co_return fail<AccountUser>(kUnavailable);
    // The order of the two tests matters: me.user is read only once the outcome is known to be
    // User.
    if (me.outcome == MeOutcome::Unauthorized || me.user->id != delivery->user.id) {
      c.set_idle();
      ceremony.release();
      co_return co_await abandon(login, delivery->token.view(), kInvalid);
    }
    // Published under the ceremony lock, so the generation checked above cannot change before the
    // account is visible.
    co_await account.publish_authenticated(delivery->user, delivery->token.clone());
    c.set_idle();
  }
  // The account is signed in and published at this point although the answer is an error;
  // returning here keeps logout_in_progress as it is, so agent starts are not opened.
  if (delivery->over_limit) co_return fail<AccountUser>("target_over_limit");
  state.logout_in_progress.store(false);
  co_return Result(delivery->user);
}

awaitable<std::expected<void, std::string>> reset_desktop_login(DesktopLoginState& login) {
  // The reset runs before waiting for the operation lock, so a start or completion in flight finds
  // its generation outdated and gives up. Once the lock is free, tokens abandoned on the way are
  // flushed, and any that remain are reported as a storage error.
  co_await login.reset();
  auto held = co_await login.operation_lock().lock();
  const bool remaining = co_await login.account().flush_aborted();
  if (remaining) co_return std::unexpected(std::string(kSecureStorage));
  co_return std::expected<void, std::string>();
}

}  // namespace virelant::desktop_login
