#pragma once
// The desktop's whole account state and the operations on it: the sign-in
// ceremony, session restore and sign-out, the revalidation before an agent
// starts, the pending-revocation queue with its worker, and the quit's stop.
//
// Lock order: the account operation lock, then the ceremony, then the
// aborted list, then the signed-in account. A step may skip levels but never
// takes them the other way round, and the ceremony is never held across a
// request to the account service.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/desktop/account/account_client.hpp"
#include "apps/desktop/account/credential_store.hpp"
#include "apps/desktop/account/registration.hpp"
#include "apps/desktop/supervision/commit_point.hpp"
#include "apps/desktop/supervision/revalidation.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "shared/async/async_mutex.hpp"
#include "shared/async/async_notify.hpp"
#include "shared/async/task.hpp"
#include "shared/async/watch.hpp"
#include "shared/base/secret.hpp"

namespace virelant::desktop_login {

using supervision::RevalidationStatus;

inline constexpr std::string_view kActiveSessionItem = "active-session";
// The answer of every operation whose keychain read or write failed.
inline constexpr std::string_view kSecureStorage = "secure_storage";
inline constexpr std::string_view kPendingRevocationItem = "pending-revocation";
inline constexpr std::size_t kQueueLimit = 65'536;

// The lines of a queue text: a carriage return before a line feed is
// ignored, empty lines are skipped.
std::vector<std::string_view> queue_lines(std::string_view text);
// Every line not equal to `token`, joined with single line feeds.
base::ZeroizingString queue_without(std::string_view text, std::string_view token);

struct AuthenticatedAccount {
  AccountUser user;
  base::ZeroizingString token;
};

// Shared by the commands and the revocation worker.
class DesktopAccountState {
 public:
  explicit DesktopAccountState(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

  // Any item, read.
  std::expected<std::optional<base::ZeroizingString>, StoreFailure> read(std::string_view item) {
    return store_->get(item);
  }
  // The stored session changes only past a commit point.
  std::expected<void, StoreFailure> store_session(std::string_view token, const supervision::Committed&) {
    return store_->set(kActiveSessionItem, token);
  }
  std::expected<void, StoreFailure> remove_session(const supervision::Committed&) {
    return store_->remove(kActiveSessionItem);
  }
  RegistrationSecretItem registration_secret() { return RegistrationSecretItem(*store_); }

  // Held by every step that changes the stored account or the agent for
  // account reasons.
  async::AsyncMutex operation_lock;
  // Guards `account`.
  async::AsyncMutex account_mutex;
  std::optional<AuthenticatedAccount> account;
  // Wakes the revocation worker; one stored permit.
  async::AsyncNotify wake;
  // Guards `aborted`: issued sessions given up and not yet queued.
  async::AsyncMutex aborted_mutex;
  std::vector<base::ZeroizingString> aborted;
  // Set while the local end of a definitive revocation is under way.
  std::atomic<bool> revocation_in_progress{false};

  // The queue is the keychain item "pending-revocation", one token a line:
  // the undoing of sessions given up, written whether or not the quit has
  // begun (the quit itself writes it).
  std::expected<void, StoreFailure> enqueue_revocation(std::string_view token);
  // The queue replaced by `text`, or removed when it is empty.
  std::expected<void, StoreFailure> store_queue(const base::ZeroizingString& text);
  std::expected<void, StoreFailure> remove_queued_revocation(std::string_view token);
  boost::asio::awaitable<void> retain_aborted(std::string_view token);
  // Moves the aborted list into the queue, and removes the stored session
  // when it is one of them; true when tokens remain.
  boost::asio::awaitable<bool> flush_aborted();
  // Sets the signed-in account and clears the revocation flag.
  boost::asio::awaitable<void> publish_authenticated(AccountUser user, base::ZeroizingString token);

 private:
  std::shared_ptr<CredentialStore> store_;
};

enum class Phase { Idle, Starting, Waiting, Approved, Issued };

struct PendingDelivery {
  base::ZeroizingString token;
  AccountUser user;
  bool over_limit = false;

  PendingDelivery clone() const { return {token.clone(), user, over_limit}; }
};

// Guarded by DesktopLoginState::ceremony_lock.
struct Ceremony {
  Phase phase = Phase::Idle;
  std::optional<Attempt> attempt;           // Waiting and Approved
  std::optional<PendingDelivery> delivery;  // Issued
  std::uint64_t generation = 0;
  bool polling = false;
  bool exchanging = false;

  void set_idle() {
    phase = Phase::Idle;
    attempt.reset();
    delivery.reset();
  }
};

class DesktopLoginState {
 public:
  // The configured origin and the keychain.
  DesktopLoginState();
  DesktopLoginState(std::optional<AccountClient> client, std::shared_ptr<CredentialStore> store);
  ~DesktopLoginState();
  DesktopLoginState(const DesktopLoginState&) = delete;
  DesktopLoginState& operator=(const DesktopLoginState&) = delete;

  const std::optional<AccountClient>& client() const { return client_; }
  DesktopAccountState& account() { return *account_; }
  async::AsyncMutex& operation_lock() { return account_->operation_lock; }

  async::AsyncMutex ceremony_lock;
  Ceremony ceremony;
  // Set while the account has forced the agent down for being over its
  // Target limit.
  std::atomic<bool> over_limit{false};

  // Ends the ceremony (a step in flight gives up); an issued session goes
  // to the aborted list.
  boost::asio::awaitable<void> reset();

