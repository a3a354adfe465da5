/*
 * Keeps one remembered clipboard text and its revision in step with the Target, from two
 * directions. The poll loop reads the back end and a Viewer's write goes into it; both compare
 * with the remembered text under the same mutex, and a difference raises the revision, publishes a
 * snapshot and yields an update message. That message is sent on the broadcast channel only after
 * the mutex is free. Because a write is remembered before the mutex is released, the next poll
 * finds an equal text and does not announce it again.
 */
#include "server/live/clipboard.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/first_of.hpp"
#include "shared/async/task.hpp"
#include "shared/base/settings.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::live::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using SetResult = std::expected<std::uint64_t, ClipboardErrorCode>;

// Stays at the maximum instead of wrapping to 0, so a revision never goes backwards: 41 gives 42,
// while the largest 64-bit value gives itself.
std::uint64_t next_revision(std::uint64_t revision) {
  return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

// The clipboard texts are valid UTF-8 by construction; `replace` only keeps a
// stray byte from turning into an exception here.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Carries a write's answer out of the locked section. `announcement` is filled only when the text
// really changed, so a repeated or failed write broadcasts nothing.
struct SetOutcome {
  SetResult result;
  std::optional<std::string> announcement;  // sent once the lock is released
};

SetOutcome write_and_remember(ClipboardBackend& backend, GuardedClipboardState& shared, std::string text,
                              logging::Cause cause) {
  std::unique_lock lock(shared.mutex);
  auto& s = shared.state;
  // An empty optional equals no string, so the first text is written even if it is "". A repeat of
  // the remembered text skips the back end and reports the revision already in force.
  if (s.last_text == text) return {s.revision, std::nullopt};
  auto written = backend.write_text(text);
  if (!written) {
    // Neither text nor revision has been touched yet, so sending the same text again makes a fresh
    // attempt. Unlocking first keeps logging out of the critical section.
    lock.unlock();
    logging::client_line(cause, logging::Level::Warn, "[clipboard] write failed",
                         "[clipboard] write failed: " + written.error().to_string());
    return {std::unexpected(written.error().code), std::nullopt};
  }
  s.revision = next_revision(s.revision);
  s.last_text = text;
  shared.publish();
  // Copied while still locked, since another writer or the poller may raise the shared revision as
  // soon as the lock is gone.
  const auto revision = s.revision;
  lock.unlock();
  return {revision, update_message(text, revision)};
}

}  // namespace

void GuardedClipboardState::publish() {
  std::shared_ptr<const ClipboardChange> latest;
  if (state.last_text)
    latest = std::make_shared<const ClipboardChange>(ClipboardChange{*state.last_text, state.revision});
  std::lock_guard lock(snapshot_mutex_);
  // The swap leaves the previous snapshot in `latest`, which is declared before the lock and so
  // destroyed after it. Allocating the new text and freeing the old one thus both happen outside
  // the short lock.
  snapshot_.swap(latest);
}

// Hands out shared ownership of an immutable object, so a caller can go on using it after a later
// publish has replaced it.
std::shared_ptr<const ClipboardChange> GuardedClipboardState::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

std::string_view viewer_message(ClipboardErrorCode code) {
  switch (code) {
    case ClipboardErrorCode::Unavailable:
      return "Clipboard is unavailable on the target";
    case ClipboardErrorCode::ReadFailed:
      return "Clipboard update rejected";
    case ClipboardErrorCode::WriteFailed:
      return "Failed to write the target clipboard";
    case ClipboardErrorCode::TooLarge:
      return "Clipboard payload exceeds the maximum size";
    case ClipboardErrorCode::Malformed:
      return "Clipboard update rejected";
    case ClipboardErrorCode::Unauthorized:
      return "Only Admin or Controller can write the target clipboard";
    case ClipboardErrorCode::Unsupported:
      return "Clipboard is unavailable on the target";
    case ClipboardErrorCode::RateLimited:
      return "Clipboard update rejected";
  }
  // Reached only by a value outside the listed enumerators; the switch has no default.
  return "Clipboard update rejected";
}

std::string update_message(std::string_view text, std::uint64_t revision) {
  return dump(nlohmann::json{{"revision", revision}, {"text", text}, {"type", "clipboard_update"}});
}

std::string error_message(std::string_view code, std::string_view message) {
  return dump(nlohmann::json{{"code", code}, {"message", message}, {"type", "clipboard_error"}});
}

std::uint64_t clipboard_max_bytes_from_env() { return base::read(base::setting::clipboard_max_bytes); }

std::chrono::milliseconds clipboard_poll_interval_from_env() {
  return base::read_duration<std::chrono::milliseconds>(base::setting::clipboard_poll_ms);
}

// Must run before the poll starts, because run_clipboard_poll copies these pointers once at its
// beginning and uses them without a null check.
void install_clipboard_state(AppState& state, std::shared_ptr<ClipboardBackend> backend,
                             std::uint64_t max_bytes) {
  state.clipboard_backend = std::move(backend);
  state.clipboard_state = std::make_shared<GuardedClipboardState>();
  state.clipboard_updates = async::broadcast_channel<std::string>(kClipboardChannelCapacity).first;
  state.clipboard_max_bytes = max_bytes;
}

