#pragma once
// The agent's view of the Target's displays: the list named by position
// ("Monitor 1", ...), which display is active, and where it lies on the
// global desktop. Every operation locks briefly and may block on the display
// system, so callers on the event loop run them on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/displays/display_system.hpp"
#include "server/media/capture_supervisor.hpp"

namespace virelant::media {

inline constexpr std::uint32_t kMaxDisplays = 16;

struct DisplayInfo {
  std::string name;
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bounds_width = 0;
  std::uint32_t bounds_height = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  bool is_primary = false;
  bool is_builtin = false;
  bool operator==(const DisplayInfo&) const = default;
};

struct DisplayStateSnapshot {
  std::vector<DisplayInfo> displays;
  std::optional<std::uint32_t> active_display_id;
  bool operator==(const DisplayStateSnapshot&) const = default;
};

struct UnknownDisplay {
  std::uint32_t id = 0;
};
struct Unavailable {
  std::string message;
};
using SetActiveError = std::variant<UnknownDisplay, Unavailable>;

// "UnknownDisplay(7)" / "Unavailable(text)".
std::string set_active_error_text(const SetActiveError& error);

class DisplayCoordinator {
 public:
  explicit DisplayCoordinator(
      std::shared_ptr<platform::displays::DisplaySystem> system = platform::displays::x11_display_system());

  std::expected<void, std::string> refresh();
  std::expected<DisplayStateSnapshot, SetActiveError> set_active(std::uint32_t display_id);
  std::optional<DisplayStateSnapshot> snapshot() const;
  std::optional<std::pair<std::int32_t, std::int32_t>> active_display_origin() const;

 private:
  std::shared_ptr<platform::displays::DisplaySystem> system_;
  mutable std::mutex mutex_;
  std::vector<DisplayInfo> displays_;
  std::optional<std::uint32_t> active_;
  std::atomic<bool> refreshed_{false};
};

// The blocking steps of the display handlers, each on a blocking worker.
std::expected<std::optional<DisplayStateSnapshot>, std::string> list_step(DisplayCoordinator& coordinator);
struct SelectResult {
  std::optional<std::uint32_t> previous_active;
  DisplayStateSnapshot snapshot;
};
std::expected<SelectResult, SetActiveError> select_step(DisplayCoordinator& coordinator,
                                                        std::uint32_t display_id);
std::expected<DisplayStateSnapshot, SetActiveError> activate_step(DisplayCoordinator& coordinator,
                                                                  std::uint32_t display_id);
std::optional<DisplayStateSnapshot> state_step(const DisplayCoordinator& coordinator);

inline constexpr std::chrono::seconds kCaptureReplyLimit{10};
inline constexpr std::string_view kCaptureReplyTimedOut = "capture display switch timed out";
inline constexpr std::string_view kCaptureReplyClosed = "capture supervisor is not running";

// Waits for the supervisor's answer to a SetDisplay for at most `limit`; a
// reply that comes later is lost.
std::expected<std::uint32_t, std::string> capture_reply_step(
    async::OneshotReceiver<media::DisplayReply>& reply, std::chrono::milliseconds limit = kCaptureReplyLimit);

// Start-up: create, refresh and log what was found.
std::shared_ptr<DisplayCoordinator> discover_displays(
    std::shared_ptr<platform::displays::DisplaySystem> system = platform::displays::x11_display_system());

}  // namespace virelant::media
