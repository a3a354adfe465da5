#pragma once
// Clipboard sync between the Target and the Viewers: the shared state, the
// poll task that announces changes on the Target, the Viewers' write path and
// the "clipboard_update" / "clipboard_error" texts.
//
// One lock (GuardedClipboardState::mutex) is held across every clipboard read
// and write, so the poller and all writers are serialised and `revision`
// counts every change exactly once. The X11 back end may wait up to its time
// limit, so both the tick and the write run on the blocking pool. The roster
// lock and the clipboard lock are never held together.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/clipboard/clipboard_backend.hpp"
#include "shared/async/watch.hpp"
#include "shared/base/settings.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::live::clipboard {

using platform::clipboard::as_str;
using platform::clipboard::ClipboardBackend;
using platform::clipboard::ClipboardError;
using platform::clipboard::ClipboardErrorCode;
using platform::clipboard::create_clipboard_backend;

inline constexpr std::uint64_t kDefaultClipboardMaxBytes = base::setting::clipboard_max_bytes.fallback;
inline constexpr std::size_t kClipboardChannelCapacity = 32;

struct ClipboardSharedState {
  std::optional<std::string> last_text;  // last text seen on or written to the clipboard
  std::uint64_t revision = 0;            // +1 per change, saturating
};

struct ClipboardChange {
  std::string text;
  std::uint64_t revision = 0;
  friend bool operator==(const ClipboardChange&, const ClipboardChange&) = default;
};

// The shared state as AppState keeps it: always used under `mutex`, which
// is held across clipboard calls. Code on the run time must not wait behind
// such a call, so every change is also published as a snapshot that only a
// short lock of its own guards.
struct GuardedClipboardState {
  std::mutex mutex;
  ClipboardSharedState state;

  // Copies `state` into the snapshot; call under `mutex` after a change.
  void publish();
  // The last published text and revision; nothing while no text is known.
  std::shared_ptr<const ClipboardChange> snapshot() const;

 private:
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const ClipboardChange> snapshot_;
};

// The text a Viewer gets for a write refused with `code`.
std::string_view viewer_message(ClipboardErrorCode code);

// {"revision":…,"text":…,"type":"clipboard_update"}
std::string update_message(std::string_view text, std::uint64_t revision);
// {"code":…,"message":…,"type":"clipboard_error"}
std::string error_message(std::string_view code, std::string_view message);

// VIRELANT_CLIPBOARD_MAX_BYTES and VIRELANT_CLIPBOARD_POLL_MS.
std::uint64_t clipboard_max_bytes_from_env();
std::chrono::milliseconds clipboard_poll_interval_from_env();

// Creates the shared state and the clipboard channel (32 messages) in
// `state` and stores the back end and the size limit.
void install_clipboard_state(AppState& state, std::shared_ptr<ClipboardBackend> backend,
                             std::uint64_t max_bytes);

// One poll: the new text and its revision when the clipboard changed. Read
// failures and texts over `max_bytes` leave the state alone. Blocks for as
// long as the back end does.
std::optional<ClipboardChange> clipboard_monitor_tick(ClipboardBackend& backend,
                                                      GuardedClipboardState& shared, std::uint64_t max_bytes);

// Polls every `interval` (first tick at once) and announces every change on
// the clipboard channel while at least one connection listens to it (a
// Viewer's arrival restarts it with a tick at once); ends when `shutdown`
// turns true.
boost::asio::awaitable<void> run_clipboard_poll(std::shared_ptr<AppState> state,
                                                async::WatchReceiver<bool> shutdown,
                                                std::chrono::milliseconds interval);

// A Viewer's "clipboard_set": only the Admin or the Controller may write; the
// revision now in force, or why not. A change is announced once on the
// clipboard channel. `state` and `session_key` must outlive the await.
boost::asio::awaitable<std::expected<std::uint64_t, ClipboardErrorCode>> handle_clipboard_set(
    AppState& state, std::string_view session_key, std::string text);

// The "clipboard_update" of the current text for a newly registered
// connection; nothing while no text is known.
std::optional<std::string> current_update_message(AppState& state);

}  // namespace virelant::live::clipboard
