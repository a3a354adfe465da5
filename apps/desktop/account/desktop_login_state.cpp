/*
 * Keeps track of session tokens that must be revoked, first in memory and then as lines of one
 * item in the credential store. Resetting a sign-in hands an issued token to the in-memory list;
 * flushing moves that list into the stored queue and clears matching traces of the token from the
 * store and from the signed-in account. Quitting flushes once more after the server has stopped.
 * Where both are needed, `aborted_mutex` is taken before `account_mutex`, and other code must keep
 * that order to avoid a deadlock.
 */
#include "apps/desktop/account/desktop_login_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/this_coro.hpp>

namespace virelant::desktop_login {
// The lines of a queue text: a carriage return before a line feed is
// ignored, empty lines are skipped.
std::vector<std::string_view> queue_lines(std::string_view text) {
  // The views point into `text`, so the caller must keep its characters alive while using them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    // A last line without a line feed ends here; going on would wrap npos + 1 to 0, remove nothing
    // and loop forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Drops every line equal to the token and normalises the rest: "a\r\nb\n\nb" without "b" becomes
// "a".
base::ZeroizingString queue_without(std::string_view text, std::string_view token) {
  std::string kept;
  // The result is never longer than the input, so this one reservation prevents a reallocation
  // that would leave tokens behind in freed memory.
  kept.reserve(text.size());
  for (const auto line : queue_lines(text)) {
    if (line == token) continue;
    if (!kept.empty()) kept.push_back('\n');
    kept.append(line);
  }
  return base::ZeroizingString(std::move(kept));
}

// Stored back, or deleted when nothing is left.
std::expected<void, StoreFailure> DesktopAccountState::store_queue(const base::ZeroizingString& text) {
  if (text.empty()) return store_->remove(kPendingRevocationItem);
  return store_->set(kPendingRevocationItem, text.view());
}

// Compares whole lines, so a token that is merely part of a longer one does not count.
bool active_is_pending(std::optional<std::string_view> queue, std::string_view token) {
  if (!queue) return false;
  const auto lines = queue_lines(*queue);
  return std::find(lines.begin(), lines.end(), token) != lines.end();
}

std::expected<void, StoreFailure> DesktopAccountState::enqueue_revocation(std::string_view token) {
  auto stored = store_->get(kPendingRevocationItem);
  if (!stored) return std::unexpected(stored.error());
  const std::string_view text = *stored ? (*stored)->view() : std::string_view();
  // An oversized queue is refused before it is parsed or rewritten, so its content stays as it
  // was.
  if (text.size() > kQueueLimit) return std::unexpected(StoreFailure{});
  if (active_is_pending(text, token)) {
    // The token is already queued, so the same text is written back; the queue does not grow, yet
    // a store that cannot be written is still reported.
    if (auto again = store_->set(kPendingRevocationItem, text); !again) return again;
    wake.notify_one();
    return {};
  }
  // The 1 is for the line feed and is counted even for an empty queue, so the longest token
  // accepted is one byte below the limit.
  if (text.size() + token.size() + 1 > kQueueLimit) return std::unexpected(StoreFailure{});
  std::string joined;
  joined.reserve(text.size() + token.size() + 1);
  joined.append(text);
  if (!joined.empty()) joined.push_back('\n');
  joined.append(token);
  const base::ZeroizingString next(std::move(joined));
  if (auto set = store_->set(kPendingRevocationItem, next.view()); !set) return set;
  wake.notify_one();
  return {};
}

std::expected<void, StoreFailure> DesktopAccountState::remove_queued_revocation(std::string_view token) {
  auto stored = store_->get(kPendingRevocationItem);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  if ((*stored)->size() > kQueueLimit) return std::unexpected(StoreFailure{});
  return store_queue(queue_without((*stored)->view(), token));
}

// The coroutine may suspend on the lock while it holds only a view, so the caller must keep the
// token alive until it finishes.
boost::asio::awaitable<void> DesktopAccountState::retain_aborted(std::string_view token) {
  auto guard = co_await aborted_mutex.lock();
  const bool present =
      std::any_of(aborted.begin(), aborted.end(), [&](const auto& held) { return held.view() == token; });
  if (!present) aborted.emplace_back(token);
  wake.notify_one();
}

// Returns true when tokens are left over. A token leaves the list only after all steps for it
// succeeded; after a failure it stays for the next call, and repeating the steps is harmless
// because queueing recognises a token already there.
boost::asio::awaitable<bool> DesktopAccountState::flush_aborted() {
  auto list = co_await aborted_mutex.lock();
  while (!aborted.empty()) {
    // Views the list's last element, which stays in place until pop_back because the list's mutex
    // is held throughout.
    const std::string_view token = aborted.back().view();
    if (!enqueue_revocation(token)) break;
    auto active = store_->get(kActiveSessionItem);
    if (!active) break;
    // Deletes the stored session only if it is this very token, so a newer sign-in's session
    // survives.
    if (*active && (*active)->view() == token && !store_->remove(kActiveSessionItem)) break;
    {
      auto signed_in = co_await account_mutex.lock();
      if (account && account->token.view() == token) account.reset();
    }
    aborted.pop_back();
  }
  co_return !aborted.empty();
}

boost::asio::awaitable<void> DesktopAccountState::publish_authenticated(AccountUser user,
                                                                        base::ZeroizingString token) {
  auto guard = co_await account_mutex.lock();
  account = AuthenticatedAccount{std::move(user), std::move(token)};
  revocation_in_progress.store(false);
}

DesktopLoginState::DesktopLoginState()
    : DesktopLoginState(AccountClient::create(configured_account_origin()), make_keychain_store()) {}

DesktopLoginState::DesktopLoginState(std::optional<AccountClient> client,
                                     std::shared_ptr<CredentialStore> store)
    : client_(std::move(client)), account_(std::make_shared<DesktopAccountState>(std::move(store))) {}

DesktopLoginState::~DesktopLoginState() {
  // A worker still running is aborted without waiting.
  if (worker_) worker_->abort();
  if (forwarder_) forwarder_->abort();
}

// Returns the ceremony to idle. Only the Issued phase yields a token to give up; it is moved out
// before set_idle, and the ceremony lock is released before waiting for the list's mutex.
boost::asio::awaitable<void> DesktopLoginState::reset() {
  std::optional<PendingDelivery> issued;
  {
    auto guard = co_await ceremony_lock.lock();
    ++ceremony.generation;
    ceremony.polling = false;
    ceremony.exchanging = false;
    if (ceremony.phase == Phase::Issued) issued = std::move(ceremony.delivery);
    ceremony.set_idle();
  }
  if (issued) co_await account_->retain_aborted(issued->token.view());
}

void DesktopLoginState::set_revalidation_override(std::optional<RevalidationStatus> status) {
  std::lock_guard lock(mutex_);
  override_ = status;
}

std::optional<RevalidationStatus> DesktopLoginState::revalidation_override() const {
  std::lock_guard lock(mutex_);
  return override_;
}

// Holds the operation lock until both steps are done. Tokens that could not be queued only cause a
// message; the result is that of stopping the server.
boost::asio::awaitable<std::expected<void, std::string>> finish_desktop_quit(
    DesktopLoginState& login, supervision::ServerProcessState& state) {
  auto guard = co_await login.operation_lock().lock();
  auto stopped = co_await state.stop_foreground(supervision::CommitPoint::outside_command_proof());
  // Sessions a sign-in gave up would otherwise stay valid at the service:
  // they go to the keychain queue (no request), for the next run's worker.
  const bool remaining = co_await login.account().flush_aborted();
  if (remaining) std::fprintf(stderr, "Could not queue an abandoned sign-in session for revocation.\n");
  co_return stopped;
}

}  // namespace virelant::desktop_login