std::optional<ClipboardChange> clipboard_monitor_tick(ClipboardBackend& backend,
                                                      GuardedClipboardState& shared,
                                                      std::uint64_t max_bytes) {
  // Held across the read, so a write cannot slip between read and compare.
  std::lock_guard lock(shared.mutex);
  auto text = backend.read_text();
  if (!text) {
    logging::log_debug("[clipboard] monitor read failed: " + text.error().to_string());
    return std::nullopt;
  }
  // A text of exactly `max_bytes` passes. Since a larger one is not remembered, going from "a" at
  // revision 3 to an oversized text and back to "a" announces nothing, and a following "b" becomes
  // revision 4.
  if (text->size() > max_bytes) return std::nullopt;
  auto& s = shared.state;
  if (s.last_text == *text) return std::nullopt;
  s.revision = next_revision(s.revision);
  // Copied here because the returned change takes the original by move on the way out.
  s.last_text = *text;
  shared.publish();
  return ClipboardChange{std::move(*text), s.revision};
}

boost::asio::awaitable<void> run_clipboard_poll(std::shared_ptr<AppState> state,
                                                async::WatchReceiver<bool> shutdown,
                                                std::chrono::milliseconds interval) {
  auto backend = state->clipboard_backend;
  auto shared = state->clipboard_state;
  const auto max_bytes = state->clipboard_max_bytes;
  auto next = Clock::now();
  // The back end's change count when the last read began: while it stays
  // put, that read's answer still holds and the tick reads nothing.
  std::optional<std::uint64_t> read_at;
  while (!shutdown.borrow()) {
    if (state->clipboard_updates.receiver_count() == 0) {
      // No Viewer would hear of a change: the next one to connect restarts
      // the poll at once, and its first tick announces the current text.
      auto listener = state->clipboard_updates.wait_for_receiver();
      auto stop = async::wait_until_true(shutdown);
      auto woke = co_await async::first_of(std::move(listener), std::move(stop));
      if (woke.index() == 1) co_return;
      // Restarts the schedule from the wake-up; a deadline left over from before the idle wait
      // would make the second tick follow the first without a pause.
      next = Clock::now();
    }
    // Taken before the read, not after: a change that lands during the read leaves `read_at`
    // behind the new count, so the next round reads again. With no count available, every round
    // reads.
    const auto count = backend->change_count();
    if (!count || count != read_at) {
      auto tick = [backend, shared, max_bytes] {
        return clipboard_monitor_tick(*backend, *shared, max_bytes);
      };
      auto change = co_await async::run_blocking(std::move(tick));
      if (change) state->clipboard_updates.send(update_message(change->text, change->revision));
      read_at = count;
    }

    // A tick that overran its period is followed by the next one at once.
    next = std::max(next + interval, Clock::now());
    // With an interval of 500 ms and a tick of 700 ms, `next` becomes the present and the sleep is
    // zero. Missed periods are not made up in a burst.
    auto sleep = async::sleep_for(next - Clock::now());
    auto stop = async::wait_until_true(shutdown);
    auto woke = co_await async::first_of(std::move(sleep), std::move(stop));
    if (woke.index() == 1) co_return;
  }
}

boost::asio::awaitable<SetResult> handle_clipboard_set(AppState& state, std::string_view session_key,
                                                       std::string text) {
  bool allowed = false;
  {
    // The inner scope releases the roster before the co_await below, so the lock is held neither
    // across the suspension nor together with the clipboard mutex.
    auto roster = session::lock_roster(state);
    allowed = roster->is_admin(session_key) || roster->is_controller(session_key);
  }
  if (!allowed) {
    // Neither Admin nor Controller: the key is no session of the roster.
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, "clipboard-set:not-allowed",
                         "Rejected clipboard_set: session is not admin/controller");
    co_return std::unexpected(ClipboardErrorCode::Unauthorized);
  }
  const logging::Cause cause = session_cause(session_key);
  // Checked before any work reaches the blocking pool; a text of exactly the limit is accepted.
  if (text.size() > state.clipboard_max_bytes) {
    logging::client_line(
        cause, logging::Level::Warn, "clipboard-set:too-large",
        "Rejected clipboard_set: payload too large (" + std::to_string(text.size()) + " bytes)");
    co_return std::unexpected(ClipboardErrorCode::TooLarge);
  }
  auto backend = state.clipboard_backend;
  auto shared = state.clipboard_state;
  // An AppState built without clipboard sync behaves as an unavailable clipboard.
  if (!backend || !shared) co_return std::unexpected(ClipboardErrorCode::Unavailable);
  // The shared pointers are captured by value so the job owns what it uses on the pool thread;
  // `mutable` lets it move the text out of its capture.
  auto write = [backend, shared, text = std::move(text), cause]() mutable {
    return write_and_remember(*backend, *shared, std::move(text), cause);
  };
  auto outcome = co_await async::run_blocking(std::move(write));
  if (outcome.announcement) state.clipboard_updates.send(std::move(*outcome.announcement));
  co_return outcome.result;
}

// Goes through the snapshot instead of the main mutex, so a new connection does not wait behind a
// slow clipboard call.
std::optional<std::string> current_update_message(AppState& state) {
  if (!state.clipboard_state) return std::nullopt;
  const auto latest = state.clipboard_state->snapshot();
  if (!latest) return std::nullopt;
  return update_message(latest->text, latest->revision);
}

}  // namespace virelant::live::clipboard