  // Test builds: the status the agent-start check answers instead of asking
  // the account service; none lets the check run.
  void set_revalidation_override(std::optional<RevalidationStatus> status);
  std::optional<RevalidationStatus> revalidation_override() const;

  // One worker at most; nothing without an account client.
  void start_pending_revocation_worker(boost::asio::any_io_executor runtime,
                                       async::WatchReceiver<std::uint8_t> connectivity);
  bool revocation_worker_running() const {
    std::lock_guard lock(mutex_);
    return worker_.has_value();
  }
  // Cancels the worker and waits until it has ended.
  boost::asio::awaitable<void> stop_pending_revocation_worker();

 private:
  std::optional<AccountClient> client_;
  std::shared_ptr<DesktopAccountState> account_;
  mutable std::mutex mutex_;
  std::optional<RevalidationStatus> override_;
  std::optional<async::TaskHandle> worker_;
  std::optional<async::TaskHandle> forwarder_;
};

// Sign-in ceremony commands.
struct StartAccepted {
  std::uint64_t expires_in_seconds = 600;
  std::uint64_t poll_interval_seconds = 3;
};
boost::asio::awaitable<std::expected<StartAccepted, std::string>> start_desktop_login(
    DesktopLoginState& login, std::string email);
boost::asio::awaitable<PollAnswer> poll_desktop_login(DesktopLoginState& login);
// Meets the quit at `commit` right before the session is stored (or, when
// it was stored by an earlier call, before the account is brought in).
// Refused there, it still gives up the session it was issued.
boost::asio::awaitable<std::expected<AccountUser, std::string>> complete_desktop_login(
    DesktopLoginState& login, supervision::ServerProcessState& state, supervision::CommitPoint commit);
boost::asio::awaitable<std::expected<void, std::string>> reset_desktop_login(DesktopLoginState& login);

// A session the desktop will not keep: queued, then revoked at once when the
// service answers. "secure_storage" when it could not be queued.
boost::asio::awaitable<std::expected<void, std::string>> abort_issued_session(DesktopLoginState& login,
                                                                              std::string_view token);

// Session restore and sign-out. The sign-out meets the quit at `commit`
// once it holds the account lock, before the agent is brought to rest. The
// restore meets it right before it stops the agent or removes the stored
// session, which it does only when the service has ended the session or
// the account is over its Target limit.
struct RestoreResult {
  std::string_view status;  // "signed-in", "signed-out", "unavailable", …
  std::optional<AccountUser> user;
};
boost::asio::awaitable<std::expected<RestoreResult, std::string>> restore_desktop_session(
    DesktopLoginState& login, supervision::ServerProcessState& state, supervision::CommitPoint commit);
boost::asio::awaitable<std::expected<void, std::string>> logout_desktop_session(
    DesktopLoginState& login, supervision::ServerProcessState& state, supervision::CommitPoint commit);
// True when `token` is one line of the queue text.
bool active_is_pending(std::optional<std::string_view> queue, std::string_view token);

// Revalidation. Each meets the quit at `commit` right before it stops the
// agent or removes the stored session; none when it was refused there and
// changed nothing.
boost::asio::awaitable<std::optional<RevalidationStatus>> revalidate_desktop_session(
    DesktopLoginState& login, supervision::ServerProcessState& state, const supervision::CommitPoint& commit);
// The caller holds the account operation lock.
boost::asio::awaitable<std::optional<RevalidationStatus>> revalidate_with_registration(
    DesktopLoginState& login, supervision::ServerProcessState& state, const supervision::CommitPoint& commit);
boost::asio::awaitable<std::optional<RevalidationStatus>> clear_definitively_revoked(
    DesktopLoginState& login, supervision::ServerProcessState& state, const supervision::CommitPoint& commit);

// The outcome of the check with the account operation lock still held; the
// caller keeps `guard` until its command has finished.
struct AccountCheck {
  RevalidationStatus status = RevalidationStatus::Unavailable;
  async::AsyncMutex::Guard guard;
};

// "Virelant is quitting." when quitting has begun, before or after taking
// the lock, or when the check was refused at `commit`; otherwise the
// status. It waits for the lock as long as it takes.
boost::asio::awaitable<std::expected<AccountCheck, std::string>> pre_agent_revalidate(
    DesktopLoginState& login, supervision::ServerProcessState& state, const supervision::CommitPoint& commit);

// The quit's stop of the desktop's own agent, under the account operation
// lock (waited for without limit); then sessions given up by a sign-in are
// queued for revocation (a failure is printed on standard error). The
// account stays signed in. Success, or "Could not stop owned Agent: " and
// the reason.
boost::asio::awaitable<std::expected<void, std::string>> finish_desktop_quit(
    DesktopLoginState& login, supervision::ServerProcessState& state);

namespace pending_revocation {

enum class PassResult { Idle, MoreQueued, Busy, Failure };

// One pass: the aborted list into the queue, then one queued token revoked.
boost::asio::awaitable<PassResult> attempt(const AccountClient& client, DesktopAccountState& account,
                                           std::uint64_t& cursor);

// The failure delay for back-off step `step_seconds`, with a jitter from
// the two random bytes `jitter`.
std::chrono::milliseconds failure_delay(std::uint64_t step_seconds, std::uint16_t jitter);

}  // namespace pending_revocation

}  // namespace virelant::desktop_login
